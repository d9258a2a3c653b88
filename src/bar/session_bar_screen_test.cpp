/*
 * Drives a `SessionBarScreen` over a full, an inline and an absent session screen and checks what
 * comes out of each. On the full screen every call turns into an update on a channel, which the
 * test reads back in the order of the calls. `choose` blocks until it is answered, so it runs in a
 * task of its own while the test thread plays the user, and its result returns over a second
 * channel. Replacing that task with an empty one stops the question.
 */
#include "bar/session_bar_screen.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/sync/task.h"
#include "screen/inline_test_console.h"
#include "screen/renderers.h"
#include "screen/screen_state.h"

namespace zorvi::bar {
namespace {

using screen::ScreenUpdate;
using screen::TranscriptItem;

// Compared as a whole list by the tests; its one row, `kRows[0]`, is also the subject of the
// printed changes.
const std::vector<coding::CardRow> kRows = {{.due = std::nullopt,
                                             .id = "a",
                                             .text = "A",
                                             .parent = std::nullopt,
                                             .steps_done = 0,
                                             .steps_total = 0,
                                             .percent = std::nullopt,
                                             .state = coding::RowState::Working}};

// A full session screen whose updates the test reads.
struct Full {
  Full() {
    auto [tx, rx] = base::make_channel<ScreenUpdate>();
    updates = std::move(rx);
    // Copied before the next line moves `tx` away. The session and the bar screen thus send into
    // one channel, and `updates` sees both.
    sender = tx;
    session.emplace(screen::SessionScreen::with_full(std::move(tx), stop, base::Task()));
  }
  // The time limit makes a missing update fail the test instead of hanging it. The Shutdown
  // returned then is not what the callers ask for, so their `std::get` throws and ends the test
  // there.
  ScreenUpdate::Value next() {
    auto u = updates.recv_for(std::chrono::seconds(20));
    EXPECT_TRUE(u.has_value());
    return u ? std::move(u->value) : ScreenUpdate::Value{ScreenUpdate::Shutdown{}};
  }
  std::shared_ptr<screen::StopWatch> stop = std::make_shared<screen::StopWatch>(0);
  screen::ScreenReceiver updates;
  screen::ScreenSender sender;
  // Declared last, so it is destroyed before the channel ends and the stop watch it was built
  // with. It is optional because the channel must exist before it can be made.
  std::optional<screen::SessionScreen> session;
};

TEST(SessionBarScreen, TheFullScreenGetsThePanelTheCardTheBudgetAndChangeLinesAsUpdates) {
  Full full;
  SessionBarScreen bar_screen(*full.session, full.sender);
  EXPECT_EQ(bar_screen.kind(), BarScreen::Kind::Full);

  bar_screen.send_agents(kRows);
  EXPECT_EQ(std::get<ScreenUpdate::Agents>(full.next()).agents, kRows);
  // No list is an update of its own, not a call that is skipped.
  bar_screen.send_agents(std::nullopt);
  EXPECT_EQ(std::get<ScreenUpdate::Agents>(full.next()).agents, std::nullopt);
  bar_screen.show_card(kRows, 42);
  EXPECT_EQ(std::get<ScreenUpdate::Line>(full.next()).item,
            (TranscriptItem{TranscriptItem::AgentRows{kRows, 42}}));
  bar_screen.set_budget("$1 of $2");
  EXPECT_EQ(std::get<ScreenUpdate::Budget>(full.next()).text, "$1 of $2");

  // The printer feeds the same channel as the bar screen, so its updates are read with the same
  // `next()`.
  auto printer = bar_screen.printer();
  EXPECT_TRUE(printer->has_panel());
  EXPECT_TRUE(printer->send_agents(kRows));
  EXPECT_EQ(std::get<ScreenUpdate::Agents>(full.next()).agents, kRows);
  const coding::BarChange change{coding::BarChange::Kind::Added, kRows[0]};
  printer->print_change(change, 7);
  // The expected text comes from `bar_change_line` itself: this checks that the change and the 7
  // get through, not the wording.
  EXPECT_EQ(std::get<ScreenUpdate::Line>(full.next()).item,
            TranscriptItem::line(screen::bar_change_line(change, 7)));

  // Dropping the receiving end is what makes the printer's next send report false.
  full.updates = {};  // the screen has gone
  EXPECT_FALSE(printer->send_agents(kRows));
}

TEST(SessionBarScreen, AChoiceOnTheFullScreenIsAnsweredOrWithdrawn) {
  Full full;
  SessionBarScreen bar_screen(*full.session, full.sender);
  auto [result, results] = base::make_channel<std::optional<std::size_t>>();
  // Each call copies the sender into a new task, so the question can be asked twice over one
  // results channel.
  auto ask = [&, result = result] {
    return base::Task("choose", [&bar_screen, result]() mutable {
      result.send(bar_screen.choose("Save?", {"line one", "line two"}, {"Yes", "No"}));
    });
  };

  auto asking = ask();
  auto asked = std::get<ScreenUpdate::Ask>(full.next());
  // A reference into `asked`, which has to outlive the reply sent through it.
  auto& choice = std::get<screen::ScreenPrompt::Choice>(asked.prompt.value);
  EXPECT_EQ(choice.title, screen::StyledLine::single("Save?", screen::kStrong));
  EXPECT_EQ(choice.details, (std::vector<screen::StyledLine>{
                                screen::StyledLine::single("line one", screen::kPlain),
                                screen::StyledLine::single("line two", screen::kPlain)}));
  EXPECT_EQ(choice.options, (std::vector<std::string>{"Yes", "No"}));
  // Options count from zero: 1 is "No".
  choice.reply.send(std::size_t{1});
  EXPECT_EQ(results.recv(), std::optional<std::size_t>(1));

  // Stopped while the question is open: the prompt is taken down and no answer comes.
  asking = ask();
  // `open` keeps the prompt and its reply end alive, so stopping the task is what ends the
  // question.
  auto open = std::get<ScreenUpdate::Ask>(full.next());
  asking = base::Task();
  EXPECT_TRUE(std::holds_alternative<ScreenUpdate::Withdraw>(full.next()));
  EXPECT_FALSE(results.try_recv().has_value());
}

TEST(SessionBarScreen, AnInlineChoiceIsReadAndStopsWithItsAsker) {
  auto console = std::make_shared<screen::testing::ConsoleScript>(60, 20);
  const auto session = screen::SessionScreen::with_inline(screen::testing::make_inline(console));
  SessionBarScreen bar_screen(session, std::nullopt);
  auto [result, results] = base::make_channel<std::optional<std::size_t>>();
  auto ask = [&, result = result] {
    return base::Task("choose", [&bar_screen, result]() mutable {
      result.send(bar_screen.choose("Save?", {"line"}, {"Yes", "No"}));
    });
  };

  // Counted before the task starts. Read afterwards, the number could already include the new
  // poll, and the wait would then be for one more.
  const std::size_t before = console->terminal.polls();
  auto answered = ask();
  // Keys typed before the choice opened would be dropped: they come once it reads keys.
  ASSERT_TRUE(console->terminal.wait_polls(before + 1));
  // Down moves from "Yes" to "No" and Enter takes it, hence index 1.
  console->terminal.type("\x1b[B");  // Down
  console->terminal.type("\r");
  EXPECT_EQ(results.recv(), std::optional<std::size_t>(1));
  // The first choice must be over before the counters are read again, or its own polls could be
  // taken for those of the second.
  answered.join();

  // Stopped while it reads: the read ends, leaving raw mode, and no answer comes.
  const int taken = console->raw_taken.load();
  const std::size_t polls = console->terminal.polls();
  auto asking = ask();
  // With no key typed, a second poll shows that the choice is still reading.
  ASSERT_TRUE(console->terminal.wait_polls(polls + 2));
  EXPECT_EQ(console->raw_taken.load(), taken + 1);
  asking = base::Task();
  // Holds only if the stopped task has ended by now, with raw mode given back on its way out.
  EXPECT_EQ(console->raw_open.load(), 0);
  EXPECT_FALSE(results.try_recv().has_value());
}

TEST(SessionBarScreen, WithoutAScreenNothingIsDrawnAndThePrinterDiscards) {
  const auto session = screen::SessionScreen::without_screen();
  SessionBarScreen bar_screen(session, std::nullopt);
  EXPECT_EQ(bar_screen.kind(), BarScreen::Kind::None);
  auto printer = bar_screen.printer();
  EXPECT_FALSE(printer->has_panel());
  EXPECT_FALSE(printer->send_agents(kRows));
  // These calls have no result to check; the test is that they return with no screen and no
  // channel behind them.
  printer->print_change({coding::BarChange::Kind::Left, kRows[0]}, 0);
  bar_screen.show_card(kRows, 0);
  bar_screen.set_budget("x");
}

}  // namespace
}  // namespace zorvi::bar
