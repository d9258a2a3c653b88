/*
 * Turns trace exports posted to a fake HTTP server into plain span records that a test can wait
 * for and compare. For each request handle() counts the arrival, waits out a stall, unpacks gzip,
 * runs the JSON or the protobuf decoder and stores the result. The protobuf side is a small reader
 * that walks one message level; each nested message gets a reader of its own over the bytes of its
 * field. Malformed input throws in the helpers and is caught only in the two decode_otlp
 * functions. One mutex and one condition variable serve both the handlers and the waiting test.
 */
#include "testkit/fake_otlp_collector.h"

#include <zlib.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <stop_token>

#include "base/sync/task.h"
#include "base/text/ascii.h"
#include "base/text/hex.h"

namespace zorvi::testkit {
namespace {

using base::log::Value;

// With duplicate keys the first one wins; a missing key gives an empty Value.
Value find(const Attributes& attributes, std::string_view key) {
  for (const auto& [k, v] : attributes) {
    if (k == key) return v;
  }
  return {};
}

// ---- protobuf reading ----

struct ProtoField {
  int number = 0;
  int wire_type = 0;
  std::uint64_t number_value = 0;  // varint, fixed64, fixed32
  std::string_view bytes;          // length-delimited
};

// Reads one message level as a view, without copying, so the bytes given to it must outlive both
// the reader and the `bytes` of its fields.
class ProtoReader {
 public:
  explicit ProtoReader(std::string_view data) : data_(data) {}

  // False at the end; throws std::runtime_error on malformed input.
  bool next(ProtoField& field) {
    if (data_.empty()) return false;
    const std::uint64_t key = varint();
    // The low three bits of the key are the wire type, the rest the field number: 0x0A is field 1
    // with wire type 2.
    field.number = static_cast<int>(key >> 3);
    field.wire_type = static_cast<int>(key & 7);
    switch (field.wire_type) {
      case 0:
        field.number_value = varint();
        break;
      case 1:
        field.number_value = fixed(8);
        break;
      case 5:
        field.number_value = fixed(4);
        break;
      case 2: {
        const std::uint64_t len = varint();
        // Checked before the cut: substr would silently shorten the field, and remove_prefix past
        // the end is undefined.
        if (len > data_.size()) throw std::runtime_error("truncated field");
        field.bytes = data_.substr(0, len);
        data_.remove_prefix(len);
        break;
      }
      default:
        // Without a known wire type the length of the value is unknown, so the reader cannot skip
        // to the next field.
        throw std::runtime_error("unsupported wire type");
    }
    return true;
  }

 private:
  // Seven bits per byte, lowest group first, the high bit meaning that more follow: AC 02 gives
  // 0x2C + (2 << 7) = 300. Shifts run from 0 to 63, so a tenth byte with its high bit set ends in
  // the throw.
  std::uint64_t varint() {
    std::uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (data_.empty()) throw std::runtime_error("truncated varint");
      const auto b = static_cast<unsigned char>(data_[0]);
      data_.remove_prefix(1);
      v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) return v;
    }
    throw std::runtime_error("varint too long");
  }
  std::uint64_t fixed(int n) {
    if (data_.size() < static_cast<std::size_t>(n)) throw std::runtime_error("truncated fixed");
    std::uint64_t v = 0;
    // Little-endian: 01 02 00 00 gives 513. The cast to unsigned char keeps bytes from 0x80 up
    // from being sign-extended into the higher ones.
    for (int i = 0; i < n; ++i)
      v |= static_cast<std::uint64_t>(static_cast<unsigned char>(data_[i])) << (8 * i);
    data_.remove_prefix(n);
    return v;
  }
  std::string_view data_;
};

