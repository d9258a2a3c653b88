/*
 * Turns finish reasons and provider errors into text, and carries a streamed answer and its token
 * counts from a provider to its caller. The two error texts visit the same variant and pick a
 * branch by its type at compile time. A stream wraps a callable that gives one item per call and
 * is destroyed once it gives none, which releases what it captured. The counts travel separately,
 * through a locked cell that each take empties.
 */
#include "model/provider.h"

#include <fmt/format.h>

#include <type_traits>

namespace zorvi::model {

std::string_view finish_reason_word(FinishReason reason) {
  switch (reason) {
    case FinishReason::Stop:
      return "stop";
    case FinishReason::Length:
      return "length";
    case FinishReason::ContentFilter:
      return "content_filter";
    case FinishReason::ToolUse:
      return "tool_use";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer; without a
  // default case the compiler can warn when a new enumerator is missing above.
  return "stop";
}

std::string ProviderError::message() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        // The branches that do not fit E are discarded at compile time, so one generic lambda may
        // read retry_after_secs or status although other alternatives have no such member.
        if constexpr (std::is_same_v<E, Request>) {
          return fmt::format("request failed: {}", e.message);
        } else if constexpr (std::is_same_v<E, InvalidResponse>) {
          return fmt::format("invalid response: {}", e.message);
        } else if constexpr (std::is_same_v<E, Authentication>) {
          return fmt::format("authentication failed: {}", e.message);
        } else if constexpr (std::is_same_v<E, RateLimited>) {
          // Tests presence, not value: a count of 0 still reads "retry after 0s", and only a
          // missing count gives the open wording.
          if (!e.retry_after_secs) return "rate limit exceeded, retry later";
          return fmt::format("rate limit exceeded, retry after {}s", *e.retry_after_secs);
        } else if constexpr (std::is_same_v<E, ServerError>) {
          return fmt::format("provider server error (status {}): {}", e.status, e.body);
        } else if constexpr (std::is_same_v<E, Transport>) {
          return fmt::format("transport error: {}", e.message);
        } else if constexpr (std::is_same_v<E, ContextLengthExceeded>) {
          return fmt::format("context length exceeded: max {}, got {}", e.max_tokens,
                             e.actual_tokens);
        } else if constexpr (std::is_same_v<E, Tokenization>) {
          return fmt::format("tokenization error: {}", e.message);
        } else if constexpr (std::is_same_v<E, Stream>) {
          return fmt::format("stream error: {}", e.message);
        } else if constexpr (std::is_same_v<E, NotConfigured>) {
          return fmt::format("provider not configured: {}", e.message);
        } else {
          // A new alternative in Value stops the build here until it gets a branch, rather than
          // borrowing this wording.
          static_assert(std::is_same_v<E, Unpriced>);
          return fmt::format("no price now: {}", e.message);
        }
      },
      value);
}

std::string ProviderError::debug_string() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, RateLimited>) {
          // Doubled braces are fmt's escape for literal ones; the None text never passes through
          // fmt, so its braces are single.
          return e.retry_after_secs ? fmt::format("RateLimited {{ retry_after_secs: Some({}) }}",
                                                  *e.retry_after_secs)
                                    : std::string("RateLimited { retry_after_secs: None }");
        } else if constexpr (std::is_same_v<E, ServerError>) {
          return fmt::format("ServerError {{ status: {}, body: {:?} }}", e.status, e.body);
        } else if constexpr (std::is_same_v<E, Transport>) {
          return fmt::format("Transport {{ retryable: {}, message: {:?} }}", e.retryable,
                             e.message);
        } else if constexpr (std::is_same_v<E, ContextLengthExceeded>) {
          return fmt::format("ContextLengthExceeded {{ max_tokens: {}, actual_tokens: {} }}",
                             e.max_tokens, e.actual_tokens);
        } else {
          // These alternatives share a message member, so only the name differs: Request{"x"}
          // gives Request("x"), with {:?} quoting and escaping the text. A new alternative of this
          // shape needs its own arm before the last.
          constexpr std::string_view name = std::is_same_v<E, Request>           ? "Request"
                                            : std::is_same_v<E, InvalidResponse> ? "InvalidResponse"
                                            : std::is_same_v<E, Authentication>  ? "Authentication"
                                            : std::is_same_v<E, Tokenization>    ? "Tokenization"
                                            : std::is_same_v<E, Stream>          ? "Stream"
                                            : std::is_same_v<E, NotConfigured>   ? "NotConfigured"
                                                                                 : "Unpriced";
          return fmt::format("{}({:?})", name, e.message);
        }
      },
      value);
}

void UsageCell::set(TokenUsage usage) {
  std::lock_guard lock(mutex_);
  usage_ = usage;
}

std::optional<TokenUsage> UsageCell::take() {
  std::lock_guard lock(mutex_);
  // Copy and reset happen under one lock, so counts set by another thread are either taken now or
  // left for the next take, never wiped by the reset.
  std::optional<TokenUsage> out = usage_;
  usage_.reset();
  return out;
}

TextDeltaStream TextDeltaStream::of(std::vector<Item> items) {
  return TextDeltaStream(
      [items = std::move(items), next = std::size_t{0}]() mutable -> std::optional<Item> {
        if (next >= items.size()) return std::nullopt;
        return std::move(items[next++]);
      });
}

std::optional<TextDeltaStream::Item> TextDeltaStream::next() {
  // Empty for a default-constructed stream and after the end, so a finished callable is never
  // asked again.
  if (!poll_) return std::nullopt;
  std::optional<Item> item = poll_();
  // Ending drops the reader (and what it holds: the connection, the cell) at once.
  if (!item) poll_ = nullptr;
  return item;
}

ProviderResult<TextDeltaStream> ModelProvider::stream(const ModelRequest& request) {
  ProviderResult<StreamWithUsage> started = stream_with_usage(request);
  if (!started) return std::unexpected(std::move(started.error()));
  // Only the text goes on; this side's share of the cell is released when `started` goes out of
  // scope.
  return std::move(started->stream);
}

}  // namespace zorvi::model
