/*
 * Turns a TelemetryConfig into an installed logging pipeline. init_once serialises callers and
 * lets set_up run until it has succeeded once. set_up builds the filter, then the console, file
 * and export outputs, and installs the finished dispatch as the last step that can fail. The span
 * processor is shared between the trace output, which feeds it, and the returned guard, through
 * which the caller shuts it down.
 */
#include "base/log/telemetry.h"

#include <cstdlib>
#include <mutex>
#include <vector>

#include "base/log/otlp_exporter.h"
#include "base/log/rolling_file.h"
#include "base/log/text_outputs.h"
#include "base/log/trace_output.h"
#include "base/text/utf8.h"

namespace zorvi::base::log {

std::expected<void, otlp::ShutdownError> TelemetryGuard::shutdown(
    std::chrono::milliseconds timeout) {
  if (!provider_) return {};
  return provider_->shutdown(timeout);
}

namespace telemetry {
namespace {

// An unusable ZORVI_LOG falls through silently to the configured directives, whereas a bad
// configured directive is an error. With "agent=loud" in the variable and "info" configured, the
// result is the "info" filter.
std::expected<Filter, TelemetryError> build_filter(const TelemetryConfig& config) {
  if (const char* env = std::getenv(std::string(kFilterEnvVar).c_str());
      env != nullptr && *env != '\0' && text::is_valid_utf8(env)) {
    if (auto filter = Filter::parse(env)) return std::move(*filter);
  }
  auto filter = Filter::parse(config.directives);
  if (!filter) return std::unexpected(TelemetryError{TelemetryError::Kind::Filter, filter.error()});
  return std::move(*filter);
}

// Both members lead to the same processor: output holds it too, so spans can still reach it after
// the guard is dropped.
struct Exporter {
  std::shared_ptr<otlp::BatchSpanProcessor> processor;
  std::shared_ptr<Output> output;
};

std::expected<Exporter, TelemetryError> build_exporter(const TelemetryConfig& config,
                                                       const std::string& endpoint) {
  // One lookup serves the exporter settings, the resource and the batch limits, so all three are
  // read from the process environment.
  const otlp::EnvLookup env = otlp::process_env();
  auto exporter_config = otlp::exporter_config_from_env(endpoint, env);
  if (!exporter_config) {
    return std::unexpected(
        TelemetryError{TelemetryError::Kind::Exporter,
                       "invalid exporter configuration: " + exporter_config.error()});
  }
  auto exporter = std::make_shared<otlp::HttpSpanExporter>(
      std::move(*exporter_config), otlp::build_resource(config.service_name, kServiceVersion, env),
      std::string(kTracerScope));
  auto processor = otlp::BatchSpanProcessor::start(exporter, otlp::BatchConfig::from_env(env));
  if (!processor) {
    return std::unexpected(TelemetryError{TelemetryError::Kind::Exporter,
                                          "exporter initialization failed: " + processor.error()});
  }
  Exporter out;
  out.processor = std::move(*processor);
  out.output = std::make_shared<otlp::TraceOutput>(out.processor);
  return out;
}

std::expected<TelemetryGuard, TelemetryError> set_up(const TelemetryConfig& config,
                                                     Console console) {
  auto filter = build_filter(config);
  if (!filter) return std::unexpected(filter.error());

  std::vector<std::shared_ptr<Output>> outputs;
  if (console == Console::Shown) {
    if (config.json_console) {
      outputs.push_back(std::make_shared<JsonLineOutput>(stderr_sink()));
    } else {
      outputs.push_back(std::make_shared<HumanOutput>(stderr_sink(), colours_from_env()));
    }
  }
  if (config.log_directory) {
    if (auto made = create_private_directories(*config.log_directory); !made) {
      return std::unexpected(TelemetryError{TelemetryError::Kind::LogDirectory, made.error()});
    }
    // Constructing the file opens nothing. It appears on disk with the first line written, while
    // its folder exists from here on, even if a later step fails.
    auto file = std::make_shared<RollingFile>(*config.log_directory, std::string(kLogFilePrefix));
    outputs.push_back(std::make_shared<JsonLineOutput>(rolling_file_sink(std::move(file))));
  }
  std::shared_ptr<otlp::BatchSpanProcessor> provider;
  if (config.otlp_endpoint && !config.otlp_endpoint->empty()) {
    auto exporter = build_exporter(config, *config.otlp_endpoint);
    if (!exporter) return std::unexpected(exporter.error());
    provider = std::move(exporter->processor);
    outputs.push_back(std::move(exporter->output));
  }

  auto dispatch = std::make_shared<Dispatch>(std::move(*filter), std::move(outputs));
  // Installing comes after every step that can be refused by the configuration, so a bad endpoint
  // or folder leaves logging disabled instead of half set up.
  if (auto installed = set_global_default(std::move(dispatch)); !installed) {
    return std::unexpected(TelemetryError{TelemetryError::Kind::Install, installed.error()});
  }
  return TelemetryGuard(std::move(provider));
}

}  // namespace

std::expected<TelemetryGuard, TelemetryError> init_once(const TelemetryConfig& config,
                                                        Console console) {
  // Allocated once and never freed, so the mutex remains usable by calls made while static objects
  // are being destroyed.
  static std::mutex* mutex = new std::mutex;
  static bool installed = false;
  // Held throughout set_up: a second thread waits for the first result, then gets an empty guard
  // on success or makes its own attempt on failure.
  std::lock_guard lock(*mutex);
  if (installed) return TelemetryGuard();
  auto result = set_up(config, console);
  if (result) installed = true;
  return result;
}

}  // namespace telemetry
}  // namespace zorvi::base::log
