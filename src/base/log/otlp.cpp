/*
 * Encodes spans and the resource that produced them as an OTLP trace export request, either in
 * protobuf wire form or as JSON. Both encoders place the spans under one resource and one scope,
 * and both use the same helpers for attributes, text repair and timestamps, so the two forms agree
 * on what is dropped or replaced. The protobuf side builds each nested message in its own writer
 * and then embeds the finished bytes. build_resource merges environment settings with the
 * program's own into a Resource that either encoder accepts. No state is kept between calls, and
 * sending the result is left to the caller.
 */
#include "base/log/otlp.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/text/hex.h"
#include "base/text/percent.h"
#include "base/text/utf8.h"
#include "base/text/white_space.h"

namespace zorvi::base::log::otlp {
namespace {

// Text as a proto3 string or a JSON string must carry: valid UTF-8, each ill-formed part of the
// recorded bytes replaced by U+FFFD (a strict collector refuses a whole batch for one bad byte).
std::string valid_text(std::string_view text) {
  return text::is_valid_utf8(text) ? std::string(text) : text::decode_lossy(text);
}

// Protobuf wire types.
constexpr int kVarint = 0;
constexpr int kFixed64 = 1;
constexpr int kLengthDelimited = 2;

// Appends protobuf fields to a byte string in call order. A repeated field is written by calling
// the same method once per element.
class ProtoWriter {
 public:
  // Base-128, lowest seven bits first, with the top bit set on each byte that has a successor: 300
  // becomes 0xAC 0x02. Zero still takes one byte.
  void varint(std::uint64_t v) {
    while (v >= 0x80) {
      out_ += static_cast<char>((v & 0x7f) | 0x80);
      v >>= 7;
    }
    out_ += static_cast<char>(v);
  }
  // The low three bits hold the wire type and the rest the field number, so field 15 with type 2
  // is (15 << 3) | 2 = 0x7A.
  void tag(int field, int wire_type) {
    varint((static_cast<std::uint64_t>(field) << 3) | wire_type);
  }
  void uint_field(int field, std::uint64_t v) {
    if (v == 0) return;  // proto3 default
    tag(field, kVarint);
    varint(v);
  }
  // Writes zero too, unlike uint_field. Shifting emits the lowest byte first whatever the byte
  // order of the host.
  void fixed64_field(int field, std::uint64_t v) {
    tag(field, kFixed64);
    for (int i = 0; i < 8; ++i) out_ += static_cast<char>((v >> (8 * i)) & 0xff);
  }
  // Copies the bytes unchecked, which ids and nested messages need; text goes through text_field
  // instead.
  void bytes_field(int field, std::string_view bytes) {
    tag(field, kLengthDelimited);
    varint(bytes.size());
    out_ += bytes;
  }
  // A proto3 string: left out when empty, made valid UTF-8.
  void string_field(int field, std::string_view s) {
    if (!s.empty()) text_field(field, s);
  }
  // A string that is written even when empty (a oneof member), made valid UTF-8.
  void text_field(int field, std::string_view s) {
    if (text::is_valid_utf8(s)) {
      bytes_field(field, s);
    } else {
      bytes_field(field, text::decode_lossy(s));
    }
  }
  // The length precedes the content on the wire and is unknown until the content exists, hence the
  // separate writer. An empty message is still written, with length 0. `build` runs before this
  // returns, so callers may capture by reference.
  template <class F>
  void message_field(int field, F&& build) {
    ProtoWriter inner;
    build(inner);
    bytes_field(field, inner.out_);
  }
  std::string& out() { return out_; }

