/*
 * Reads the exporter variables into a configuration, then uses it to send batches of finished
 * spans as HTTP POST requests. Configuration fails early: the endpoint is checked first, and a
 * protocol or compression outside the supported ones is an error, while bad headers and time-outs
 * are passed over. For a batch, data flows from the encoder through optional gzip into one
 * blocking request, and only the status of the answer decides success. The exporter changes none
 * of its members during an export; headers and body are built anew for each batch.
 */
#include "base/log/otlp_exporter.h"

#include <curl/curl.h>
#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <mutex>
#include <stdexcept>
#include <stop_token>

#include "base/http/client.h"
#include "base/log/telemetry.h"
#include "base/sync/task.h"
#include "base/text/ascii.h"
#include "base/text/percent.h"
#include "base/text/white_space.h"

namespace zorvi::base::log::otlp {
namespace {

// A variable set to the empty string counts as unset, so an empty specific variable still lets the
// general one apply.
std::optional<std::string> non_empty(const EnvLookup& env, std::string_view name) {
  auto v = env(name);
  if (v && v->empty()) v.reset();
  return v;
}

// The signal-specific variable wins over the general one.
std::optional<std::string> exporter_var(const EnvLookup& env, std::string_view suffix) {
  if (auto v = non_empty(env, "OTEL_EXPORTER_OTLP_TRACES_" + std::string(suffix))) return v;
  return non_empty(env, "OTEL_EXPORTER_OTLP_" + std::string(suffix));
}

// Accepts the characters HTTP allows in a header name, so a decoded name with a space or a colon
// is refused.
bool is_token(std::string_view name) {
  if (name.empty()) return false;
  static constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           kExtra.find(c) != std::string_view::npos;
  });
}

bool is_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    // Where char is signed, bytes from 0x80 up are negative and would pass for control characters;
    // the cast keeps UTF-8 values acceptable.
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && c != '\t') || u == 0x7f;
  });
}

