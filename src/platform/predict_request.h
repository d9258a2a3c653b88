// The body of a prediction request (POST /api/v1/models/{model}/predict): the ChatML transcript
// and the sampling values, written as compact JSON with its keys in a fixed order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json/writer.h"

namespace zorvi::platform {

// Sampling values. Inside "parameters" all four keys are always written, an unset one as null.
// The floats are held as 32-bit values and written widened to 64 bits (0.7 goes out as
// 0.699999988079071); a value that is not finite is written as null.
struct PredictParameters {
  std::optional<std::uint32_t> max_tokens{};
  std::optional<float> temperature{};
  std::optional<std::uint32_t> top_k{};
  std::optional<float> top_p{};

  bool any_set() const { return max_tokens || temperature || top_k || top_p; }
};

struct PredictRequest {
  std::string input{};                            // the whole ChatML transcript
  std::optional<PredictParameters> parameters{};  // the key is left out when absent
  bool stream = false;                            // true only when asking for server-sent events
  bool cache = false;                             // this program always sends false
};

void write_json(base::json::Writer& w, const PredictParameters& parameters);
// {"input":…,"parameters":{…},"stream":…,"cache":…}
void write_json(base::json::Writer& w, const PredictRequest& request);

// The body text of `request`.
std::string predict_body(const PredictRequest& request);

}  // namespace zorvi::platform
