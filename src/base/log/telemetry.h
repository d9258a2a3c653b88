// Installs the program's telemetry pipeline once per process: the level filter and up to three
// outputs (console on stderr, the daily rolling JSON-lines file, OTLP/HTTP trace export).
//
//   log::TelemetryConfig config;                       // the defaults
//   config.otlp_endpoint = endpoint_from_environment;  // empty counts as unset
//   auto guard = log::telemetry::init_once(config, log::Console::Suppressed);
//   …
//   if (guard && guard->has_provider()) (void)guard->shutdown(std::chrono::seconds(5));
//
// The filter comes from ZORVI_LOG when it is set, valid UTF-8, non-empty and parses; otherwise
// from the configured directives. Before the first successful call everything is disabled. A
// later call changes nothing and answers an empty guard; a failed call installs nothing, so a
// later one may try again.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/log/batch_processor.h"

namespace zorvi::base::log {

inline constexpr std::string_view kFilterEnvVar = "ZORVI_LOG";
inline constexpr std::string_view kLogFilePrefix = "zorvi.log";
inline constexpr std::string_view kServiceVersion = "2.5.2";
inline constexpr std::string_view kTracerScope = "zorvi";

// The settings; a default-constructed record holds the defaults.
struct TelemetryConfig {
  std::string directives = "info";
  std::string service_name = "zorvi";
  std::optional<std::filesystem::path> log_directory;  // absent: no log file
  std::optional<std::string> otlp_endpoint;            // complete URL; absent or empty: no export
  bool json_console = false;  // console as JSON lines instead of the human-readable format
};

struct TelemetryError {
  enum class Kind { Filter, LogDirectory, Exporter, Install };
  Kind kind;
  std::string message;  // the display text
};

// Holds the trace provider when export was set up. Dropping it does not stop the export; its
// holder calls `shutdown` when done.
class TelemetryGuard {
 public:
  TelemetryGuard() = default;
  explicit TelemetryGuard(std::shared_ptr<otlp::BatchSpanProcessor> provider)
      : provider_(std::move(provider)) {}

  bool has_provider() const { return provider_ != nullptr; }
  // Exports the spans still queued, waiting at most `timeout`, and stops the exporter. A second
  // call answers AlreadyShutdown; an empty guard answers success.
  std::expected<void, otlp::ShutdownError> shutdown(std::chrono::milliseconds timeout);
  const std::shared_ptr<otlp::BatchSpanProcessor>& provider() const { return provider_; }

 private:
  std::shared_ptr<otlp::BatchSpanProcessor> provider_;
};

enum class Console { Shown, Suppressed };

namespace telemetry {

std::expected<TelemetryGuard, TelemetryError> init_once(const TelemetryConfig& config,
                                                        Console console);

}  // namespace telemetry
}  // namespace zorvi::base::log