// Field numbers are those of OTLP's AnyValue. Kinds other than string, bool, int and double leave
// the value empty instead of failing.
Value decode_any_value(std::string_view data) {
  ProtoReader r(data);
  ProtoField f;
  Value value;
  while (r.next(f)) {
    switch (f.number) {
      case 1:
        value = Value(std::string(f.bytes));
        break;
      case 2:
        value = Value(f.number_value != 0);
        break;
      case 3:
        // A negative int64 travels as its 64-bit two's complement, so the cast restores the sign:
        // all 64 bits set becomes -1.
        value = Value(static_cast<std::int64_t>(f.number_value));
        break;
      case 4: {
        double d;
        // The reader delivers a double as the raw bits of a fixed64; they are copied, not
        // converted, so 0x3FF0000000000000 becomes 1.0.
        std::memcpy(&d, &f.number_value, sizeof d);
        value = Value(d);
        break;
      }
      default:
        break;
    }
  }
  return value;
}

std::pair<std::string, Value> decode_key_value(std::string_view data) {
  ProtoReader r(data);
  ProtoField f;
  std::pair<std::string, Value> kv;
  while (r.next(f)) {
    if (f.number == 1) kv.first = std::string(f.bytes);
    if (f.number == 2) kv.second = decode_any_value(f.bytes);
  }
  return kv;
}

CollectedEvent decode_event(std::string_view data) {
  ProtoReader r(data);
  ProtoField f;
  CollectedEvent event;
  while (r.next(f)) {
    if (f.number == 1) event.time_unix_nano = f.number_value;
    if (f.number == 2) event.name = std::string(f.bytes);
    if (f.number == 3) event.attributes.push_back(decode_key_value(f.bytes));
  }
  return event;
}

// Field numbers are those of OTLP's Span. next() has already consumed the value of a field that is
// not listed here, so ignoring it needs no skipping.
CollectedSpan decode_span(std::string_view data) {
  ProtoReader r(data);
  ProtoField f;
  CollectedSpan span;
  while (r.next(f)) {
    switch (f.number) {
      case 1:
        // Ids are raw bytes in protobuf but hex text in OTLP/JSON; converting them here lets a
        // test compare spans from both forms alike.
        span.trace_id = base::text::hex_lower(f.bytes);
        break;
      case 2:
        span.span_id = base::text::hex_lower(f.bytes);
        break;
      case 4:
        span.parent_span_id = base::text::hex_lower(f.bytes);
        break;
      case 5:
        span.name = std::string(f.bytes);
        break;
      case 6:
        span.kind = static_cast<int>(f.number_value);
        break;
      case 7:
        span.start_unix_nano = f.number_value;
        break;
      case 8:
        span.end_unix_nano = f.number_value;
        break;
      case 9:
        span.attributes.push_back(decode_key_value(f.bytes));
        break;
      case 11:
        span.events.push_back(decode_event(f.bytes));
        break;
      case 12:
        span.dropped_events = static_cast<std::uint32_t>(f.number_value);
        break;
      case 15: {
        ProtoReader s(f.bytes);
        ProtoField sf;
        while (s.next(sf)) {
          if (sf.number == 2) span.status_message = std::string(sf.bytes);
          if (sf.number == 3) span.status_code = static_cast<int>(sf.number_value);
        }
        break;
      }
      default:
        break;
    }
  }
  return span;
}

// Protobuf fields may come in any order, so the resource can follow the spans it belongs to, and a
// scope's name can follow its spans. Spans are therefore gathered per scope first and get both
// only after the whole message is read. A throw before that adds nothing to `spans`.
void decode_resource_spans(std::string_view data, std::vector<CollectedSpan>& spans) {
  Attributes resource;
  std::vector<std::pair<std::string, std::vector<CollectedSpan>>> scopes;
  ProtoReader r(data);
  ProtoField f;
  while (r.next(f)) {
    if (f.number == 1) {
      ProtoReader res(f.bytes);
      ProtoField rf;
      while (res.next(rf)) {
        if (rf.number == 1) resource.push_back(decode_key_value(rf.bytes));
      }
    } else if (f.number == 2) {
      std::pair<std::string, std::vector<CollectedSpan>> scope;
      ProtoReader ss(f.bytes);
      ProtoField sf;
      while (ss.next(sf)) {
        if (sf.number == 1) {
          ProtoReader sc(sf.bytes);
          ProtoField cf;
          while (sc.next(cf)) {
            if (cf.number == 1) scope.first = std::string(cf.bytes);
          }
        } else if (sf.number == 2) {
          scope.second.push_back(decode_span(sf.bytes));
        }
      }
      scopes.push_back(std::move(scope));
    }
  }
  for (auto& [scope, scope_spans] : scopes) {
    for (auto& span : scope_spans) {
      span.scope = scope;
      span.resource = resource;
      spans.push_back(std::move(span));
    }
  }
}

