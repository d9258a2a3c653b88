#include "base/log/otlp_exporter.h"

#include <curl/curl.h>
#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <mutex>
#include <stdexcept>
#include <stop_token>

#include "base/sync/task.h"
#include "base/text/ascii.h"
#include "base/text/percent.h"
#include "base/text/white_space.h"

namespace zorvi::base::log::otlp {
namespace {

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
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && c != '\t') || u == 0x7f;
  });
}

// Adds the `name=value` entries of `list`, replacing earlier entries with the same name.
void add_headers(std::string_view list, std::vector<std::pair<std::string, std::string>>& headers) {
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    const std::string_view item = list.substr(0, comma);
    const std::size_t eq = item.find('=');
    if (eq != std::string_view::npos) {
      std::string name = text::decode_percent(text::trim(item.substr(0, eq)));
      std::string value = text::decode_percent(text::trim(item.substr(eq + 1)));
      if (is_token(name) && is_header_value(value)) {
        auto same = [&](const auto& h) { return text::equals_ignore_ascii_case(h.first, name); };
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
  if (curl_url_set(url, CURLUPART_URL, endpoint.c_str(), 0) != CURLUE_OK) {
    return std::unexpected("the endpoint is not a valid URL");
  }
  char* scheme = nullptr;
  if (curl_url_get(url, CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK || scheme == nullptr) {
    return std::unexpected("the endpoint is not a valid URL");
  }
  const std::string s = scheme;
  curl_free(scheme);
  if (s != "http" && s != "https") {
    return std::unexpected("unsupported URL scheme `" + s + "` (only http and https)");
  }
  return {};
}

void global_curl_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct HttpAnswer {
  long status = 0;
  std::string body;  // at most kMaxAnswerBody bytes
};

constexpr std::size_t kMaxAnswerBody = 64 * 1024;

std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* body = static_cast<std::string*>(user);
  const std::size_t n = size * count;
  body->append(data, std::min(n, kMaxAnswerBody - std::min(kMaxAnswerBody, body->size())));
  return n;
}

// One blocking POST over libcurl: http/https only, no redirects, no signals, TLS verified. A stop
// request of the calling task wakes the wait at once and throws Cancelled. To be moved onto the
// shared HTTP layer.
std::expected<HttpAnswer, std::string> post_blocking(
    const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers,
    std::string_view body, std::chrono::milliseconds connect_timeout,
    std::chrono::milliseconds total_timeout) {
  global_curl_init();
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return std::unexpected("could not start an HTTP request");
  curl_slist* list = nullptr;
  struct Cleanup {
    CURL* curl;
    curl_slist** list;
    ~Cleanup() {
      curl_slist_free_all(*list);
      curl_easy_cleanup(curl);
    }
  } cleanup{curl, &list};
  for (const auto& [name, value] : headers) {
    // "Name:" with nothing after it removes a header curl would add itself.
    const std::string line = value.empty() ? name + ":" : name + ": " + value;
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next == nullptr) return std::unexpected("could not build the request headers");
    list = next;
  }
  HttpAnswer answer;
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(total_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);

  CURLM* multi = curl_multi_init();
  if (multi == nullptr) return std::unexpected("could not start an HTTP request");
  struct MultiCleanup {
    CURLM* multi;
    CURL* curl;
    ~MultiCleanup() {
      curl_multi_remove_handle(multi, curl);
      curl_multi_cleanup(multi);
    }
  } multi_cleanup{multi, curl};
  curl_multi_add_handle(multi, curl);
  const std::stop_token token = this_task::stop_token();
  std::stop_callback wake(token, [multi] { curl_multi_wakeup(multi); });
  int running = 1;
  while (true) {
    if (token.stop_requested()) throw Cancelled{};
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      return std::unexpected("the HTTP request failed");
    }
    if (running == 0) break;
    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  CURLcode rc = CURLE_OK;
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
    if (msg->msg == CURLMSG_DONE) rc = msg->data.result;
  }
  if (rc != CURLE_OK) {
    return std::unexpected(std::string(error[0] != '\0' ? error : curl_easy_strerror(rc)));
  }
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
  return answer;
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
  if (auto general = non_empty(env, "OTEL_EXPORTER_OTLP_HEADERS"))
    add_headers(*general, config.headers);
  if (auto traces = non_empty(env, "OTEL_EXPORTER_OTLP_TRACES_HEADERS")) {
    add_headers(*traces, config.headers);
  }
  if (auto timeout = parse_millis(exporter_var(env, "TIMEOUT"))) config.timeout = *timeout;
  return config;
}

std::string gzip(std::string_view data) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    throw std::runtime_error("gzip: deflateInit2 failed");
  }
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  const std::size_t produced = out.size() - zs.avail_out;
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
  headers.emplace_back("Expect", "");  // no 100-continue round trip
  const auto limit = std::max(std::chrono::milliseconds(1), std::min(timeout, config_.timeout));
  auto answer = post_blocking(config_.endpoint, headers, body, limit, limit);
  if (!answer) return std::unexpected("OTLP export failed: " + answer.error());
  if (answer->status < 200 || answer->status > 299) {
    return std::unexpected("OTLP export failed: the collector answered HTTP " +
                           std::to_string(answer->status));
  }
  return {};
}

}  // namespace zorvi::base::log::otlp
