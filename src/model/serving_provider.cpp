/*
 * Posts model requests to an HTTP endpoint and turns the replies, failures included, into the
 * types of ModelProvider. A request is serialised once, then sent by send_predict, which maps
 * transport failures and error statuses to a ProviderError. Whole calls run that step inside a
 * retry loop; streamed calls send once and wrap the open response in a stream that decodes events
 * as they are pulled. The mapping functions and verdict_on belong together: the error type chosen
 * for a failure also decides whether it is tried again.
 */
#include "model/serving_provider.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <utility>

#include "base/http/header.h"
#include "base/http/status.h"
#include "base/log/log.h"
#include "base/redact.h"
#include "base/sse.h"
#include "base/text/ascii.h"
#include "base/text/percent.h"
#include "base/text/utf8.h"
#include "base/text/white_space.h"
#include "model/current_run.h"

namespace zorvi::model {

namespace {

constexpr std::string_view kRetryTarget = "agent::providers::retry::retry_request";

// Error bodies are kept for messages up to this size; the rest is not read.
constexpr std::size_t kErrorBodyLimit = 64 * 1024;

// Up to kErrorBodyLimit bytes of the body (the rest is never read), decoded lossily;
// "<no body>" when reading fails.
std::string read_error_body(base::http::Response& response) {
  // A failure midway discards what was already read. The last piece may overshoot the limit, so
  // the text is cut afterwards at a character boundary: a three-byte character starting one byte
  // before the limit goes entirely.
  std::string body;
  while (body.size() < kErrorBodyLimit) {
    auto piece = response.next();
    if (!piece) return "<no body>";
    if (!*piece) break;
    body.append(**piece);
  }
  if (body.size() > kErrorBodyLimit) {
    body.resize(base::text::floor_char_boundary(body, kErrorBodyLimit));
  }
  return base::text::decode_lossy(body);
}

// Decides what follows a failed attempt. The server's own waiting time is used when it gave one;
// otherwise the policy's delays apply. Types without a branch here, such as Authentication or
// InvalidResponse, stop at once.
base::RetryVerdict verdict_on(const ProviderError& error) {
  if (auto* r = error.get<ProviderError::RateLimited>()) {
    if (r->retry_after_secs) {
      // Seconds beyond what a duration holds are capped by the policy's maximum anyway.
      const std::uint64_t secs = std::min<std::uint64_t>(
          *r->retry_after_secs, std::numeric_limits<std::int64_t>::max() / 1'000'000'000);
      return base::RetryVerdict::wait(std::chrono::seconds(secs));
    }
    return base::RetryVerdict::backoff();
  }
  if (auto* s = error.get<ProviderError::ServerError>()) {
    // At these two statuses a deadline has already run out, so trying again could make the caller
    // wait through it once more.
    if (s->status == 504 || s->status == 408) return base::RetryVerdict::stop();
    return base::RetryVerdict::backoff();
  }
  if (auto* t = error.get<ProviderError::Transport>()) {
    return t->retryable ? base::RetryVerdict::backoff() : base::RetryVerdict::stop();
  }
  return base::RetryVerdict::stop();
}

// Retry warnings may quote server text: they pass through the redactor first.
std::string error_text_for_log(const ProviderError& error) {
  static const base::Redactor redactor;
  return redactor.redact_to_string(error.message());
}

ProviderError invalid_response(std::string message) {
  return {ProviderError::InvalidResponse{std::move(message)}};
}

ProviderError stream_error(std::string message) {
  return {ProviderError::Stream{std::move(message)}};
}

}  // namespace

namespace http_client {

namespace {
// A client that cannot be built throws, so the problem shows when the provider is constructed and
// not in a call. With redirects off, a 3xx reply reaches send_predict as it is and becomes a
// Request error.
base::http::Client build(base::http::HttpClientConfig config, const ServingTimeouts& timeouts,
                         std::chrono::milliseconds timeout) {
  config.connect_timeout = timeouts.connect;
  config.timeout = timeout;
  auto client = std::move(config).with_redirect_policy(base::http::RedirectPolicy::none()).build();
  if (!client) {
    throw std::logic_error("serving provider client: " + client.error().message);
  }
  return std::move(*client);
}
}  // namespace

base::http::Client unary_client(const ServingTimeouts& timeouts) {
  return build(base::http::HttpClientConfig::unary("agent", "10.0.0"), timeouts, timeouts.total);
}

base::http::Client streaming_client(const ServingTimeouts& timeouts) {
  return build(base::http::HttpClientConfig::streaming("agent", "10.0.0"), timeouts, timeouts.read);
}

}  // namespace http_client

base::RetryPolicy retry_policy_from_env() {
  base::RetryPolicy policy;
  policy.base_delay = env_duration_ms("ZORVI_PROVIDER_RETRY_BASE_MS", 500);
  policy.max_delay = env_duration_ms("ZORVI_PROVIDER_RETRY_MAX_MS", 30000);
  // No limit on the total time: only the number of attempts, or a verdict to stop, ends the
  // retries.
  policy.max_elapsed = std::nullopt;
  const std::uint64_t attempts = env_positive_u64("ZORVI_PROVIDER_MAX_ATTEMPTS", 3);
  // Capped before narrowing, because 4294967296 cast to 32 bits would give 0 attempts.
  policy.max_attempts = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(attempts, std::numeric_limits<std::uint32_t>::max()));
  return policy;
}

// Statuses with a meaning of their own are tested first, and what remains falls to Request. The
// choice steers verdict_on: 503 becomes ServerError and is retried, 400 becomes Request and is
// not. The body is left out for 401 and 429.
ProviderError error_from_status(int status, std::optional<std::uint64_t> retry_after,
                                std::string_view body) {
  const auto code = static_cast<std::uint16_t>(status);
  if (status == 401) return {ProviderError::Authentication{"Invalid API key"}};
  if (status == 429) return {ProviderError::RateLimited{retry_after}};
  std::string message = fmt::format("{}: {}", base::http::status_line(status), body);
  // Made a ServerError though it is a 4xx, so the status is kept and verdict_on can recognise it.
  // A blank body gets a readable sentence instead of a bare status line.
  if (status == 408) {
    if (base::text::is_blank(body)) {
      message = "the model did not answer before the server's deadline";
    }
    return {ProviderError::ServerError{code, std::move(message)}};
  }
  // 425 joins the 5xx range so that it is retried with back-off; as a Request it would stop.
  if (status == 425 || (status >= 500 && status <= 599)) {
    return {ProviderError::ServerError{code, std::move(message)}};
  }
  return {ProviderError::Request{std::move(message)}};
}

// The time-out passed in only serves the wording: 330000 ms gives "no reply within 330 s" followed
// by the original text in brackets. The caller must hand over the limit of the client it used.
ProviderError error_from_transport(const base::http::HttpError& error,
                                   std::chrono::milliseconds timeout) {
  std::string message =
      error.is_timeout()
          ? fmt::format("no reply within {} s ({})",
                        std::chrono::duration_cast<std::chrono::seconds>(timeout).count(),
                        error.message)
          : error.message;
  // A time-out that is neither a failed connect nor a lost connection is not retried, as another
  // attempt could wait just as long.
  const bool retryable = error.is_connect() || error.connection_lost();
  return {ProviderError::Transport{retryable, std::move(message)}};
}

// The first header of that name decides, even when it is unreadable; later ones are not looked at.
// A date instead of a count gives none, and verdict_on then falls back to the policy's delays.
std::optional<std::uint64_t> read_retry_after(const base::http::Headers& headers) {
  for (const auto& [name, value] : headers) {
    if (!base::text::equals_ignore_ascii_case(name, "retry-after")) continue;
    if (!base::http::is_visible_ascii(value)) return std::nullopt;
    return parse_setting_u64(value);
  }
  return std::nullopt;
}

std::shared_ptr<ServingProvider> ServingProvider::from_env(std::string base_url, std::string model,
                                                           std::optional<std::string> session_key,
                                                           std::string token) {
  Options options;
  options.base_url = std::move(base_url);
  options.model = std::move(model);
  options.session_key = std::move(session_key);
  options.token = std::move(token);
  options.timeouts = ServingTimeouts::from_env();
  options.retry = retry_policy_from_env();
  return std::make_shared<ServingProvider>(std::move(options));
}

// The clients are built from options_, so it must stay declared before them: members are
// initialised in declaration order, whatever this list says. Trailing slashes go because
// predict_url appends the path directly.
ServingProvider::ServingProvider(Options options)
    : options_(std::move(options)),
      unary_client_(http_client::unary_client(options_.timeouts)),
      streaming_client_(http_client::streaming_client(options_.timeouts)) {
  while (options_.base_url.ends_with('/')) options_.base_url.pop_back();
}

ProviderCapabilities ServingProvider::capabilities() const {
  ProviderCapabilities c;
  c.streaming = true;
  c.native_tools = false;
  c.system_messages = true;
  return c;
}

// Without a key there is no session, even inside a run. With key "k" and run "run-1" the result is
// "k:run-1", so runs sharing a key stay apart; outside a run the key stands alone.
std::optional<std::string> ServingProvider::predict_session() const {
  if (!options_.session_key) return std::nullopt;
  if (std::optional<std::string> run = current_run::run_id()) {
    return *options_.session_key + ":" + *run;
  }
  return options_.session_key;
}

ProviderResult<std::string> ServingProvider::predict_url() const {
  auto path = base::text::encode_path({"api", "v1", "models", options_.model, "predict"});
  if (!path) {
    return std::unexpected(ProviderError{ProviderError::Request{std::move(path.error())}});
  }
  return options_.base_url + *path;
}

// Reads the current run through predict_session, so it has to run within the caller's run scope.
ProviderResult<std::string> ServingProvider::predict_body(const ModelRequest& request,
                                                          PredictMode mode) const {
  auto body = write_predict_request(build_predict_request(request, predict_session(), mode));
  if (!body) {
    return std::unexpected(ProviderError{ProviderError::Request{
        fmt::format("serialize predict request: {}", body.error().message)}});
  }
  return std::move(*body);
}

// Makes one exchange and leaves a successful body unread, for the caller to read whole or piece by
// piece. The body comes by const reference because complete passes the same one for every attempt.
ProviderResult<base::http::Response> ServingProvider::send_predict(const std::string& body,
                                                                   PredictMode mode) const {
  const bool stream = mode == PredictMode::Streamed;
  auto url = predict_url();
  if (!url) return std::unexpected(std::move(url.error()));
  auto request = base::http::Request::post(std::move(*url));
  request.header("Content-Type", "application/json");
  if (stream) request.header("Accept", "text/event-stream");
  request.header("Authorization", "Bearer " + options_.token);
  request.with_body(body);
  // A model call changes nothing on the server: when a kept-alive connection closed under it
  // before any answer, it goes again at once on a new one.
  request.with_resend(base::http::Resend::Allowed);

  const base::http::Client& client = stream ? streaming_client_ : unary_client_;
  auto response = client.send(std::move(request));
  if (!response) {
    return std::unexpected(error_from_transport(
        response.error(), stream ? options_.timeouts.read : options_.timeouts.total));
  }
  const int status = response->status();
  if (status >= 200 && status <= 299) return std::move(*response);
  const std::optional<std::uint64_t> retry_after = read_retry_after(response->headers());
  const std::string text = read_error_body(*response);
  return std::unexpected(error_from_status(status, retry_after, text));
}

ProviderResult<ModelResponse> ServingProvider::attempt_whole(const std::string& body) const {
  auto response = send_predict(body, PredictMode::Whole);
  if (!response) return std::unexpected(std::move(response.error()));
  // A body that breaks off or exceeds the limit becomes InvalidResponse, which verdict_on does not
  // retry, unlike a connection lost while sending.
  auto bytes = response->read_all(options_.max_body_bytes);
  if (!bytes) return std::unexpected(invalid_response(bytes.error().message));
  auto reply = PredictResponse::from_json_bytes(*bytes);
  if (!reply) return std::unexpected(invalid_response("error decoding response body"));
  return ModelResponse::text(
      std::move(reply->output),
      reply->finish_reason == "length" ? FinishReason::Length : FinishReason::Stop,
      TokenUsage::of(reply->tokens_prompt, reply->tokens_generated));
}

// The body is built once, outside the loop, so each attempt sends the same bytes and session, and
// a request that cannot be serialised fails without an attempt or a warning.
ProviderResult<ModelResponse> ServingProvider::complete(const ModelRequest& request) {
  auto body = predict_body(request, PredictMode::Whole);
  if (!body) return std::unexpected(std::move(body.error()));
  return base::retry_with_backoff(
      options_.retry, [&] { return attempt_whole(*body); }, verdict_on, options_.retry_options,
      // Every failure is logged before any decision: the last attempt and errors that are not
      // retried show too.
      [](const ProviderError& error, std::uint32_t /*attempt*/) {
        ZORVI_WARN(kRetryTarget, "provider call failed; may retry", {"label", kName},
                   {"error", error_text_for_log(error)});
      });
}

namespace {

// The state of one streamed answer, owned by its TextDeltaStream.
class ServingStream {
 public:
  ServingStream(BodyPieces next_piece, std::shared_ptr<UsageCell> usage)
      : next_piece_(std::move(next_piece)), usage_(std::move(usage)) {}

