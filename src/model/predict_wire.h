// The JSON that crosses the wire of the prediction endpoint for the agent's model calls: the
// request body, the reply of a whole call, and the events of a streamed call.
//
// The request borrows the conversation's texts (the `ModelRequest` must outlive it) and is
// written compactly in a fixed key order, leaving out what is unset. The readers follow the
// program's strict record rules (unknown members skipped, duplicates refused, the array form
// accepted); a stream event that does not read is ignored as a whole.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/error.h"
#include "model/provider.h"

namespace zorvi::model {

// A whole call (no "stream" key) or a streamed one ("stream":true).
enum class PredictMode { Whole, Streamed };

struct ServingPredictMessage {
  std::string_view role;
  std::string_view content;
};

struct ServingPredictParameters {
  std::optional<std::uint64_t> max_tokens;
  std::optional<float> temperature;  // written widened to 64 bits
  std::optional<std::uint64_t> top_k;
  std::optional<float> top_p;  // written widened to 64 bits
};

struct ServingPredictRequest {
  std::optional<std::vector<ServingPredictMessage>> messages;
  std::optional<std::vector<std::string_view>> stop;
  std::optional<ServingPredictParameters> parameters;
  std::optional<std::string> model_version;
  std::optional<bool> stream;
  std::optional<bool> cache;
  std::optional<std::string_view> image_base64;
  std::optional<std::string> session;
};

// The request body's record for `request`: its messages' roles and texts, stop texts, sampling
// values, the newest inline image, the session text, and "stream" only for a streamed call.
ServingPredictRequest build_predict_request(const ModelRequest& request,
                                            std::optional<std::string> session, PredictMode mode);

// The body: {"messages":[…],"stop":[…],"parameters":{…},"model_version":…,"stream":…,
// "cache":…,"image_base64":…,"session":…}, each member only when set. Fractions are written as
// the shortest text of their 64-bit widening (0.7f gives 0.699999988079071), whole ones with
// ".0", non-finite ones as null.
base::json::Result<std::string> write_predict_request(const ServingPredictRequest& request);

// The reply of a successful whole call.
struct PredictResponse {
  std::string output;
  std::uint64_t tokens_prompt = 0;  // 0 when missing; null is refused
  std::uint64_t tokens_generated = 0;
  std::string finish_reason;

  // Reads the body: one object (or array of the four members by position) with only white
  // space around it. The error carries the reader's message and place.
  static base::json::Result<PredictResponse> from_json_bytes(std::string_view body);
};

// The end counts of a stream.
struct DoneFrame {
  std::uint64_t tokens_generated = 0;
  std::optional<std::uint64_t> tokens_prompt;
};

// The data of one event of a streamed call; missing and null members are both absent.
struct PredictStreamEvent {
  std::optional<std::string> delta;
  std::optional<DoneFrame> done;
  std::optional<std::string> error;

  static base::json::Result<PredictStreamEvent> from_json(std::string_view data);
};

// What the events handled during one poll of a stream produced.
struct StreamPending {
  std::string text;                        // the deltas, in order
  std::optional<std::string> first_error;  // the first error an event reported
};

// Applies the data of one event: appends its delta, stores its end counts in `usage` (replacing
// earlier ones), and keeps its error unless an earlier one is kept. Data that does not read as
// an event (a "[DONE]" marker, a keep-alive word, a malformed member) changes nothing.
void apply_stream_event(UsageCell& usage, std::string_view data, StreamPending& pending);

}  // namespace zorvi::model
