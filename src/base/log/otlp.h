// Finished spans in the OpenTelemetry data model, and their OTLP encoding
// (ExportTraceServiceRequest, protobuf written by hand).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/log/log.h"

namespace zorvi::base::log::otlp {

using TraceId = std::array<std::uint8_t, 16>;
using SpanId = std::array<std::uint8_t, 8>;

struct KeyValue {
  std::string key;
  Value value;  // an empty value is left out when encoding
  friend bool operator==(const KeyValue&, const KeyValue&) = default;
};

struct SpanEvent {
  std::chrono::system_clock::time_point time;
  std::string name;
  std::vector<KeyValue> attributes;
};

// Numbers as in the OTLP protocol.
enum class SpanKind {
  Unspecified = 0,
  Internal = 1,
  Server = 2,
  Client = 3,
  Producer = 4,
  Consumer = 5
};
enum class StatusCode { Unset = 0, Ok = 1, Error = 2 };

struct SpanData {
  TraceId trace_id{};
  SpanId span_id{};
  std::optional<SpanId> parent_span_id;
  std::string name;
  SpanKind kind = SpanKind::Internal;
  std::chrono::system_clock::time_point start;
  std::chrono::system_clock::time_point end;
  std::vector<KeyValue> attributes;
  std::vector<SpanEvent> events;
  std::uint32_t dropped_events = 0;
  StatusCode status = StatusCode::Unset;
  std::string status_message;  // only sent with StatusCode::Error
};

// Resource attributes in order; `set` replaces a key that is there.
struct Resource {
  std::vector<KeyValue> attributes;
  void set(std::string key, Value value);
  const Value* get(std::string_view key) const;
};

// Looks up an environment variable (nullopt when unset).
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
EnvLookup process_env();

// The program's resource: OTEL_RESOURCE_ATTRIBUTES (comma-separated key=value, percent-decoded),
// the telemetry SDK attributes, `service.name` (OTEL_SERVICE_NAME, else "unknown_service"), then
// `service.name` = `service_name` and `service.version` = `service_version`, which win.
Resource build_resource(std::string_view service_name, std::string_view service_version,
                        const EnvLookup& env);

// ExportTraceServiceRequest with one ResourceSpans holding one ScopeSpans named `scope`.
std::string encode_protobuf(const Resource& resource, std::string_view scope,
                            std::span<const SpanData> spans);

// The same request in the OTLP/JSON mapping (hex ids, int64 as strings, camelCase keys).
std::string encode_json(const Resource& resource, std::string_view scope,
                        std::span<const SpanData> spans);

}  // namespace zorvi::base::log::otlp
