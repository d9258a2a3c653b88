/*
 * Converts between the agent's model calls and the JSON of the prediction endpoint. Outgoing,
 * `build_predict_request` gathers a record of views and optionals, and `write_predict_request`
 * turns whatever is set into text. Incoming, small reader functions describe each record; a whole
 * reply is returned with its error if it fails, while `apply_stream_event` folds stream events one
 * by one into the caller's usage cell and pending output.
 */
#include "model/predict_wire.h"

#include <utility>

#include "base/json/record.h"
#include "base/json/writer.h"
#include "base/log/log.h"

namespace zorvi::model {

namespace json = base::json;

namespace {

constexpr std::string_view kPredictTarget = "agent::providers::serving::predict";

// A record with nothing set still writes its braces, giving "parameters":{}.
void write_parameters(json::Writer& w, const ServingPredictParameters& p) {
  json::RecordWriter record(w);
  record.field_if_set("max_tokens", p.max_tokens);
  // The fractions go out as 64-bit numbers: the text is that of the widened value.
  if (p.temperature) record.field("temperature", static_cast<double>(*p.temperature));
  record.field_if_set("top_k", p.top_k);
  if (p.top_p) record.field("top_p", static_cast<double>(*p.top_p));
  record.end();
}

// `tokens_prompt` is an optional here, so null is accepted as well as a missing member; the plain
// integer in `read_response` refuses null.
bool read_done(json::Reader& r, DoneFrame& d) {
  return json::RecordReader(r, "DoneFrame")
      .field("tokens_generated", d.tokens_generated)
      .defaulted("tokens_prompt", d.tokens_prompt)
      .read();
}

// The order of the fields is also their position in the array form, so reordering these calls
// changes which arrays are understood.
bool read_event(json::Reader& r, PredictStreamEvent& e) {
  return json::RecordReader(r, "PredictStreamEvent")
      .optional("delta", e.delta)
      .optional("done", e.done, read_done)
      .optional("error", e.error)
      .read();
}

// In array form ["a",4,5,"stop"] reads as output, prompt count, generated count and finish reason,
// following the order of these calls.
bool read_response(json::Reader& r, PredictResponse& p) {
  return json::RecordReader(r, "PredictResponse")
      .field("output", p.output)
      .defaulted("tokens_prompt", p.tokens_prompt)
      .field("tokens_generated", p.tokens_generated)
      .field("finish_reason", p.finish_reason)
      .read();
}

}  // namespace

ServingPredictRequest build_predict_request(const ModelRequest& request,
                                            std::optional<std::string> session, PredictMode mode) {
  ServingPredictRequest out;
  // Set even for a conversation without messages, which then goes out as "messages":[] and not as
  // a missing key.
  auto& messages = out.messages.emplace();
  messages.reserve(request.messages.size());
  for (const auto& m : request.messages) messages.push_back({role_word(m.role), m.content});
  // An empty stop list stays set and is written as [], unlike an absent one. The entries are views
  // into the request's strings.
  if (request.stop) out.stop.emplace(request.stop->begin(), request.stop->end());
  auto& parameters = out.parameters.emplace();
  parameters.max_tokens = request.max_tokens;
  parameters.temperature = request.temperature;
  parameters.top_k = request.top_k;
  parameters.top_p = request.top_p;
  // Left unset for a whole call, since a set false would still be written as a member.
  if (mode == PredictMode::Streamed) out.stream = true;

  // The newest image with inline data is sent; images that only name a uri cannot be.
  for (auto m = request.messages.rbegin(); m != request.messages.rend() && !out.image_base64; ++m) {
    // Blocks are also walked from the back, so the last inline image of a message wins. The break
    // leaves only this loop; the outer condition then ends the search, so older messages are not
    // looked at or logged.
    for (auto block = m->parts.rbegin(); block != m->parts.rend(); ++block) {
      if (block->type() != ContentBlock::Type::Image) continue;
      const MediaContent& media = *block->as_media();
      if (const std::string* data = media.data()) {
        out.image_base64 = *data;
        break;
      }
      ZORVI_DEBUG(kPredictTarget,
                  "serving: skipping URL-only image part (predict takes inline base64 only)",
                  {"uri", *media.uri()});
    }
  }
  out.session = std::move(session);
  return out;
}

json::Result<std::string> write_predict_request(const ServingPredictRequest& request) {
  json::Writer w;
  w.begin_object();
  if (request.messages) {
    w.key("messages").begin_array();
    for (const auto& m : *request.messages) {
      w.begin_object().key("role").string(m.role).key("content").string(m.content).end_object();
    }
    w.end_array();
  }
  if (request.stop) {
    w.key("stop").begin_array();
    for (std::string_view s : *request.stop) w.string(s);
    w.end_array();
  }
  if (request.parameters) {
    w.key("parameters");
    write_parameters(w, *request.parameters);
  }
  if (request.model_version) w.key("model_version").string(*request.model_version);
  // Tests whether a value is present, not whether it is true.
  if (request.stream) w.key("stream").boolean(*request.stream);
  if (request.cache) w.key("cache").boolean(*request.cache);
  if (request.image_base64) w.key("image_base64").string(*request.image_base64);
  if (request.session) w.key("session").string(*request.session);
  w.end_object();
  return w.finish();
}

json::Result<PredictResponse> PredictResponse::from_json_bytes(std::string_view body) {
  return json::parse_record<PredictResponse>(body, read_response);
}

json::Result<PredictStreamEvent> PredictStreamEvent::from_json(std::string_view data) {
  return json::parse_record<PredictStreamEvent>(data, read_event);
}

void apply_stream_event(UsageCell& usage, std::string_view data, StreamPending& pending) {
  auto event = PredictStreamEvent::from_json(data);
  // Keep-alives, end markers and malformed events are dropped whole, without a trace.
  if (!event) return;
  // The three members are handled independently, so an event with an error still delivers its
  // delta and counts.
  if (event->delta) pending.text += *event->delta;
  if (event->done) {
    // An unreported prompt count is stored as 0.
    usage.set(
        TokenUsage::of(event->done->tokens_prompt.value_or(0), event->done->tokens_generated));
  }
  if (event->error && !pending.first_error) pending.first_error = std::move(*event->error);
}

}  // namespace zorvi::model