// Adds the `name=value` entries of `list`, replacing earlier entries with the same name.
void add_headers(std::string_view list, std::vector<std::pair<std::string, std::string>>& headers) {
  while (!list.empty()) {
    // The list is split before decoding, so a `%2C` inside a value becomes a comma without ending
    // the entry.
    const std::size_t comma = list.find(',');
    const std::string_view item = list.substr(0, comma);
    // Only the first `=` separates, so `k=a=b` gives the value `a=b`.
    const std::size_t eq = item.find('=');
    if (eq != std::string_view::npos) {
      std::string name = text::decode_percent(text::trim(item.substr(0, eq)));
      std::string value = text::decode_percent(text::trim(item.substr(eq + 1)));
      // The check must follow the decoding: `a%0D%0Ab` looks harmless as text but decodes to a
      // line break, which could start another header.
      if (is_token(name) && is_header_value(value)) {
        auto same = [&](const auto& h) { return text::equals_ignore_ascii_case(h.first, name); };
        // Names are compared without regard to case, and a replaced header moves to the end. This
        // must run before `name` is moved from, because the lambda refers to it.
        std::erase_if(headers, same);
        headers.emplace_back(std::move(name), std::move(value));
      }
    }
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
}

std::optional<std::chrono::milliseconds> parse_millis(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view t = text::trim(*text);
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // The whole text must be digits, so `10s` and `-5` are refused, as are numbers that overflow.
  // The upper bound is 365 days, 31536000000 ms.
  if (ec != std::errc() || end != t.data() + t.size() || v > 24ull * 3600 * 1000 * 365) {
    return std::nullopt;
  }
  return std::chrono::milliseconds(v);
}

std::expected<void, std::string> check_endpoint(const std::string& endpoint) {
  CURLU* url = curl_url();
  if (url == nullptr) throw std::bad_alloc();
  struct Free {
    CURLU* u;
    ~Free() { curl_url_cleanup(u); }
  } free_url{url};
  // Without flags libcurl does not guess a missing scheme, so `host/path` alone is refused.
  if (curl_url_set(url, CURLUPART_URL, endpoint.c_str(), 0) != CURLUE_OK) {
    return std::unexpected("the endpoint is not a valid URL");
  }
  char* scheme = nullptr;
  if (curl_url_get(url, CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK || scheme == nullptr) {
    return std::unexpected("the endpoint is not a valid URL");
  }
  // Copied because the error text below still needs the scheme after libcurl's string is freed.
  const std::string s = scheme;
  curl_free(scheme);
  if (s != "http" && s != "https") {
    return std::unexpected("unsupported URL scheme `" + s + "` (only http and https)");
  }
  return {};
}

constexpr std::size_t kMaxAnswerBody = 64 * 1024;

struct HttpAnswer {
  int status = 0;
  std::string body;  // at most kMaxAnswerBody bytes
};

// One blocking POST on the shared HTTP layer (http/https only, no redirects, TLS verified); a
// stop request of the calling task ends the wait with Cancelled.
std::expected<HttpAnswer, std::string> post_blocking(
    const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers,
    std::string body, std::chrono::milliseconds timeout) {
  auto config = http::HttpClientConfig::unary("otlp-exporter", kServiceVersion);
  // Both limits get the full time, so a slow connect may use up all of it.
  config.connect_timeout = timeout;
  config.timeout = timeout;
  auto client = std::move(config).build();
  if (!client) return std::unexpected(client.error().message);
  auto request = http::Request::post(url);
  for (const auto& [name, value] : headers) request.header(name, value);
  request.with_body(std::move(body));
  auto response = client->send(std::move(request));
  if (!response) return std::unexpected(response.error().message);
  auto text = response->read_up_to(kMaxAnswerBody);
  // If reading the body fails, the answer still counts, with its status and an empty body.
  return HttpAnswer{response->status(), text ? std::move(*text) : std::string()};
}

}  // namespace

std::expected<ExporterConfig, std::string> exporter_config_from_env(std::string endpoint,
                                                                    const EnvLookup& env) {
  ExporterConfig config;
  if (auto ok = check_endpoint(endpoint); !ok) return std::unexpected(ok.error());
  config.endpoint = std::move(endpoint);
  if (auto protocol = exporter_var(env, "PROTOCOL")) {
    const std::string_view p = text::trim(*protocol);
    if (p == "http/protobuf") {
      config.protocol = Protocol::HttpProtobuf;
    } else if (p == "http/json") {
      config.protocol = Protocol::HttpJson;
    } else {
      return std::unexpected("unsupported protocol `" + std::string(p) + "`");
    }
  }
  if (auto compression = exporter_var(env, "COMPRESSION")) {
    const std::string_view c = text::trim(*compression);
    if (c == "gzip") {
      config.compression = Compression::Gzip;
    } else if (c == "none") {
      config.compression = Compression::None;
    } else {
      return std::unexpected("unsupported compression algorithm `" + std::string(c) + "`");
    }
  }
  // Unlike the other variables, the two header lists are merged. The general list goes first so
  // that an entry of the traces list replaces one with the same name.
  if (auto general = non_empty(env, "OTEL_EXPORTER_OTLP_HEADERS"))
    add_headers(*general, config.headers);
  if (auto traces = non_empty(env, "OTEL_EXPORTER_OTLP_TRACES_HEADERS")) {
    add_headers(*traces, config.headers);
  }
  // A specific time-out that does not parse leaves the default; the general variable is not tried
  // then.
  if (auto timeout = parse_millis(exporter_var(env, "TIMEOUT"))) config.timeout = *timeout;
  return config;
}

std::string gzip(std::string_view data) {
  z_stream zs{};
  // 15 is the largest window, and adding 16 makes zlib write a gzip header and trailer instead of
  // its own format.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    throw std::runtime_error("gzip: deflateInit2 failed");
  }
  // Room for the worst case, so that the single deflate call with Z_FINISH can complete.
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  const std::size_t produced = out.size() - zs.avail_out;
  // The state is released before the result is checked, so the throw below does not leak it.
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("gzip: deflate failed");
  out.resize(produced);
  return out;
}

HttpSpanExporter::HttpSpanExporter(ExporterConfig config, Resource resource, std::string scope)
    : config_(std::move(config)), resource_(std::move(resource)), scope_(std::move(scope)) {}

std::expected<void, std::string> HttpSpanExporter::export_spans(std::span<const SpanData> spans,
                                                                std::chrono::milliseconds timeout) {
  if (spans.empty()) return {};
  // A copy, since the content headers added below belong to this request only.
  std::vector<std::pair<std::string, std::string>> headers = config_.headers;
  std::string body;
  if (config_.protocol == Protocol::HttpJson) {
    body = encode_json(resource_, scope_, spans);
    headers.emplace_back("Content-Type", "application/json");
  } else {
    body = encode_protobuf(resource_, scope_, spans);
    headers.emplace_back("Content-Type", "application/x-protobuf");
  }
  if (config_.compression == Compression::Gzip) {
    body = gzip(body);
    headers.emplace_back("Content-Encoding", "gzip");
  }
  // The smaller limit wins, but never below 1 ms: 5000 with a configured 10000 gives 5000, and 0
  // gives 1.
  const auto limit = std::max(std::chrono::milliseconds(1), std::min(timeout, config_.timeout));
  auto answer = post_blocking(config_.endpoint, headers, std::move(body), limit);
  if (!answer) return std::unexpected("OTLP export failed: " + answer.error());
  // Any status outside 200 to 299 is a failure, and the error names the status but not the
  // answer's body.
  if (answer->status < 200 || answer->status > 299) {
    return std::unexpected("OTLP export failed: the collector answered HTTP " +
                           std::to_string(answer->status));
  }
  return {};
}

}  // namespace zorvi::base::log::otlp
