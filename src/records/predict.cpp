/*
 * Reads prediction responses, events, minted tokens and a preload preference from JSON text. The
 * from_json functions, and from_json_str for an event, pass the text to parse_record, which fills
 * the record through the read_json overload for its type. Minted is handled apart: it is parsed
 * with strings withheld, and its debug text leaves the token out.
 */
#include "records/predict.h"

namespace zorvi::records {

using base::json::Reader;
using base::json::RecordReader;
using base::json::Result;

bool read_json(Reader& r, AudioOutput& x) {
  return RecordReader(r, "AudioOutput")
      .field("samples_base64", x.samples_base64)
      .field("sample_rate", x.sample_rate)
      .read();
}

// In an object the `field` keys must be present, while `defaulted` ones such as `tokens_prompt` or
// `node` may be missing.
bool read_json(Reader& r, PredictResponse& x) {
  return RecordReader(r, "PredictResponse")
      .field("output", x.output)
      .field("model_id", x.model_id)
      .field("model_version", x.model_version)
      .field("processing_time_ms", x.processing_time_ms)
      .defaulted("tokens_prompt", x.tokens_prompt, base::json::read_usize)
      .field("tokens_generated", x.tokens_generated, base::json::read_usize)
      .field("confidence", x.confidence)
      .field("finish_reason", x.finish_reason)
      .field("cached", x.cached)
      .field("request_id", x.request_id)
      .defaulted("audio", x.audio)
      .defaulted("node", x.node)
      .defaulted("energy_joules", x.energy_joules)
      .defaulted("usd_per_kwh", x.usd_per_kwh)
      .read();
}

bool read_json(Reader& r, DoneStats& x) {
  return RecordReader(r, "DoneStats")
      .field("processing_time_ms", x.processing_time_ms)
      .field("tokens_generated", x.tokens_generated)
      .defaulted("run_id", x.run_id)
      .read();
}

// Both keys may be missing, so `{}` reads without a fault and a caller has to check which member
// was filled.
bool read_json(Reader& r, Event& x) {
  return RecordReader(r, "Event").defaulted("delta", x.delta).defaulted("done", x.done).read();
}

bool read_json(Reader& r, Minted& x) {
  return RecordReader(r, "Minted").field("token", x.token).read();
}

bool read_json(Reader& r, Preference& x) {
  return RecordReader(r, "Preference").field("preload_enabled", x.preload_enabled).read();
}

Result<PredictResponse> PredictResponse::from_json(std::string_view body) {
  return base::json::parse_record<PredictResponse>(body);
}

Result<Event> Event::from_json_str(std::string_view data) {
  return base::json::parse_record<Event>(data);
}

Result<Minted> Minted::from_json(std::string_view body) {
  // A fault text can quote the string it met, as in `invalid type: string "a"`, and here that
  // string could be the token.
  return base::json::parse_record<Minted>(body, {.withhold_strings = true});
}

Result<Preference> Preference::from_json(std::string_view body) {
  return base::json::parse_record<Preference>(body);
}

// The argument is unnamed because nothing of it is used: the text is the same for every token.
std::string debug_string(const Minted&) { return "Minted { token: [REDACTED] }"; }

std::ostream& operator<<(std::ostream& out, const Minted& minted) {
  return out << debug_string(minted);
}

}  // namespace zorvi::records
