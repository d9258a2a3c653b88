/*
 * Feeds hand-made audit events to the sink and reads what comes out of the other end of its
 * channel. The first test calls record directly and goes through the reasons for dropping an
 * event; the second goes through the process-wide slot and then takes the reader away.
 */
#include "session/audit_sink.h"

#include <gtest/gtest.h>

#include "agent/audit/audit_sink.h"

namespace zorvi::session {
namespace {

using agent::AuditEvent;
using agent::PlanItem;
using agent::PlanStatus;

const base::Uuid kSub = base::Uuid::parse("0f0e5a3c-1b2d-4e5f-8a9b-0c1d2e3f4a5b").value();

AuditEvent checklist(std::string run, std::optional<agent::DelegationContext> delegation = {}) {
  return AuditEvent{AuditEvent::Checklist{
      std::move(run), "ship it", {PlanItem{"s1", "build", PlanStatus::Active}}, delegation, 1}};
}

// Passing std::nullopt as `text` makes a sub-agent that ended without an answer.
AuditEvent answer(std::string run, std::optional<std::string> text) {
  return AuditEvent{AuditEvent::SubagentFinished{std::move(run), "label", kSub, std::nullopt,
                                                 std::move(text), 1, false}};
}

class SessionAuditSinkTest : public ::testing::Test {
 protected:
  // Does not wait: record sends on the calling thread, so whatever it passed on is already in the
  // channel when it returns.
  std::optional<coding::RunEvent> next() {
    auto event = receiver_.try_recv();
    if (!event) return std::nullopt;
    return std::move(*event);
  }

  // Declared before receiver_ and sink_, which are both built from it.
  std::pair<coding::RunEventSender, coding::RunEventReceiver> channel_ =
      base::make_channel<coding::RunEvent>();
  coding::RunEventReceiver& receiver_ = channel_.second;
  std::shared_ptr<SessionAuditSink> sink_ = std::make_shared<SessionAuditSink>(channel_.first);
};

TEST_F(SessionAuditSinkTest, PassesOnlyTheCurrentTurnsChecklistsAndAnswers) {
  sink_->record(checklist("turn-1"));  // no turn yet
  EXPECT_FALSE(next());

  sink_->set_run_key("turn-1");
  // Three events, each dropped for a reason of its own: another run, no answer, and a kind the
  // sink does not handle.
  sink_->record(checklist("turn-0"));
  sink_->record(answer("turn-1", std::nullopt));
  sink_->record(AuditEvent{AuditEvent::AgentRun{"turn-1", AuditEvent::RunStarted{}, 1}});
  EXPECT_FALSE(next());

  const agent::DelegationContext delegation{"label", kSub, std::nullopt, 0};
  sink_->record(checklist("turn-1", delegation));
  sink_->record(answer("turn-1", "done"));

  // Events come out in the order they were recorded, so the checklist is first.
  auto first = next();
  ASSERT_TRUE(first);
  const auto* list = std::get_if<coding::RunEvent::Checklist>(&first->value);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->subagent, delegation);
  EXPECT_EQ(list->goal, "ship it");
  ASSERT_EQ(list->items.size(), 1u);

  auto second = next();
  ASSERT_TRUE(second);
  const auto* said = std::get_if<coding::RunEvent::Answer>(&second->value);
  ASSERT_TRUE(said);
  EXPECT_EQ(said->subagent, "0f0e5a3c-1b2d-4e5f-8a9b-0c1d2e3f4a5b");
  EXPECT_EQ(said->text, "done");
  EXPECT_FALSE(next());
}

TEST_F(SessionAuditSinkTest, ReachesTheSessionThroughTheProcessSlotAndDropsAfterItStopsReading) {
  agent::copy_audit::install_sink(sink_);
  sink_->set_run_key("turn-2");
  agent::copy_audit::emit(checklist("turn-2"));
  EXPECT_TRUE(next());

  { auto gone = std::move(receiver_); }
  // The receiver was moved into a local that is already destroyed, so the channel has no reader,
  // yet emit must still return normally.
  agent::copy_audit::emit(checklist("turn-2"));  // dropped without a word
  // The slot belongs to the process and would otherwise keep this sink after the test ends.
  agent::copy_audit::install_sink(nullptr);
}

}  // namespace
}  // namespace zorvi::session
