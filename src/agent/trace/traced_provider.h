// `TracedProvider`: a ModelProvider that runs every call of another provider inside a gen-AI
// "chat" span (target agent::gen_ai_trace::chat_spans, level info): operation, provider and
// model when the span opens, token usage when the call ends, and — only while trace-text capture
// is on — the redacted messages in and out. A failed call marks the span failed; a streamed
// reply dropped before its end marks it "cancelled".
//
// The span is entered while the inner call runs, so whatever the inner provider logs falls inside
// it. A call cancelled through its task's stop token closes the span with nothing recorded.
// Shared and immutable: one wrapper serves concurrent calls, each with its own span.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/log/log.h"
#include "model/provider.h"

namespace zorvi::agent {

class TracedProvider final : public model::ModelProvider {
 public:
  // Traces the calls of `inner`; `model` is shown for requests that name no model.
  TracedProvider(std::shared_ptr<model::ModelProvider> inner, std::string model)
      : model_(std::move(model)), inner_(std::move(inner)) {}

  const std::string& model() const { return model_; }
  const std::shared_ptr<model::ModelProvider>& inner() const { return inner_; }

  model::ProviderResult<model::ModelResponse> complete(const model::ModelRequest& request) override;
  // On success the stream is a TracedStream holding the span until it is dropped.
  model::ProviderResult<model::StreamWithUsage> stream_with_usage(
      const model::ModelRequest& request) override;
  model::ProviderCapabilities capabilities() const override { return inner_->capabilities(); }
  std::string_view name() const override { return inner_->name(); }

 private:
  std::string model_;
  std::shared_ptr<model::ModelProvider> inner_;
};

// The answer stream of a traced streamed call: passes the inner stream's items on unchanged and
// keeps the call's span open until it is dropped. At the end it records the usage (handing the
// counts back to the shared cell) and, with capture on, the collected answer; an error item is
// recorded as the span's error; dropping it unfinished records "cancelled".
class TracedStream {
 public:
  TracedStream(base::log::Span span, model::TextDeltaStream inner,
               std::shared_ptr<model::UsageCell> usage);
  ~TracedStream();
  TracedStream(const TracedStream&) = delete;
  TracedStream& operator=(const TracedStream&) = delete;

  std::optional<model::TextDeltaStream::Item> next();

 private:
  base::log::Span span_;
  bool collect_;  // capture on and span enabled, decided when the stream is made
  std::string collected_;
  model::TextDeltaStream inner_;
  std::shared_ptr<model::UsageCell> usage_;
  bool finished_ = false;
};

namespace chat_spans {

inline constexpr std::string_view kTarget = "agent::gen_ai_trace::chat_spans";

// Opens the chat span of `request` (disabled when info is off for the target) and, with capture
// on, records the rendered request messages.
base::log::Span start_chat_span(const TracedProvider& provider, const model::ModelRequest& request);

// Records the token counts (each capped at 2^63 − 1) when given and, with capture on, the
// rendered answer.
void record_response(const base::log::Span& span, std::string_view text,
                     std::span<const model::ToolCall> calls,
                     std::optional<model::FinishReason> finish_reason,
                     const std::optional<model::TokenUsage>& usage);

}  // namespace chat_spans
}  // namespace zorvi::agent
