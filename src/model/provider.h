// The contract between the agent core and a model: the `ModelProvider` interface, what a call
// takes (`ModelRequest`) and gives (`ModelResponse`, or a `TextDeltaStream` of answer text), the
// token counts of a call (`TokenUsage`) with the `UsageCell` through which a stream hands them
// over, and `ProviderError`, the one error type of all model calls.
//
// Calls block the calling task and honour its stop token: a call on a stopped task throws
// base::Cancelled (the request or back-off sleep in progress is abandoned). Providers are shared
// (std::shared_ptr) and called concurrently from many tasks; they keep no per-call state.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/saturating.h"
#include "model/chat_message.h"

namespace zorvi::model {

enum class FinishReason { Stop, Length, ContentFilter, ToolUse };

// "stop", "length", "content_filter", "tool_use".
std::string_view finish_reason_word(FinishReason reason);

struct TokenUsage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t total_tokens = 0;

  // The counts of one call, with their (saturating) sum as the total.
  static TokenUsage of(std::uint64_t input, std::uint64_t output) {
    return {input, output, base::saturating_add(input, output)};
  }
  // Adds every count of `other`, saturating.
  TokenUsage& operator+=(const TokenUsage& other) {
    input_tokens = base::saturating_add(input_tokens, other.input_tokens);
    output_tokens = base::saturating_add(output_tokens, other.output_tokens);
    total_tokens = base::saturating_add(total_tokens, other.total_tokens);
    return *this;
  }
  bool operator==(const TokenUsage&) const = default;
};

// A tool offered to the model for native tool calls.
struct ToolDefinition {
  std::string name;
  std::string description;
  nlohmann::json parameters;  // the parameter schema
  bool operator==(const ToolDefinition&) const = default;
};

struct ModelRequest {
  std::vector<ChatMessage> messages;  // oldest first
  std::vector<ToolDefinition> tools;
  std::optional<std::vector<std::string>> stop;
  std::optional<std::string>
      model;  // replaces the provider's own model, where a provider honours it
  std::optional<std::uint64_t> max_tokens;
  std::optional<float> temperature;
  std::optional<std::uint64_t> top_k;
  std::optional<float> top_p;
};

struct ModelResponse {
  std::string content;
  std::vector<ToolCall> tool_calls;
  FinishReason finish_reason = FinishReason::Stop;
  std::optional<TokenUsage> usage;

  // An answer `content` without tool calls.
  static ModelResponse text(std::string content, FinishReason reason = FinishReason::Stop,
                            std::optional<TokenUsage> usage = std::nullopt) {
    ModelResponse r;
    r.content = std::move(content);
    r.finish_reason = reason;
    r.usage = usage;
    return r;
  }
};

struct ProviderCapabilities {
  std::optional<std::uint64_t> max_context_tokens;
  bool streaming = false;
  bool native_tools = false;
  bool system_messages = false;
  bool operator==(const ProviderCapabilities&) const = default;
};

// Every failure of a model call. `message()` is the text shown to the user, written to spans and
// logged; `debug_string()` names the variant and its payload.
struct ProviderError {
  struct Request {
    std::string message;
    bool operator==(const Request&) const = default;
  };
  struct InvalidResponse {
    std::string message;
    bool operator==(const InvalidResponse&) const = default;
  };
  struct Authentication {
    std::string message;
    bool operator==(const Authentication&) const = default;
  };
  struct RateLimited {
    std::optional<std::uint64_t> retry_after_secs;
    bool operator==(const RateLimited&) const = default;
  };
  struct ServerError {
    std::uint16_t status = 0;
    std::string body;
    bool operator==(const ServerError&) const = default;
  };
  struct Transport {
    bool retryable = false;
    std::string message;
    bool operator==(const Transport&) const = default;
  };
  struct ContextLengthExceeded {
    std::uint64_t max_tokens = 0;
    std::uint64_t actual_tokens = 0;
    bool operator==(const ContextLengthExceeded&) const = default;
  };
  struct Tokenization {
    std::string message;
    bool operator==(const Tokenization&) const = default;
  };
  struct Stream {
    std::string message;
    bool operator==(const Stream&) const = default;
  };
  struct NotConfigured {
    std::string message;
    bool operator==(const NotConfigured&) const = default;
  };
  struct Unpriced {
    std::string message;
    bool operator==(const Unpriced&) const = default;
  };
  using Value =
      std::variant<Request, InvalidResponse, Authentication, RateLimited, ServerError, Transport,
                   ContextLengthExceeded, Tokenization, Stream, NotConfigured, Unpriced>;

  Value value;

  template <class V>
  bool is() const {
    return std::holds_alternative<V>(value);
  }
  template <class V>
  const V* get() const {
    return std::get_if<V>(&value);
  }

  std::string message() const;
  std::string debug_string() const;
  bool operator==(const ProviderError&) const = default;
};

template <class T>
using ProviderResult = std::expected<T, ProviderError>;

// The token counts a stream reports at its end, handed from the stream to its consumer. Shared
// (std::shared_ptr) between the stream and the caller; `set` and `take` are atomic with respect
// to each other.
class UsageCell {
 public:
  // Replaces the held counts.
  void set(TokenUsage usage);
  // Removes and answers the held counts (none when empty), leaving the cell empty.
  std::optional<TokenUsage> take();

 private:
  std::mutex mutex_;
  std::optional<TokenUsage> usage_;
};

// The answer text of a streamed call, pulled piece by piece. Each `next` blocks until the next
// item: a piece of text (possibly empty) or an error; none marks the end of the answer, and every
// call after the end answers none again. Dropping the stream closes whatever it reads from.
class TextDeltaStream {
 public:
  using Item = std::expected<std::string, ProviderError>;
  using Poll = std::move_only_function<std::optional<Item>()>;

  // A stream that has ended.
  TextDeltaStream() = default;
  explicit TextDeltaStream(Poll poll) : poll_(std::move(poll)) {}
  // A stream that delivers `items` in order, then ends.
  static TextDeltaStream of(std::vector<Item> items);

  std::optional<Item> next();

 private:
  Poll poll_;
};

struct StreamWithUsage {
  TextDeltaStream stream;
  std::shared_ptr<UsageCell> usage;
};

class ModelProvider {
 public:
  virtual ~ModelProvider() = default;

  // One whole model call, after any retries the provider makes.
  virtual ProviderResult<ModelResponse> complete(const ModelRequest& request) = 0;

  // One streamed call. Answers once the server has accepted it; when the stream has delivered
  // its last item the cell holds the counts the server reported, or nothing.
  virtual ProviderResult<StreamWithUsage> stream_with_usage(const ModelRequest& request) = 0;

  // `stream_with_usage` without the counts; the same for every provider.
  ProviderResult<TextDeltaStream> stream(const ModelRequest& request);

  virtual ProviderCapabilities capabilities() const = 0;
  virtual std::string_view name() const = 0;
};

}  // namespace zorvi::model