// ---- JSON reading ----

std::uint64_t json_u64(const nlohmann::json& j) {
  // OTLP/JSON writes 64-bit integers as decimal strings, but plain numbers are taken too. Text
  // that is no number throws, which decode_otlp_json reports as its error.
  if (j.is_string()) return std::stoull(j.get<std::string>());
  return j.get<std::uint64_t>();
}

Value json_any_value(const nlohmann::json& j) {
  // Each key is tested first because operator[] on a const json object must not be used with a
  // missing key.
  if (j.contains("stringValue")) return Value(j["stringValue"].get<std::string>());
  if (j.contains("boolValue")) return Value(j["boolValue"].get<bool>());
  if (j.contains("intValue")) {
    const auto& v = j["intValue"];
    return Value(v.is_string() ? std::stoll(v.get<std::string>()) : v.get<std::int64_t>());
  }
  if (j.contains("doubleValue")) return Value(j["doubleValue"].get<double>());
  return {};
}

Attributes json_attributes(const nlohmann::json& j) {
  Attributes out;
  // Callers pass a null json when the list is absent, which gives no attributes.
  if (!j.is_array()) return out;
  for (const auto& kv : j)
    out.emplace_back(kv.at("key").get<std::string>(), json_any_value(kv.at("value")));
  return out;
}

bool gunzip(std::string_view in, std::string& out) {
  z_stream zs{};
  // 15 is the largest window; adding 16 makes zlib expect a gzip header and trailer instead of the
  // zlib ones.
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return false;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  char buf[16384];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    // Truncated input ends here too: once inflate can make no progress it returns Z_BUF_ERROR, so
    // the loop cannot spin.
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&zs);
      return false;
    }
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc != Z_STREAM_END);
  inflateEnd(&zs);
  return true;
}

}  // namespace

Value CollectedEvent::attribute(std::string_view key) const { return find(attributes, key); }
Value CollectedSpan::attribute(std::string_view key) const { return find(attributes, key); }
Value CollectedSpan::resource_attribute(std::string_view key) const { return find(resource, key); }

// `lower_name` must be in lower case, as handle() stores the names that way. A missing header and
// an empty one look the same.
std::string CollectedRequest::header(std::string_view lower_name) const {
  auto it = headers.find(std::string(lower_name));
  return it == headers.end() ? std::string() : it->second;
}

