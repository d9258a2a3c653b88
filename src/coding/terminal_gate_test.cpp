#include "coding/terminal_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include "base/sync/task.h"

namespace zorvi::coding {
namespace {

using agent::ApprovalDecision;

model::ToolCall tool_call(std::string name) {
  return model::ToolCall{"call-1", std::move(name), nlohmann::json{{"path", "a.txt"}}};
}

TEST(TerminalGate, HandsTheCallToTheSessionAndReturnsItsAnswer) {
  auto [events, inbox] = base::make_channel<RunEvent>(base::kUnbounded);
  TerminalGate gate(events);
  std::optional<RunEvent::Approval> seen;
  std::thread session([&, &inbox = inbox] {
    auto event = inbox.recv();
    ASSERT_TRUE(event);
    auto& approval = std::get<RunEvent::Approval>(event->value);
    approval.reply.send(ApprovalDecision{ApprovalDecision::Deny{"not now"}});
    seen = std::move(approval);
  });
  EXPECT_EQ(gate.decide(tool_call("write_file")),
            ApprovalDecision{ApprovalDecision::Deny{"not now"}});
  session.join();
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->tool, "write_file");
  EXPECT_EQ(seen->arguments, (nlohmann::json{{"path", "a.txt"}}));
  EXPECT_EQ(seen->subagent, std::nullopt);
}

TEST(TerminalGate, CarriesTheDelegatedRunsId) {
  auto [events, inbox] = base::make_channel<RunEvent>(base::kUnbounded);
  TerminalGate gate(events);
  const auto id = base::Uuid::new_v4();
  std::optional<std::string> subagent;
  std::thread session([&, &inbox = inbox] {
    auto event = inbox.recv();
    auto& approval = std::get<RunEvent::Approval>(event->value);
    subagent = approval.subagent;
    approval.reply.send(ApprovalDecision{ApprovalDecision::Allow{}});
  });
  auto scope = agent::delegation::scope(agent::DelegationContext{"look", id, std::nullopt, 0});
  EXPECT_EQ(gate.decide(tool_call("read_file")), ApprovalDecision{ApprovalDecision::Allow{}});
  session.join();
  EXPECT_EQ(subagent, id.to_string());
}

// Requests of several sub-agents at once each get their own answer, whatever order they come in.
TEST(TerminalGate, AnswersCannotCrossBetweenCalls) {
  auto [events, inbox] = base::make_channel<RunEvent>(base::kUnbounded);
  TerminalGate gate(events);
  constexpr int kCalls = 8;
  std::vector<ApprovalDecision> got(kCalls);
  std::vector<std::thread> agents;
  for (int i = 0; i < kCalls; ++i) {
    agents.emplace_back([&, i] { got[i] = gate.decide(tool_call("call-" + std::to_string(i))); });
  }
  for (int i = 0; i < kCalls; ++i) {
    auto event = inbox.recv();
    ASSERT_TRUE(event);
    auto& approval = std::get<RunEvent::Approval>(event->value);
    approval.reply.send(ApprovalDecision{ApprovalDecision::Deny{approval.tool}});
  }
  for (auto& agent : agents) agent.join();
  for (int i = 0; i < kCalls; ++i) {
    EXPECT_EQ(got[i], ApprovalDecision{ApprovalDecision::Deny{"call-" + std::to_string(i)}});
  }
}

TEST(TerminalGate, HaltsWhenTheSessionHasEnded) {
  const ApprovalDecision ended{ApprovalDecision::Halt{"the terminal session has ended"}};
  {
    // The session no longer receives events.
    auto [events, inbox] = base::make_channel<RunEvent>(base::kUnbounded);
    { auto gone = std::move(inbox); }
    TerminalGate gate(events);
    EXPECT_EQ(gate.decide(tool_call("run")), ended);
  }
  {
    // The session took the request and let it go unanswered.
    auto [events, inbox] = base::make_channel<RunEvent>(base::kUnbounded);
    TerminalGate gate(events);
    std::thread session([&inbox = inbox] { auto event = inbox.recv(); });
    EXPECT_EQ(gate.decide(tool_call("run")), ended);
    session.join();
  }
}

TEST(TerminalGate, AStoppedTaskWithdrawsTheRequest) {
  auto [events, inbox] = base::make_channel<RunEvent>(base::kUnbounded);
  TerminalGate gate(events);
  std::atomic<bool> cancelled{false};
  base::Task turn("turn", [&] {
    try {
      gate.decide(tool_call("run"));
    } catch (const base::Cancelled&) {
      cancelled = true;
      throw;
    }
  });
  auto event = inbox.recv();
  ASSERT_TRUE(event);
  turn.cancel();
  EXPECT_TRUE(cancelled);
  // The asker is gone: the session sees the question withdrawn.
  EXPECT_TRUE(std::get<RunEvent::Approval>(event->value).reply.is_closed());
}

// The session withdraws a stopped turn's requests before it lets the open one go and stops the
// asker: whatever ends that request then, the asker unwinds with its own stop. A request let go
// is never read as a session that ended (a halt), and an answer that comes with the stop never
// lets the call run. A call made after the withdrawal asks nothing.
TEST(TerminalGate, AWithdrawnRequestEndsWithItsAskersStopNeverAHalt) {
  enum class End { LetGo, Answered, AskedAfter };
  for (const End end : {End::LetGo, End::Answered, End::AskedAfter}) {
    SCOPED_TRACE(static_cast<int>(end));
    auto [events, inbox] = base::make_channel<RunEvent>(base::kUnbounded);
    TerminalGate gate(events);
    if (end == End::AskedAfter) gate.withdraw();
    std::optional<ApprovalDecision> returned;
    std::atomic<bool> cancelled{false};
    base::Task asker("turn", [&] {
      try {
        returned = gate.decide(tool_call("edit_file"));
      } catch (const base::Cancelled&) {
        cancelled = true;
        throw;
      }
    });
    if (end != End::AskedAfter) {
      std::optional<RunEvent> event = inbox.recv();
      ASSERT_TRUE(event);
      gate.withdraw();
      auto& approval = std::get<RunEvent::Approval>(event->value);
      if (end == End::Answered) approval.reply.send(ApprovalDecision{ApprovalDecision::Allow{}});
      event.reset();  // the handler ends, its reply with it
    }
    // The asker waits for its stop whatever ended its request.
    EXPECT_TRUE(asker.running());
    asker.cancel();
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(returned, std::nullopt);
    EXPECT_FALSE(inbox.try_recv().has_value()) << "a question was asked after the withdrawal";
  }
}

}  // namespace
}  // namespace zorvi::coding