  // One item per body piece (the text of the events it completed), one more at the end of the
  // body, then the end.
  std::optional<TextDeltaStream::Item> poll() {
    // Two flags, because the poll that sees the body's end still returns an item and only the one
    // after it gives none. An error item is likewise the last.
    if (finished_ || body_ended_) return std::nullopt;
    StreamPending pending;
    // The event's name plays no part: every event's data is read alike.
    const base::sse::Handler handle = [&](std::optional<std::string_view>, std::string_view data) {
      apply_stream_event(*usage_, data, pending);
    };
    auto piece = next_piece_();
    if (!piece) {
      // The stream ends after a body failure: polling again would only fail again.
      finished_ = true;
      return std::unexpected(stream_error("error decoding response body"));
    }
    if (!*piece) {
      body_ended_ = true;
      events_.finish_events(handle);
    } else if (auto drained = events_.drain_events(**piece, handle); !drained) {
      // Past the size limit no boundary is coming: end the stream rather than buffer more.
      finished_ = true;
      return std::unexpected(stream_error(drained.error().message()));
    }
    // An error wins over text gathered in the same poll: that text is dropped.
    if (pending.first_error) {
      finished_ = true;
      return std::unexpected(stream_error(std::move(*pending.first_error)));
    }
    // Empty when the piece completed no event with text; it still goes out as an item, since none
    // would end the stream.
    return std::move(pending.text);
  }

