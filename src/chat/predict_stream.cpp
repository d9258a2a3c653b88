/*
 * Turns the events of a prediction answer into text and statistics held by a sink. The body is
 * read by read_predict_stream, and a handler passes each event to on_predict_event, which wraps
 * its sink in a callback. interpret_event decides what the event means and calls that callback
 * with no item, one or two. Both kinds of sink thus share one interpretation and differ only in
 * how an item is stored. A whole answer is converted to the same item types, so it fits the same
 * sinks.
 */
#include "chat/predict_stream.h"

#include <utility>

namespace zorvi::chat {

namespace {

using platform::ClientError;
using platform::ClientResult;

constexpr std::string_view kEventStream = "text/event-stream";
constexpr std::string_view kEndMarker = "[DONE]";

PredictStats stats_of(const records::DoneStats& done) {
  return {done.processing_time_ms, done.tokens_generated};
}

template <class Apply>
ClientResult<void> interpret_event(std::optional<std::string_view> name, std::string_view data,
                                   Apply apply) {
  // The name is tested before the data, so the data of a waiting event, such as "queued", never
  // becomes answer text.
  if (name == "waiting") return {};
  if (name == "error") return std::unexpected(ClientError::other(std::string(data)));
  if (data == kEndMarker) return {};
  auto event = records::Event::from_json_str(data);
  if (!event) {
    apply(Delta{std::string(data)});
    return {};
  }
  // Text goes first, so when one event carries both, the sink has the last words before the
  // statistics.
  if (event->delta) apply(Delta{std::move(*event->delta)});
  if (event->done) apply(std::move(*event->done));
  return {};
}

}  // namespace

void collect_predict_item(ChatSink& sink, PredictItem item) {
  if (auto* delta = std::get_if<Delta>(&item)) {
    sink.reply += delta->text;
    sink.printer.write(delta->text);
    return;
  }
  // PredictItem has two alternatives, so an item that is no Delta must be a DoneStats.
  auto& done = std::get<records::DoneStats>(item);
  sink.stats = stats_of(done);
  sink.run_id = std::move(done.run_id);
}

void apply_prompt_item(PromptSink& sink, PredictItem item) {
  if (auto* delta = std::get_if<Delta>(&item)) {
    sink.output += delta->text;
    if (sink.printer) sink.printer->write(delta->text);
    return;
  }
  sink.stats = stats_of(std::get<records::DoneStats>(item));
}

ClientResult<void> on_predict_event(std::optional<std::string_view> name, std::string_view data,
                                    ChatSink& sink) {
  return interpret_event(name, data,
                         [&](PredictItem item) { collect_predict_item(sink, std::move(item)); });
}

ClientResult<void> on_predict_event(std::optional<std::string_view> name, std::string_view data,
                                    PromptSink& sink) {
  return interpret_event(name, data,
                         [&](PredictItem item) { apply_prompt_item(sink, std::move(item)); });
}

bool is_event_stream(std::optional<std::string_view> content_type) {
  if (!content_type) return false;
  std::string lowered;
  lowered.reserve(content_type->size());
  for (const char c : *content_type) {
    // Where char is signed, a byte such as 0xC3 is negative and fails the first comparison; where
    // it is unsigned, it fails the second.
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    lowered.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return lowered.find(kEventStream) != std::string::npos;
}

Delta whole_answer_text(const records::PredictResponse& answer) { return Delta{answer.output}; }

// As the run id is empty, collecting this item into a ChatSink clears an id kept earlier.
records::DoneStats whole_answer_stats(const records::PredictResponse& answer) {
  return records::DoneStats{.processing_time_ms = answer.processing_time_ms,
                            .tokens_generated = answer.tokens_generated,
                            .run_id = std::nullopt};
}

ClientResult<void> read_predict_stream(base::http::Response& response,
                                       const platform::StreamHandler& handler, std::size_t limit) {
  return platform::read_event_stream(response, handler, limit);
}

ClientResult<void> read_predict_stream(const platform::ChunkSource& next_piece,
                                       const platform::StreamHandler& handler, std::size_t limit) {
  return platform::read_event_stream(next_piece, handler, limit);
}

}  // namespace zorvi::chat
