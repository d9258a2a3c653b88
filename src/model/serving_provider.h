// The model provider that reaches the platform's prediction endpoint,
// POST {base_url}/api/v1/models/{model}/predict, whole or streamed.
//
// Whole calls use a client with a total time-out and are retried (server failures, rate limits,
// lost connections) with jittered back-off; streamed calls use a client with a read time-out,
// make one attempt, and deliver the answer text as the server-sent events arrive. Settings come
// from the ZORVI_PROVIDER_* variables, read once when the provider is built. The model name goes
// into the path percent-encoded as one segment; bodies are read within fixed bounds (error texts
// up to 64 KiB, whole answers up to 64 MiB, 8 MiB of unterminated event data).
//
// Thread-safe: one provider serves concurrent calls; it keeps no per-call state.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/http/client.h"
#include "base/retry.h"
#include "model/predict_wire.h"
#include "model/provider.h"
#include "model/provider_settings.h"

namespace zorvi::model {

namespace http_client {
// User agent "zorvi-agent/10.0.0", no redirects; total resp. read time-out.
base::http::Client unary_client(const ServingTimeouts& timeouts);
base::http::Client streaming_client(const ServingTimeouts& timeouts);
}  // namespace http_client

// Back-off of whole calls: ZORVI_PROVIDER_RETRY_BASE_MS (500), ZORVI_PROVIDER_RETRY_MAX_MS
// (30000), ZORVI_PROVIDER_MAX_ATTEMPTS (3), no overall limit.
base::RetryPolicy retry_policy_from_env();

// The shown message of a failed status, and its error: 401 Authentication, 429 RateLimited, 408
// ServerError (with a deadline text for a blank body), 425 and 5xx ServerError, else Request.
ProviderError error_from_status(int status, std::optional<std::uint64_t> retry_after,
                                std::string_view body);
// The error of a request that got no answer; `timeout` is the time-out of the client used.
ProviderError error_from_transport(const base::http::HttpError& error,
                                   std::chrono::milliseconds timeout);
// The seconds of the first "retry-after" header, when it is a plain count (an HTTP date is not).
std::optional<std::uint64_t> read_retry_after(const base::http::Headers& headers);

// Pulls the next piece of an answer body: a piece, none at the end, or the failure that ended it.
using BodyPieces = std::move_only_function<base::http::HttpResult<std::optional<std::string>>()>;

// The answer text of a streamed call whose body is read through `next_piece`: one item per body
// piece (the deltas of the events it completed, possibly empty), one more when the body ends,
// then the end. An error reported in an event, a body failure and more than 8 MiB without an
// event boundary each give one `Stream` error item, after which the stream ends. End counts go
// into `usage`.
TextDeltaStream serving_text_stream(BodyPieces next_piece, std::shared_ptr<UsageCell> usage);

class ServingProvider final : public ModelProvider {
 public:
  static constexpr std::size_t kMaxBodyBytes = 64 * 1024 * 1024;

  struct Options {
    std::string base_url;  // trailing "/" removed
    std::string model;
    std::optional<std::string> session_key;  // the conversation id
    std::string token;                       // sent as a bearer credential
    ServingTimeouts timeouts;
    base::RetryPolicy retry;
    // The retry loop's sleeper, clock and seed; the defaults wait on the current task. Tests
    // inject their own.
    base::RetryOptions retry_options;
    // A whole answer's body beyond this is an invalid response.
    std::size_t max_body_bytes = kMaxBodyBytes;
  };

  // A provider whose time-outs and retry policy come from the ZORVI_PROVIDER_* variables.
  static std::shared_ptr<ServingProvider> from_env(std::string base_url, std::string model,
                                                   std::optional<std::string> session_key,
                                                   std::string token);
  explicit ServingProvider(Options options);

  ProviderResult<ModelResponse> complete(const ModelRequest& request) override;
  ProviderResult<StreamWithUsage> stream_with_usage(const ModelRequest& request) override;
  ProviderCapabilities capabilities() const override;
  std::string_view name() const override { return kName; }

  static constexpr std::string_view kName = "zorvi-serving";

  // The session text of a call: the key, then ":" and the current run id when one is installed.
  std::optional<std::string> predict_session() const;
  // "{base_url}/api/v1/models/{model, percent-encoded}/predict"; a model name that cannot be one
  // segment of a path (empty, "." or "..") is a Request error, and the call is never sent.
  ProviderResult<std::string> predict_url() const;

 private:
  // The written request body of a call.
  ProviderResult<std::string> predict_body(const ModelRequest& request, PredictMode mode) const;
  // One attempt: the answer of a 2xx status, or the error of the call.
  ProviderResult<base::http::Response> send_predict(const std::string& body,
                                                    PredictMode mode) const;
  ProviderResult<ModelResponse> attempt_whole(const std::string& body) const;

  Options options_;
  base::http::Client unary_client_;
  base::http::Client streaming_client_;
};

}  // namespace zorvi::model
