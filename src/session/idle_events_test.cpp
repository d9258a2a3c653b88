/*
 * Runs one IdleEvents object against a real channel and a scripted view, and checks which approval
 * is settled while it lives and which comes back on the channel once it is destroyed. The test
 * keeps the receiving end of each approval's reply, so it can tell a settled question from an open
 * one.
 */
#include "session/idle_events.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/sync/channel.h"
#include "base/sync/oneshot.h"
#include "session/test_view.h"
#include "testkit/temp_home.h"

namespace zorvi::session {
namespace {

using coding::RunEvent;
using testing::ScriptedView;

struct IdleAsked {
  RunEvent event;
  base::OneShotReceiver<agent::ApprovalDecision> reply;
};

IdleAsked idle_approval(std::string tool, nlohmann::json arguments) {
  auto [tx, rx] = base::make_oneshot<agent::ApprovalDecision>();
  return {RunEvent{RunEvent::Approval{"0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b", std::move(tool),
                                      std::move(arguments), std::move(tx)}},
          std::move(rx)};
}

TEST(IdleEvents, ShowsWhatSettlesItselfAndKeepsQuestionsForTheNextTurn) {
  testkit::TempHome home;
  ScriptedView::Shown shown;
  SessionState state;
  state.view = std::make_unique<ScriptedView>(shown);
  state.mode = platform::SessionMode::Manual;
  state.workspace = std::make_shared<const coding::ToolboxContext>(
      coding::ToolboxContext{home.home(), /*confined=*/false});
  auto [sender, receiver] = base::make_channel<RunEvent>();
  state.events = std::move(sender);
  state.event_receiver = std::move(receiver);

  IdleAsked edit =
      idle_approval("edit_file", {{"path", "a.txt"}, {"old_text", "a"}, {"new_text", "b"}});
  IdleAsked read = idle_approval("read_file", {{"path", "a.txt"}});
  {
    // The inner scope ends this object before the channel is read below: until then its task takes
    // the events, and its destructor is what puts the held one back.
    const IdleEvents idle(state);
    ASSERT_TRUE(state.events.try_send(std::move(edit.event)));
    ASSERT_TRUE(state.events.try_send(
        RunEvent{RunEvent::Answer{"0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b", "The report is done."}}));
    ASSERT_TRUE(state.events.try_send(std::move(read.event)));
    // Manual mode reads without asking: settled while no turn runs, after what came before it.
    auto decision = read.reply.wait();
    // One task takes the events in sending order, so when the read's reply has arrived, the edit
    // is already held and the answer already shown. The checks below need no further waiting.
    ASSERT_TRUE(decision);
    EXPECT_TRUE(std::holds_alternative<agent::ApprovalDecision::Allow>(decision->value));
    EXPECT_EQ(shown.notes, std::vector<std::string>{
                               "[0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b] The report is done."});
    EXPECT_TRUE(shown.questions.empty()) << "no question while the request prompt is open";
    // Empty means that no decision has come yet: the sending end still lives inside the held
    // event.
    EXPECT_EQ(edit.reply.try_take().error(), base::RecvError::Empty);
  }
  // The edit's question waits in the channel for the next turn, its reply still open.
  auto held = state.event_receiver.try_recv();
  ASSERT_TRUE(held);
  const auto* asked = std::get_if<RunEvent::Approval>(&held->value);
  ASSERT_NE(asked, nullptr);
  EXPECT_EQ(asked->tool, "edit_file");
  EXPECT_EQ(edit.reply.try_take().error(), base::RecvError::Empty);
}

}  // namespace
}  // namespace zorvi::session