bool decode_otlp_protobuf(std::string_view body, std::vector<CollectedSpan>& spans,
                          std::string& error) {
  try {
    ProtoReader r(body);
    ProtoField f;
    while (r.next(f)) {
      // On failure `spans` keeps those of the resource groups decoded before the bad one. An empty
      // body is a valid message without spans.
      if (f.number == 1) decode_resource_spans(f.bytes, spans);
    }
    return true;
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
}

bool decode_otlp_json(std::string_view body, std::vector<CollectedSpan>& spans,
                      std::string& error) {
  try {
    const auto request = nlohmann::json::parse(body);
    // Fields read with at() are required and throw when missing; those read with value() fall back
    // to a default. Spans are added one by one, so those before a failure stay in `spans`.
    for (const auto& rs : request.at("resourceSpans")) {
      Attributes resource;
      if (rs.contains("resource"))
        resource = json_attributes(rs["resource"].value("attributes", nlohmann::json()));
      for (const auto& ss : rs.at("scopeSpans")) {
        const std::string scope = ss.contains("scope") ? ss["scope"].value("name", "") : "";
        for (const auto& s : ss.at("spans")) {
          CollectedSpan span;
          span.trace_id = s.value("traceId", "");
          span.span_id = s.value("spanId", "");
          span.parent_span_id = s.value("parentSpanId", "");
          span.name = s.value("name", "");
          span.kind = s.value("kind", 0);
          span.start_unix_nano = json_u64(s.at("startTimeUnixNano"));
          span.end_unix_nano = json_u64(s.at("endTimeUnixNano"));
          span.attributes = json_attributes(s.value("attributes", nlohmann::json()));
          for (const auto& e : s.value("events", nlohmann::json::array())) {
            CollectedEvent event;
            event.name = e.value("name", "");
            event.time_unix_nano = json_u64(e.at("timeUnixNano"));
            event.attributes = json_attributes(e.value("attributes", nlohmann::json()));
            span.events.push_back(std::move(event));
          }
          span.dropped_events = s.value("droppedEventsCount", 0u);
          if (s.contains("status")) {
            span.status_code = s["status"].value("code", 0);
            span.status_message = s["status"].value("message", "");
          }
          span.scope = scope;
          span.resource = resource;
          spans.push_back(std::move(span));
        }
      }
    }
    return true;
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
}

FakeOtlpCollector::FakeOtlpCollector() {
  server_.on("POST", PathMatch::regex(".*"),
             [this](const RecordedRequest& request) { return handle(request); });
}

FakeOtlpCollector::~FakeOtlpCollector() = default;

Reply FakeOtlpCollector::handle(const RecordedRequest& received) {
  int status;
  {
    // The server's stop token ends a stall when the collector is destroyed.
    const std::stop_token token = base::this_task::stop_token();
    std::unique_lock lock(mutex_);
    // Counted before the wait, so that wait_for_arrivals can return while the request is still
    // stalled.
    ++arrivals_;
    cv_.notify_all();
    cv_.wait(lock, token, [&] { return !stalled_; });
    // Read after the wait: a status set during a stall also applies to the requests held by it.
    status = status_;
  }
  CollectedRequest request;
  request.path = received.path;
  for (const auto& [name, value] : received.headers)
    request.headers[base::text::to_ascii_lower(name)] = value;
  std::string body = received.body;
  // The flag only repeats the header. Unpacking goes by the two gzip magic bytes instead, and a
  // body that fails to unpack is passed on as it came.
  request.gzip = request.header("content-encoding") == "gzip";
  if (body.size() >= 2 && static_cast<unsigned char>(body[0]) == 0x1f &&
      static_cast<unsigned char>(body[1]) == 0x8b) {
    std::string plain;
    if (gunzip(body, plain)) body = std::move(plain);
  }
  if (request.header("content-type") == "application/json") {
    decode_otlp_json(body, request.spans, request.error);
  } else {
    decode_otlp_protobuf(body, request.spans, request.error);
  }
  {
    // Decoding ran without the lock, so it holds up neither other requests nor the test. A request
    // that failed to decode is stored as well, with its error, and still gets the set status.
    // Storing comes before the reply, so a client that has its answer finds the request already
    // listed.
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(request));
    cv_.notify_all();
  }
  return Reply(status).content_type("application/x-protobuf");
}

void FakeOtlpCollector::set_status(int status) {
  std::lock_guard lock(mutex_);
  status_ = status;
}

void FakeOtlpCollector::stall() {
  std::lock_guard lock(mutex_);
  stalled_ = true;
}

void FakeOtlpCollector::release() {
  std::lock_guard lock(mutex_);
  stalled_ = false;
  // Wakes all, since stalled handlers and waiting tests share the condition variable and a single
  // wake-up could reach the wrong one.
  cv_.notify_all();
}

// `count` is a total since the collector was built, not since the last call; if it is already
// reached, this returns true at once.
bool FakeOtlpCollector::wait_for_arrivals(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] { return arrivals_ >= count; });
}

bool FakeOtlpCollector::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

std::vector<CollectedRequest> FakeOtlpCollector::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<CollectedSpan> FakeOtlpCollector::spans() const {
  std::vector<CollectedSpan> out;
  // requests() returns a copy, so moving the spans out leaves the stored requests intact.
  for (auto& request : requests()) {
    for (auto& span : request.spans) out.push_back(std::move(span));
  }
  return out;
}

}  // namespace zorvi::testkit
