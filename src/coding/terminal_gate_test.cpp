#include "coding/terminal_gate.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace zorvi::coding
