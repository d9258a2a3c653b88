// A middleware that answers every hook from a script, for tests of the executors: each hook takes
// the next answer scripted for it, or Continue (success) once its script is used up. Every hook
// call is logged by name, with a copy of the message list it saw. Thread-safe.
//
// Header-only on purpose: testkit is built before the agent library (see fake_tool.h).
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "agent/middleware/middleware.h"

namespace zorvi::testkit {

// Plays back prepared answers through the executor's hooks and logs what each hook saw. A test
// queues answers with the chainable setters, which all go through push; the executor then calls
// the hooks, which all go through take. Each hook has its own queue, so answers for different
// hooks may be queued in any order, while those for one hook are used first in, first out. One
// mutex guards the queues and the log.
class ScriptedMiddleware : public agent::ExecutorMiddleware {
 public:
  struct Seen {
    std::string hook;  // "before_model_call", "after_model_call", …
    // A copy, so later changes to the context's messages do not alter what was logged.
    std::vector<model::ChatMessage> messages;
  };

  ScriptedMiddleware& before_model(agent::HookResult answer) { return push(before_model_, answer); }
  ScriptedMiddleware& after_model(agent::HookResult answer) { return push(after_model_, answer); }
  ScriptedMiddleware& model_error(agent::HookResult answer) { return push(model_error_, answer); }
  ScriptedMiddleware& finish(agent::HookResult answer) { return push(finish_, answer); }
  ScriptedMiddleware& before_tool(agent::ToolCallResult answer) {
    return push(before_tool_, answer);
  }
  ScriptedMiddleware& on_tool(agent::HookStatus answer) { return push(on_tool_, answer); }
  ScriptedMiddleware& after_tool(agent::HookStatus answer) { return push(after_tool_, answer); }

  // Returns a copy made under the lock, so a test can inspect it while hooks still run.
  std::vector<Seen> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  // The order is that in which the calls took the lock, across all hooks together.
  std::vector<std::string> hooks() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    for (const Seen& s : seen_) names.push_back(s.hook);
    return names;
  }

  agent::HookResult before_model_call(agent::ExecutionContext& context) const override {
    return take(before_model_, "before_model_call", context, go_on());
  }
  // The response is not logged; only the context's messages are.
  agent::HookResult after_model_call(agent::ExecutionContext& context,
                                     const model::ModelResponse&) const override {
    return take(after_model_, "after_model_call", context, go_on());
  }
  agent::HookResult on_model_error(agent::ExecutionContext& context,
                                   const model::ProviderError&) const override {
    return take(model_error_, "on_model_error", context, go_on());
  }
  agent::HookStatus on_tool_call(agent::ExecutionContext& context,
                                 const model::ToolCall&) const override {
    return take(on_tool_, "on_tool_call", context, agent::HookStatus{});
  }
  agent::ToolCallResult before_tool_call(agent::ExecutionContext& context,
                                         const model::ToolCall&) const override {
    // The default for a tool call is its own Continue action, since this hook's result type
    // differs from that of the model hooks.
    return take(before_tool_, "before_tool_call", context,
                agent::ToolCallResult{agent::ToolCallAction{agent::ToolCallAction::Continue{}}});
  }
  agent::HookStatus after_tool_call(agent::ExecutionContext& context, const model::ToolCall&,
                                    const agent::ToolOutcome&) const override {
    return take(after_tool_, "after_tool_call", context, agent::HookStatus{});
  }
  agent::HookResult on_finish(agent::ExecutionContext& context, std::string_view) const override {
    return take(finish_, "on_finish", context, go_on());
  }

 private:
  static agent::HookResult go_on() { return agent::HookAction{agent::HookAction::Continue{}}; }

  // T is deduced from both the queue and the answer, so an answer of another hook's type does not
  // compile.
  template <class T>
  ScriptedMiddleware& push(std::deque<T>& script, T answer) {
    std::lock_guard lock(mutex_);
    script.push_back(std::move(answer));
    return *this;
  }

  // Logs first and looks at the queue second, so a call is recorded even when nothing was scripted
  // for it. With one answer queued, the first call returns it and the second returns `otherwise`;
  // both appear in the log.
  template <class T>
  T take(std::deque<T>& script, const char* hook, const agent::ExecutionContext& context,
         T otherwise) const {
    std::lock_guard lock(mutex_);
    seen_.push_back(Seen{hook, context.messages});
    if (script.empty()) return otherwise;
    T answer = std::move(script.front());
    script.pop_front();
    return answer;
  }

  // The hooks are const in the interface but must log and use up answers, hence mutable here and
  // on the members below.
  mutable std::mutex mutex_;
  mutable std::vector<Seen> seen_;
  mutable std::deque<agent::HookResult> before_model_, after_model_, model_error_, finish_;
  mutable std::deque<agent::ToolCallResult> before_tool_;
  mutable std::deque<agent::HookStatus> on_tool_, after_tool_;
};

}  // namespace zorvi::testkit
