// The trace of one agent turn: a span "invoke_agent" around the whole run, with the gen-AI
// attributes of the turn (agent, conversation, hashed user, the request and the answer while
// message text capture is on). A turn stopped while it runs is marked cancelled.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "agent/agent.h"
#include "base/log/log.h"

namespace zorvi::session {

// What the trace says about a turn.
struct TurnInfo {
  std::string agent_name;
  std::string agent_id;
  std::string conversation_id;
  std::optional<std::string> user;
};

inline constexpr std::string_view kTurnSpanTarget = "agent::gen_ai_trace::turn";
inline constexpr std::string_view kTurnCancelled = "the turn was stopped before it ended";

class TurnSpan {
 public:
  // Opens the span and records the user and the request.
  TurnSpan(const TurnInfo& info, std::string_view request);
  // Still armed (the run neither returned nor was finished): the turn was stopped.
  ~TurnSpan();
  TurnSpan(const TurnSpan&) = delete;
  TurnSpan& operator=(const TurnSpan&) = delete;

  // Runs the turn's run with the span current, so that what it opens are its children.
  template <class F>
  decltype(auto) run(F&& f) {
    armed_ = true;
    return span_.in_scope(std::forward<F>(f));
  }
  // The run returned: its failure or its answer goes on the span.
  void finish(const agent::AgentResult<agent::RunOutput>& result);

 private:
  base::log::Span span_;
  bool armed_ = false;
};

}  // namespace zorvi::session
