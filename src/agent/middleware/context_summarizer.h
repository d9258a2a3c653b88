// The context summarizer: before a model call, when the message list's contents pass `max_chars`
// characters, folds the middle of the conversation (between the leading system message and the
// last `keep_recent` messages) into one rolling summary written by the model. An earlier summary
// is folded into the next, so at most one exists. A failed summary call changes nothing and
// never fails the run; the middleware always answers Continue. Stateless.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "agent/middleware/middleware.h"
#include "model/provider.h"

namespace zorvi::agent {

// Starts the content of the summary message ("{marker}\n{summary}").
inline constexpr std::string_view kSummaryMarker = "[Previous conversation summary]";
// The system prompt of the summary call.
extern const std::string_view kSummarizerPrompt;

class ContextSummarizer final : public ExecutorMiddleware {
 public:
  ContextSummarizer(std::shared_ptr<model::ModelProvider> provider, std::uint64_t max_chars,
                    std::uint64_t keep_recent)
      : provider_(std::move(provider)), max_chars_(max_chars), keep_recent_(keep_recent) {}

  std::uint64_t max_chars() const { return max_chars_; }
  std::uint64_t keep_recent() const { return keep_recent_; }

  HookResult before_model_call(ExecutionContext& context) const override;

 private:
  std::shared_ptr<model::ModelProvider> provider_;
  std::uint64_t max_chars_;
  std::uint64_t keep_recent_;
};

}  // namespace zorvi::agent