 private:
  std::string out_;
};

// A view into the caller's id, valid only as long as that id.
std::string_view as_bytes(std::span<const std::uint8_t> id) {
  return {reinterpret_cast<const char*>(id.data()), id.size()};
}

std::uint64_t unix_nanos(std::chrono::system_clock::time_point t) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // A time before 1970 becomes 0; casting the negative count would turn it into a date far in the
  // future.
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

// AnyValue: string 1, bool 2, int 3, double 4. An unsigned value beyond int64 goes as text.
void write_any_value(ProtoWriter& w, const Value& value) {
  struct Visitor {
    ProtoWriter& w;
    // Writes no member at all. write_attributes never gets here, since unique_attributes has
    // already removed empty values.
    void operator()(std::monostate) const {}
    void operator()(bool b) const {
      // Not uint_field, which would omit false or 0 and leave the reader with a value of no type.
      w.tag(2, kVarint);
      w.varint(b ? 1 : 0);
    }
    void operator()(std::int64_t i) const {
      w.tag(3, kVarint);
      // Negative numbers travel as their two's complement bits, so -1 takes the full ten bytes.
      w.varint(static_cast<std::uint64_t>(i));
    }
    void operator()(std::uint64_t u) const {
      // 9223372036854775808 is the first value that no longer fits. Its digits are plain ASCII, so
      // they need no UTF-8 check.
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        w.bytes_field(1, std::to_string(u));
        return;
      }
      (*this)(static_cast<std::int64_t>(u));
    }
    void operator()(double d) const {
      std::uint64_t bits;
      static_assert(sizeof bits == sizeof d);
      // Copies the bit pattern, as reading a double through an integer pointer would be undefined
      // behaviour.
      std::memcpy(&bits, &d, sizeof bits);
      w.tag(4, kFixed64);
      for (int i = 0; i < 8; ++i) w.out() += static_cast<char>((bits >> (8 * i)) & 0xff);
    }
    void operator()(const std::string& s) const { w.text_field(1, s); }
  };
  std::visit(Visitor{w}, value.storage());
}

// The attributes to send: those with a value, each key once (the first of a key wins; the trace
// output puts recorded fields before what it adds itself), keys made valid UTF-8.
std::vector<std::pair<std::string, const Value*>> unique_attributes(
    const std::vector<KeyValue>& attributes) {
  // Holds pointers into `attributes`, which must stay alive and unchanged while the result is
  // used.
  std::vector<std::pair<std::string, const Value*>> out;
  for (const auto& kv : attributes) {
    // Skipped before the duplicate check, so an unrecorded field does not hide a later one with
    // the same key and a value.
    if (kv.value.is_empty()) continue;
    // Repaired before comparing, because two different ill-formed keys can turn into the same text
    // and would then be sent twice.
    std::string key = valid_text(kv.key);
    const bool seen =
        std::any_of(out.begin(), out.end(), [&](const auto& taken) { return taken.first == key; });
    if (!seen) out.emplace_back(std::move(key), &kv.value);
  }
  return out;
}

void write_attributes(ProtoWriter& w, int field, const std::vector<KeyValue>& attributes) {
  for (const auto& [key, value] : unique_attributes(attributes)) {
    w.message_field(field, [&](ProtoWriter& m) {
      m.string_field(1, key);
      m.message_field(2, [&](ProtoWriter& v) { write_any_value(v, *value); });
    });
  }
}

// The numbers are the field numbers of the OTLP Span message and must not change. A root span has
// no field 4, and zero counts are left out by uint_field.
void write_span(ProtoWriter& w, const SpanData& span) {
  w.bytes_field(1, as_bytes(span.trace_id));
  w.bytes_field(2, as_bytes(span.span_id));
  if (span.parent_span_id) w.bytes_field(4, as_bytes(*span.parent_span_id));
  w.string_field(5, span.name);
  w.uint_field(6, static_cast<std::uint64_t>(span.kind));
  w.fixed64_field(7, unix_nanos(span.start));
  w.fixed64_field(8, unix_nanos(span.end));
  write_attributes(w, 9, span.attributes);
  for (const auto& event : span.events) {
    w.message_field(11, [&](ProtoWriter& e) {
      e.fixed64_field(1, unix_nanos(event.time));
      e.string_field(2, event.name);
      write_attributes(e, 3, event.attributes);
    });
  }
  w.uint_field(12, span.dropped_events);
  // The status message is written even when both of its fields are omitted. The text goes out only
  // with an error.
  w.message_field(15, [&](ProtoWriter& s) {
    if (span.status == StatusCode::Error) s.string_field(2, span.status_message);
    s.uint_field(3, static_cast<std::uint64_t>(span.status));
  });
}

// JSON twin of write_any_value with the same int64 limit; change the two together.
nlohmann::ordered_json json_any_value(const Value& value) {
  struct Visitor {
    nlohmann::ordered_json operator()(std::monostate) const {
      return nlohmann::ordered_json::object();
    }
    nlohmann::ordered_json operator()(bool b) const { return {{"boolValue", b}}; }
    nlohmann::ordered_json operator()(std::int64_t i) const {
      // 64-bit integers are strings in protobuf's JSON mapping, since many readers store numbers
      // as doubles and lose digits above 2^53.
      return {{"intValue", std::to_string(i)}};
    }
    nlohmann::ordered_json operator()(std::uint64_t u) const {
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return {{"stringValue", std::to_string(u)}};
      }
      return {{"intValue", std::to_string(u)}};
    }
    nlohmann::ordered_json operator()(double d) const {
      // JSON has no literal for NaN or the infinities, so they go as the strings the protobuf
      // mapping defines.
      if (std::isnan(d)) return {{"doubleValue", "NaN"}};
      if (std::isinf(d)) return {{"doubleValue", d > 0 ? "Infinity" : "-Infinity"}};
      return {{"doubleValue", d}};
    }
    nlohmann::ordered_json operator()(const std::string& s) const {
      return {{"stringValue", valid_text(s)}};
    }
  };
  return std::visit(Visitor{}, value.storage());
}

