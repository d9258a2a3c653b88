// The OTLP/HTTP span exporter: posts batches of finished spans to one URL.
//
// The endpoint is used unchanged (no path is appended). Protocol, headers, compression and
// time-out follow the OpenTelemetry exporter variables (the OTEL_EXPORTER_OTLP_TRACES_* form
// wins over OTEL_EXPORTER_OTLP_*). Header values may hold credentials: they are sent, never
// logged or shown, and are not part of any error text.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/log/otlp.h"

namespace zorvi::base::log::otlp {

enum class Protocol { HttpProtobuf, HttpJson };
enum class Compression { None, Gzip };

struct ExporterConfig {
  std::string endpoint;
  Protocol protocol = Protocol::HttpProtobuf;
  std::vector<std::pair<std::string, std::string>> headers;
  Compression compression = Compression::None;
  std::chrono::milliseconds timeout{10000};
};

// Reads the exporter variables for `endpoint`. Fails with the detail of "invalid exporter
// configuration: {detail}" for an endpoint that is not an http or https URL, or a protocol or
// compression it does not support. Header entries that are not `name=value` with a valid name
// and a value without control characters are skipped; time-outs that are not a number of
// milliseconds keep the default.
std::expected<ExporterConfig, std::string> exporter_config_from_env(std::string endpoint,
                                                                    const EnvLookup& env);

// Receives finished spans, one batch at a time, from the batch processor's thread.
class SpanExporter {
 public:
  virtual ~SpanExporter() = default;
  // Blocking; fails with a message (never containing header values). `timeout` bounds the call.
  virtual std::expected<void, std::string> export_spans(std::span<const SpanData> spans,
                                                        std::chrono::milliseconds timeout) = 0;
};

class HttpSpanExporter : public SpanExporter {
 public:
  HttpSpanExporter(ExporterConfig config, Resource resource, std::string scope);
  // Uses min(`timeout`, the configured time-out) for the whole request; aborts when the calling
  // task is asked to stop.
  std::expected<void, std::string> export_spans(std::span<const SpanData> spans,
                                                std::chrono::milliseconds timeout) override;

 private:
  ExporterConfig config_;
  Resource resource_;
  std::string scope_;
};

// gzip (RFC 1952) of `data`.
std::string gzip(std::string_view data);

}  // namespace zorvi::base::log::otlp