 private:
  BodyPieces next_piece_;
  std::shared_ptr<UsageCell> usage_;
  // Outlives a single poll because an event may be split across body pieces.
  base::sse::EventBuffer events_;
  bool body_ended_ = false;
  bool finished_ = false;
};

}  // namespace

// The returned stream owns the state, and the state owns next_piece. When TextDeltaStream::next
// sees the end it clears its callable, which frees all of this, including a response captured in
// next_piece.
TextDeltaStream serving_text_stream(BodyPieces next_piece, std::shared_ptr<UsageCell> usage) {
  auto state = std::make_unique<ServingStream>(std::move(next_piece), std::move(usage));
  return TextDeltaStream([state = std::move(state)] { return state->poll(); });
}

// Sends once, without the retries of complete: a failure before the stream opens goes straight to
// the caller.
ProviderResult<StreamWithUsage> ServingProvider::stream_with_usage(const ModelRequest& request) {
  auto body = predict_body(request, PredictMode::Streamed);
  if (!body) return std::unexpected(std::move(body.error()));
  auto response = send_predict(*body, PredictMode::Streamed);
  if (!response) return std::unexpected(std::move(response.error()));
  auto usage = std::make_shared<UsageCell>();
  // The cell is copied into the stream here and moved into the result only afterwards; moving it
  // first would leave the stream with a null pointer.
  TextDeltaStream stream =
      serving_text_stream([body = std::move(*response)]() mutable { return body.next(); }, usage);
  return StreamWithUsage{std::move(stream), std::move(usage)};
}

}  // namespace zorvi::model
