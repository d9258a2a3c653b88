// A model provider that answers from a script, for tests of everything that calls a model.
//
// Each call (whole or streamed) takes the next step of the script: a whole answer, a stream of
// items with optional end counts, an error, or a function of the request. A whole answer asked
// for as a stream arrives as one delta with its usage; a stream asked for as a whole call arrives
// with its deltas joined (its first error, if any, is the call's error). Once the script is used
// up, calls fail with a `Request` error naming the call. Every request is recorded. Thread-safe.
//
// Header-only on purpose: testkit is built before the model library, so tests that use this link
// zorvi_model themselves (every user of a provider does).
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "model/provider.h"

namespace zorvi::testkit {

class ScriptedProvider : public model::ModelProvider {
 public:
  struct StreamScript {
    std::vector<model::TextDeltaStream::Item> items;
    std::optional<model::TokenUsage> usage;  // set in the cell when the stream ends
  };
  using Responder =
      std::function<model::ProviderResult<model::ModelResponse>(const model::ModelRequest&)>;

  enum class CallKind { Complete, Stream };
  struct Call {
    CallKind kind;
    model::ModelRequest request;
  };

  explicit ScriptedProvider(std::string name = "scripted") : name_(std::move(name)) {}

  // A whole answer `content` ending with `reason`, with `usage` (default: 1 input, 1 output).
  ScriptedProvider& reply(std::string content,
                          model::FinishReason reason = model::FinishReason::Stop,
                          std::optional<model::TokenUsage> usage = model::TokenUsage::of(1, 1)) {
    return reply(model::ModelResponse::text(std::move(content), reason, usage));
  }
  ScriptedProvider& reply(model::ModelResponse response) { return add(std::move(response)); }
  ScriptedProvider& fail(model::ProviderError error) { return add(std::move(error)); }
  // A streamed answer delivering `deltas` in order, then `usage`.
  ScriptedProvider& reply_stream(std::vector<std::string> deltas,
                                 std::optional<model::TokenUsage> usage = std::nullopt) {
    StreamScript s;
    for (auto& d : deltas) s.items.emplace_back(std::move(d));
    s.usage = usage;
    return add(std::move(s));
  }
  ScriptedProvider& reply_stream(StreamScript script) { return add(std::move(script)); }
  // Answers the next call by calling `responder` with its request.
  ScriptedProvider& respond(Responder responder) { return add(std::move(responder)); }

  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::size_t call_count() const {
    std::lock_guard lock(mutex_);
    return calls_.size();
  }
  std::size_t remaining() const {
    std::lock_guard lock(mutex_);
    return steps_.size();
  }

  model::ProviderResult<model::ModelResponse> complete(
      const model::ModelRequest& request) override {
    auto [step, number] = next(CallKind::Complete, request);
    if (!step) return std::unexpected(exhausted(number));
    return as_whole(*step, request);
  }

  model::ProviderResult<model::StreamWithUsage> stream_with_usage(
      const model::ModelRequest& request) override {
    auto [step, number] = next(CallKind::Stream, request);
    if (!step) return std::unexpected(exhausted(number));
    StreamScript script;
    if (auto* s = std::get_if<StreamScript>(&*step)) {
      script = std::move(*s);
    } else {
      model::ProviderResult<model::ModelResponse> whole = as_whole(*step, request);
      if (!whole) return std::unexpected(std::move(whole.error()));
      script.items.emplace_back(std::move(whole->content));
      script.usage = whole->usage;
    }
    auto cell = std::make_shared<model::UsageCell>();
    auto stream = model::TextDeltaStream(
        [script = std::move(script), cell,
         at = std::size_t{0}]() mutable -> std::optional<model::TextDeltaStream::Item> {
          if (at == script.items.size()) {
            if (script.usage) cell->set(*script.usage);
            return std::nullopt;
          }
          return std::move(script.items[at++]);
        });
    return model::StreamWithUsage{std::move(stream), std::move(cell)};
  }

  model::ProviderCapabilities capabilities() const override {
    model::ProviderCapabilities c;
    c.streaming = c.native_tools = c.system_messages = true;
    return c;
  }
  std::string_view name() const override { return name_; }

 private:
  using Step = std::variant<model::ModelResponse, model::ProviderError, StreamScript, Responder>;

  ScriptedProvider& add(Step step) {
    std::lock_guard lock(mutex_);
    steps_.push_back(std::move(step));
    return *this;
  }

  std::pair<std::optional<Step>, std::size_t> next(CallKind kind,
                                                   const model::ModelRequest& request) {
    std::lock_guard lock(mutex_);
    calls_.push_back(Call{kind, request});
    if (steps_.empty()) return {std::nullopt, calls_.size()};
    Step step = std::move(steps_.front());
    steps_.pop_front();
    return {std::move(step), calls_.size()};
  }

  static model::ProviderResult<model::ModelResponse> as_whole(Step& step,
                                                              const model::ModelRequest& request) {
    if (auto* r = std::get_if<model::ModelResponse>(&step)) return std::move(*r);
    if (auto* e = std::get_if<model::ProviderError>(&step)) return std::unexpected(std::move(*e));
    if (auto* f = std::get_if<Responder>(&step)) return (*f)(request);
    auto& s = std::get<StreamScript>(step);
    model::ModelResponse joined;
    for (auto& item : s.items) {
      if (!item) return std::unexpected(std::move(item.error()));
      joined.content += *item;
    }
    joined.usage = s.usage;
    return joined;
  }

  static model::ProviderError exhausted(std::size_t number) {
    return {model::ProviderError::Request{"scripted provider has no reply left for call " +
                                          std::to_string(number)}};
  }

  std::string name_;
  mutable std::mutex mutex_;
  std::deque<Step> steps_;
  std::vector<Call> calls_;
};

}  // namespace zorvi::testkit
