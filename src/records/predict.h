// What the platform and the local inference daemon answer to the `chat` and `prompt` commands: a
// whole prediction, the pieces of a streamed one, and the two small answers of the journal-preload
// command.
//
// These are the platform's prediction records, not the serving provider's reply of the model
// interface (`model::PredictResponse`), which answers the same endpoint with fewer fields.
// `Minted::token` is a credential: the debug formatter never prints it, and its reading errors
// never quote string contents.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "base/json/record.h"

namespace zorvi::records {

// The answer as audio samples.
struct AudioOutput {
  std::string samples_base64;  // kept as text, not decoded
  std::uint32_t sample_rate = 0;

  bool operator==(const AudioOutput&) const = default;
};

// The whole answer of one prediction.
struct PredictResponse {
  std::string output;
  std::string model_id;
  std::string model_version;
  std::uint64_t processing_time_ms = 0;
  std::uint64_t tokens_prompt = 0;
  std::uint64_t tokens_generated = 0;
  float confidence = 0;
  std::string finish_reason;
  bool cached = false;
  std::string request_id;
  std::optional<AudioOutput> audio;
  std::optional<std::string> node;
  std::optional<double> energy_joules;
  std::optional<double> usd_per_kwh;

  // Reads the whole answer body of a prediction request.
  static base::json::Result<PredictResponse> from_json(std::string_view body);

  bool operator==(const PredictResponse&) const = default;
};

// The statistics carried by the event that ends a streamed answer.
struct DoneStats {
  std::uint64_t processing_time_ms = 0;
  std::uint64_t tokens_generated = 0;
  std::optional<std::string> run_id;  // what `zorvi feedback` rates

  bool operator==(const DoneStats&) const = default;
};

// The data text of one server-sent event of a streamed prediction. When both are present, `delta`
// is applied before `done`.
struct Event {
  std::optional<std::string> delta;
  std::optional<DoneStats> done;

  // Reads the data text of one event; the whole text must be the one value.
  static base::json::Result<Event> from_json_str(std::string_view data);

  bool operator==(const Event&) const = default;
};

// Answer of the agent-token request (/api/v1/me/agent-token).
struct Minted {
  std::string token;  // secret: passed to the daemon as the user token of the preload request

  // Reads a whole answer body; messages never quote its texts.
  static base::json::Result<Minted> from_json(std::string_view body);

  bool operator==(const Minted&) const = default;
};

// The daemon's journal-preload setting, answered both when it is read and when it is set.
struct Preference {
  bool preload_enabled = false;

  static base::json::Result<Preference> from_json(std::string_view body);

  bool operator==(const Preference&) const = default;
};

bool read_json(base::json::Reader& r, AudioOutput& x);
bool read_json(base::json::Reader& r, PredictResponse& x);
bool read_json(base::json::Reader& r, DoneStats& x);
bool read_json(base::json::Reader& r, Event& x);
bool read_json(base::json::Reader& r, Minted& x);
bool read_json(base::json::Reader& r, Preference& x);

// Debug form for logs and test output; the token shows as "[REDACTED]".
std::string debug_string(const Minted& minted);
std::ostream& operator<<(std::ostream& out, const Minted& minted);

}  // namespace zorvi::records

// fmt prints a `Minted` in its debug form, the token redacted.
template <>
struct fmt::formatter<zorvi::records::Minted> : fmt::formatter<std::string_view> {
  auto format(const zorvi::records::Minted& value, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(zorvi::records::debug_string(value), ctx);
  }
};