nlohmann::ordered_json json_attributes(const std::vector<KeyValue>& attributes) {
  // An explicit array, so that no attributes give [] and not null.
  auto out = nlohmann::ordered_json::array();
  for (const auto& [key, value] : unique_attributes(attributes)) {
    out.push_back({{"key", key}, {"value", json_any_value(*value)}});
  }
  return out;
}

}  // namespace

// Replaces an existing key in place, keeping its position, so the last set wins and keys added
// through here stay unique.
void Resource::set(std::string key, Value value) {
  for (auto& kv : attributes) {
    if (kv.key == key) {
      kv.value = std::move(value);
      return;
    }
  }
  attributes.push_back({std::move(key), std::move(value)});
}

// The pointer goes into `attributes`, so a later set that adds a key may invalidate it.
const Value* Resource::get(std::string_view key) const {
  for (const auto& kv : attributes) {
    if (kv.key == key) return &kv.value;
  }
  return nullptr;
}

EnvLookup process_env() {
  return [](std::string_view name) -> std::optional<std::string> {
    // getenv needs a terminated string, which a string_view does not promise. A variable that is
    // set but empty yields an empty string, not nullopt.
    const char* v = std::getenv(std::string(name).c_str());
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
}

Resource build_resource(std::string_view service_name, std::string_view service_version,
                        const EnvLookup& env) {
  Resource resource;
  if (auto attrs = env("OTEL_RESOURCE_ATTRIBUTES")) {
    std::string_view rest = *attrs;
    while (!rest.empty()) {
      const std::size_t comma = rest.find(',');
      // Without a comma, find returns npos and substr takes all that is left. Splitting happens
      // before decoding, so an encoded %2C stays inside its value.
      const std::string_view item = rest.substr(0, comma);
      const std::size_t eq = item.find('=');
      if (eq != std::string_view::npos) {
        const std::string key(text::trim(item.substr(0, eq)));
        // Only the first "=" separates, so "a=b=c" gives "b=c". Trimming before decoding drops
        // plain blanks but keeps encoded ones: " %20x " becomes " x". Items with no "=" or no key
        // are skipped.
        if (!key.empty()) resource.set(key, text::decode_percent(text::trim(item.substr(eq + 1))));
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  // Set after the environment was read, so these replace entries of the same name from there.
  resource.set("telemetry.sdk.name", "zorvi::base::log");
  resource.set("telemetry.sdk.language", "cpp");
  resource.set("telemetry.sdk.version", std::string(service_version));
  auto env_service = env("OTEL_SERVICE_NAME");
  if (env_service && !env_service->empty()) {
    resource.set("service.name", *env_service);
  } else if (resource.get("service.name") == nullptr) {
    resource.set("service.name", "unknown_service");
  }
  resource.set("service.name", std::string(service_name));
  resource.set("service.version", std::string(service_version));
  return resource;
}

// Writes one ResourceSpans with one ScopeSpans; with no spans the resource and scope are still
// sent.
std::string encode_protobuf(const Resource& resource, std::string_view scope,
                            std::span<const SpanData> spans) {
  ProtoWriter request;
  request.message_field(1, [&](ProtoWriter& rs) {  // ResourceSpans
    rs.message_field(1, [&](ProtoWriter& r) { write_attributes(r, 1, resource.attributes); });
    rs.message_field(2, [&](ProtoWriter& ss) {  // ScopeSpans
      ss.message_field(1, [&](ProtoWriter& s) { s.string_field(1, scope); });
      for (const auto& span : spans)
        ss.message_field(2, [&](ProtoWriter& w) { write_span(w, span); });
    });
  });
  // out() returns a reference, so without the move the whole request would be copied.
  return std::move(request.out());
}

std::string encode_json(const Resource& resource, std::string_view scope,
                        std::span<const SpanData> spans) {
  using nlohmann::ordered_json;
  auto json_spans = ordered_json::array();
  for (const auto& span : spans) {
    ordered_json s;
    // OTLP writes ids in hex here, an exception to the base64 that protobuf's JSON mapping uses
    // for bytes.
    s["traceId"] = text::hex_lower(span.trace_id);
    s["spanId"] = text::hex_lower(span.span_id);
    if (span.parent_span_id) s["parentSpanId"] = text::hex_lower(*span.parent_span_id);
    s["name"] = valid_text(span.name);
    s["kind"] = static_cast<int>(span.kind);
    s["startTimeUnixNano"] = std::to_string(unix_nanos(span.start));
    s["endTimeUnixNano"] = std::to_string(unix_nanos(span.end));
    s["attributes"] = json_attributes(span.attributes);
    auto events = ordered_json::array();
    for (const auto& event : span.events) {
      events.push_back({{"timeUnixNano", std::to_string(unix_nanos(event.time))},
                        {"name", valid_text(event.name)},
                        {"attributes", json_attributes(event.attributes)}});
    }
    s["events"] = std::move(events);
    if (span.dropped_events != 0) s["droppedEventsCount"] = span.dropped_events;
    ordered_json status = ordered_json::object();
    // The same condition as in write_span, where string_field drops the empty text. An unset
    // status stays as an empty object.
    if (span.status == StatusCode::Error && !span.status_message.empty()) {
      status["message"] = valid_text(span.status_message);
    }
    if (span.status != StatusCode::Unset) status["code"] = static_cast<int>(span.status);
    s["status"] = std::move(status);
    json_spans.push_back(std::move(s));
  }
  ordered_json request = {
      {"resourceSpans",
       {{{"resource", {{"attributes", json_attributes(resource.attributes)}}},
         {"scopeSpans",
          {{{"scope", {{"name", valid_text(scope)}}}, {"spans", std::move(json_spans)}}}}}}}};
  // Compact output with UTF-8 left unescaped. The replace handler keeps dump from throwing on
  // ill-formed text, which the default handler does.
  return request.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace zorvi::base::log::otlp
