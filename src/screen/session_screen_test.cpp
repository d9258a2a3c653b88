#include "screen/session_screen.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "base/sync/notify.h"
#include "base/text/utf8.h"
#include "remote/remote_link.h"
#include "screen/frame.h"
#include "screen/inline_test_console.h"
#include "screen/screen_thread.h"
#include "screen/text_width.h"
#include "screen/texts.h"
#include "testkit/fake_terminal.h"

namespace zorvi::screen {
namespace {

using testing::answer_typed;
using testing::ConsoleScript;
using testing::make_inline;
using testing::run_then_exit;
using Rows = std::vector<std::string>;

// Standard input replaced by `fd` while it lives.
class StandardInputAs {
 public:
  explicit StandardInputAs(int fd) : saved_(::dup(STDIN_FILENO)) { ::dup2(fd, STDIN_FILENO); }
  ~StandardInputAs() {
    ::dup2(saved_, STDIN_FILENO);
    ::close(saved_);
  }
  StandardInputAs(const StandardInputAs&) = delete;
  StandardInputAs& operator=(const StandardInputAs&) = delete;

 private:
  int saved_;
};

TEST(SessionScreenOpen, FailsWithTheLineEditorsErrorWhenTheConsoleCannotBeRead) {
  int main_side = -1;
  int terminal = -1;
  ASSERT_EQ(::openpty(&main_side, &terminal, nullptr, nullptr, nullptr), 0);
  ::close(main_side);  // the terminal hangs up: its settings no longer read
  {
    StandardInputAs input(terminal);
    auto opened = SessionScreen::open();
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message, "the line editor: Input/output error");
  }
  ::close(terminal);
}

// The remote link as the screens see it, scripted by the test.
class FakeLink final : public RemoteLinkPort {
 public:
  struct Sent {
    RemoteEntry entry;
    std::optional<std::string> subagent;
  };

  void send(RemoteEntry entry, std::optional<std::string> subagent) override {
    std::lock_guard lock(mutex_);
    sent_.push_back({std::move(entry), std::move(subagent)});
  }
  void set_remote_on(bool on) override {
    std::lock_guard lock(mutex_);
    on_ = on;
  }
  void set_model_name(std::string name) override {
    std::lock_guard lock(mutex_);
    model_ = std::move(name);
  }
  bool take_closed_terminal(std::string_view id) override {
    std::lock_guard lock(mutex_);
    return std::erase(closed_terminals_, std::string(id)) > 0;
  }
  std::optional<std::string> take_pending_run(std::string_view key) override {
    std::lock_guard lock(mutex_);
    if (!pending_run_ || pending_run_->first != key) return std::nullopt;
    auto run = pending_run_->second;
    pending_run_.reset();
    return run;
  }
  std::optional<platform::SessionMode> take_mode_request() override {
    std::lock_guard lock(mutex_);
    return std::exchange(mode_request_, std::nullopt);
  }
  std::optional<std::string> remote_id() override {
    std::lock_guard lock(mutex_);
    return on_ ? std::optional<std::string>("sess-1") : std::nullopt;
  }
  std::optional<PageMessage> try_message() override {
    std::lock_guard lock(mutex_);
    if (queued_.empty()) return std::nullopt;
    PageMessage m = std::move(queued_.front());
    queued_.pop_front();
    return m;
  }
  std::optional<PageMessage> next_message() override {
    std::unique_lock lock(mutex_);
    ++waiting_;
    cv_.notify_all();
    auto token = base::this_task::stop_token();
    if (!cv_.wait(lock, token, [&] { return !incoming_.empty(); })) {
      --waiting_;
      throw base::Cancelled{};
    }
    --waiting_;
    auto m = std::move(incoming_.front());
    incoming_.pop_front();
    if (std::exchange(hold_, false)) {
      // Taken, and handed over only once the waiting task is stopped: the moment between the
      // two, widened, as when the other side is taken in it.
      holding_ = true;
      cv_.notify_all();
      cv_.wait(lock, token, [] { return false; });
    }
    return m;
  }
  std::string ask(std::string, std::string, std::string) override { return "call-1"; }
  bool wait_decision(std::string_view call) override {
    std::unique_lock lock(mutex_);
    auto token = base::this_task::stop_token();
    if (!cv_.wait(lock, token, [&] { return decisions_.contains(std::string(call)); })) {
      throw base::Cancelled{};
    }
    return decisions_.extract(std::string(call)).mapped();
  }
  void answered(std::string_view, bool) override {}
  StopRequest wait_stopped() override {
    std::unique_lock lock(mutex_);
    auto token = base::this_task::stop_token();
    if (!cv_.wait(lock, token, [&] { return stopped_; })) throw base::Cancelled{};
    return {};
  }

  // --- script ---
  void queue_message(std::string m, std::optional<std::string> id = std::nullopt) {
    std::lock_guard lock(mutex_);
    queued_.push_back(PageMessage{std::move(m), std::move(id)});
  }
  void deliver(std::optional<PageMessage> m) {
    std::lock_guard lock(mutex_);
    incoming_.push_back(std::move(m));
    cv_.notify_all();
  }
  void decide(std::string call, bool allow) {
    std::lock_guard lock(mutex_);
    decisions_[std::move(call)] = allow;
    cv_.notify_all();
  }
  void stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    cv_.notify_all();
  }
  // The next message taken is held until the wait that took it is stopped.
  void hold_taken() {
    std::lock_guard lock(mutex_);
    hold_ = true;
  }
  void wait_holding() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return holding_; });
  }
  void wait_for_waiter() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return waiting_ > 0; });
  }
  std::vector<Sent> sent() {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  bool on() {
    std::lock_guard lock(mutex_);
    return on_;
  }
  std::string model() {
    std::lock_guard lock(mutex_);
    return model_;
  }
  void set_pending_run(std::string key, std::string run) {
    std::lock_guard lock(mutex_);
    pending_run_ = {std::move(key), std::move(run)};
  }
  void set_mode_request(platform::SessionMode m) {
    std::lock_guard lock(mutex_);
    mode_request_ = m;
  }
  void add_closed_terminal(std::string id) {
    std::lock_guard lock(mutex_);
    closed_terminals_.push_back(std::move(id));
  }

 private:
  std::mutex mutex_;
  std::condition_variable_any cv_;
  std::vector<Sent> sent_;
  bool on_ = false;
  std::string model_;
  std::vector<std::string> closed_terminals_;
  std::optional<std::pair<std::string, std::string>> pending_run_;
  std::optional<platform::SessionMode> mode_request_;
  std::deque<PageMessage> queued_;
  std::deque<std::optional<PageMessage>> incoming_;
  std::map<std::string, bool> decisions_;
  bool stopped_ = false;
  int waiting_ = 0;
  bool hold_ = false;
  bool holding_ = false;
};

// The text of what was entered, none when nothing was.
std::optional<std::string> text_of(const std::optional<EnteredLine>& entered) {
  if (!entered) return std::nullopt;
  return entered->text;
}

// Entries as short texts, so expectations read like the Terminal page's feed.
std::string describe(const FakeLink::Sent& s) {
  std::string out = std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, RemoteEntry::Request>) return "request " + e.text;
        if constexpr (std::is_same_v<E, RemoteEntry::Step>)
          return "step " + e.label + "|" + e.arg + "|" + e.note;
        if constexpr (std::is_same_v<E, RemoteEntry::Result>)
          return "result " + e.text + (e.failed ? " failed" : "");
        if constexpr (std::is_same_v<E, RemoteEntry::Diff>)
          return "diff " + std::to_string(e.start);
        if constexpr (std::is_same_v<E, RemoteEntry::Checklist>) {
          std::string t = "checklist " + e.goal;
          for (const auto& i : e.items) t += " " + i.text + "=" + i.status;
          return t;
        }
        if constexpr (std::is_same_v<E, RemoteEntry::Answer>) return "answer " + e.text;
        if constexpr (std::is_same_v<E, RemoteEntry::Note>) return "note " + e.text;
        if constexpr (std::is_same_v<E, RemoteEntry::Problem>) return "problem " + e.text;
        if constexpr (std::is_same_v<E, RemoteEntry::Busy>)
          return std::string("busy ") + (e.busy ? "true" : "false");
        if constexpr (std::is_same_v<E, RemoteEntry::Mode>)
          return "mode " + std::string(e.mode.word());
        return "other";
      },
      s.entry.value);
  if (s.subagent) out += " @" + *s.subagent;
  if (s.entry.id) out += " #" + *s.entry.id;
  return out;
}

Rows describe(const std::vector<FakeLink::Sent>& sent) {
  Rows out;
  for (const auto& s : sent) out.push_back(describe(s));
  return out;
}

Rows shown(const ConsoleScript& s) {
  Rows rows = s.terminal.screen();
  while (!rows.empty() && rows.back().empty()) rows.pop_back();
  return rows;
}

// The rows of a box `width` columns wide as the console shows them (no wide characters inside).
Rows boxed(std::string_view title, const Rows& rows, std::size_t width = 58) {
  auto columns = [](std::string_view s) { return display_width(StyledLine::single(s, kPlain)); };
  auto rule = [](std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += "─";
    return out;
  };
  Rows out;
  out.push_back(title.empty() ? "╭" + rule(width - 2) + "╮"
                              : "╭─ " + std::string(title) + " " +
                                    rule(width - 2 - columns(title) - 3) + "╮");
  for (const auto& row : rows) {
    out.push_back("│ " + row + std::string(width - 4 - columns(row), ' ') + " │");
  }
  out.push_back("╰" + rule(width - 2) + "╯");
  return out;
}

Rows join(std::initializer_list<Rows> parts) {
  Rows out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// An inline session screen with a link, on a scripted console.
struct InlineFixture {
  explicit InlineFixture(std::uint16_t columns = 60)
      : console(std::make_shared<ConsoleScript>(columns, 40)),
        screen(SessionScreen::with_inline(make_inline(console))) {
    screen.attach_remote(link);
  }
  std::shared_ptr<ConsoleScript> console;
  std::shared_ptr<FakeLink> link = std::make_shared<FakeLink>();
  SessionScreen screen;
};

// A full session screen whose "thread" is the test: it reads the channel itself.
struct FullFixture {
  FullFixture() {
    auto [tx, rx] = base::make_channel<ScreenUpdate>();
    updates = std::move(rx);
    screen.emplace(SessionScreen::with_full(std::move(tx), stop, base::Task()));
  }
  ScreenUpdate next() {
    auto u = updates.recv_for(std::chrono::seconds(20));
    EXPECT_TRUE(u.has_value());
    return u ? std::move(*u) : ScreenUpdate{ScreenUpdate::Shutdown{}};
  }
  std::shared_ptr<StopWatch> stop = std::make_shared<StopWatch>(0);
  ScreenReceiver updates;
  std::optional<SessionScreen> screen;
};

const std::vector<agent::PlanItem> kPlan = {{"s1", "read", agent::PlanStatus::Done},
                                            {"s2", "edit", agent::PlanStatus::Active},
                                            {"s3", "test", agent::PlanStatus::Pending}};

TEST(SessionScreenViews, VerboseOffHidesStepsButNotTheRest) {
  InlineFixture f;
  f.screen.show_step(std::nullopt, "Read", "a.txt", "");
  f.screen.show_result(std::nullopt, "ok", false);
  f.screen.mirror_answer(std::string("sub"), "interim");
  f.screen.show_checklist("goal", kPlan, {});
  f.screen.show_subagent_plan("sub", "g", kPlan, {}, 2);
  EXPECT_TRUE(f.link->sent().empty());
  EXPECT_EQ(shown(*f.console), Rows{});

  f.screen.show_diff(std::string("sub"), 3, {"old"}, {"new"});
  f.screen.show_answer("Done.");
  f.screen.note_plain("a note");
  f.screen.problem("disk full");
  EXPECT_EQ(describe(f.link->sent()),
            (Rows{"diff 3 @sub", "answer Done.", "note a note", "problem disk full"}));
  EXPECT_EQ(shown(*f.console), (Rows{"       3 - old", "       3 + new", "", "✓ Done.", "",
                                     "  a note", "✗ disk full"}));
}

TEST(SessionScreenViews, VerboseOnShowsAndMirrors) {
  InlineFixture f;
  f.screen.set_verbose(2);
  f.screen.show_step(std::string("sub"), "Read", "a.txt\nmore", "x");
  f.screen.show_result(std::nullopt, "first\r\nsecond", false);
  f.screen.show_result(std::nullopt, "\nok", true);
  f.screen.mirror_answer(std::nullopt, "interim");
  f.screen.set_verbose(2);
  EXPECT_FALSE(f.screen.verbose());
  EXPECT_EQ(describe(f.link->sent()),
            (Rows{"note Verbose: the plan and each step are shown. /verbose hides them.",
                  "step Read|a.txt\nmore|x @sub", "result first", "result  failed",
                  "answer interim", "note Plans and steps are hidden. /verbose shows them."}));
  EXPECT_EQ(shown(*f.console),
            (Rows{"  Verbose: the plan and each step are shown. /verbose", "    hides them.",
                  "● Read    a.txt  x", "  ✓ first", "    … 1 more line", "  ✗ ok",
                  "  Plans and steps are hidden. /verbose shows them."}));
}

TEST(SessionScreenViews, ChecklistShowsOnlyWhatChanged) {
  InlineFixture f;
  f.screen.set_verbose(1);
  f.screen.show_checklist("goal", {}, {});  // nothing at all for an empty list
  f.screen.show_checklist("Fix the build", kPlan, {});
  auto next = kPlan;
  next[2].status = agent::PlanStatus::Active;
  next[1].status = agent::PlanStatus::Pending;  // back to pending: not shown
  f.screen.show_checklist("Fix the build", next, kPlan);
  f.screen.show_subagent_plan("sub-1", "look around", kPlan, {}, 2);
  f.screen.show_subagent_plan("sub-1", "look around", next, kPlan, 2);
  f.screen.show_subagent_plan("sub-1", "look around", {}, {}, 1);
  const Rows want =
      join({{"  Verbose: the plan and each step are shown. /verbose", "    hides them."},
            boxed("Plan · 1/3", {"Fix the build", "✓ read", "● edit", "○ test"}),
            {"● test"},
            boxed("↳ Subagent: look around", {"✓ read", "● edit", "○ test"}),
            {"  ↳ ● test", "  ↳ Subagent done: look around"}});
  EXPECT_EQ(shown(*f.console), want);
  EXPECT_EQ(describe(f.link->sent()),
            (Rows{"note Verbose: the plan and each step are shown. /verbose hides them.",
                  "checklist Fix the build read=done edit=active test=pending",
                  "checklist Fix the build read=done edit=pending test=active",
                  "checklist look around read=done edit=active test=pending @sub-1",
                  "checklist look around read=done edit=pending test=active @sub-1",
                  "note ↳ Subagent done: look around", "note Subagent done. @sub-1"}));
}

TEST(SessionScreenViews, RemoteModeModelAndQueries) {
  auto console = std::make_shared<ConsoleScript>(60, 20);
  SessionScreen screen = SessionScreen::with_inline(make_inline(console));
  screen.set_remote(true);
  EXPECT_EQ(shown(*console), Rows{"  Remote control is not available in this session."});
  EXPECT_FALSE(screen.was_closed_remotely("t1"));
  EXPECT_EQ(screen.remote_id(), std::nullopt);

  auto link = std::make_shared<FakeLink>();
  screen.attach_remote(link);
  screen.set_remote(true);
  EXPECT_TRUE(link->on());
  EXPECT_EQ(screen.remote_id(), "sess-1");
  screen.set_remote(false);
  EXPECT_EQ(screen.remote_id(), std::nullopt);
  screen.set_model("m2");
  EXPECT_EQ(link->model(), "m2");
  screen.switch_mode(platform::SessionMode::Manual);
  link->add_closed_terminal("t1");
  link->add_closed_terminal("t1");
  EXPECT_TRUE(screen.was_closed_remotely("t1"));
  EXPECT_FALSE(screen.was_closed_remotely("t1"));
  link->set_pending_run("k", "run-9");
  EXPECT_EQ(screen.take_pending_run("K"), std::nullopt);
  EXPECT_EQ(screen.take_pending_run("k"), "run-9");
  EXPECT_EQ(screen.take_pending_run("k"), std::nullopt);
  link->set_mode_request(platform::SessionMode::Auto);
  EXPECT_EQ(screen.take_mode_request(), platform::SessionMode::Auto);
  EXPECT_EQ(screen.take_mode_request(), std::nullopt);
  EXPECT_EQ(
      describe(link->sent()),
      (Rows{"note Remote control is on: this session shows on the portal's Terminal page.",
            "note Remote control is off: this session stays in this terminal. /remote on "
            "brings it back.",
            "note model: m2", "note Mode: Manual — ZORVI asks before every change and command",
            "mode manual"}));
}

TEST(SessionScreenViews, HelpAndEntriesOfTheAttachView) {
  InlineFixture f;
  f.screen.show_help({{"/agents", "your agents"}, {"/model", "choose"}, {"/verbose", "steps"}},
                     EnteredFrom::Page);
  f.screen.show_entry(RemoteEntry{RemoteEntry::Request{"hi"}});
  f.screen.show_entry(RemoteEntry{RemoteEntry::Checklist{
      "g", {{"a", "done"}, {"b", "active"}, {"c", "failed"}, {"d", "odd"}}}});
  f.screen.show_entry(RemoteEntry{RemoteEntry::Mode{platform::SessionMode::Plan}});
  f.screen.show_entry(RemoteEntry{RemoteEntry::Ask{"call-1", "q", "l", "a"}});
  f.screen.show_entry(RemoteEntry{RemoteEntry::Busy{true}});
  f.screen.show_entry(RemoteEntry{RemoteEntry::Problem{"bad"}});
  f.screen.show_entry(RemoteEntry{RemoteEntry::Step{"Read", "a.txt", ""}});
  f.screen.show_entry(RemoteEntry{RemoteEntry::Result{"ok", false}});
  f.screen.show_entry(RemoteEntry{RemoteEntry::Diff{4, {"x"}, {}}});
  f.screen.show_entry(RemoteEntry{RemoteEntry::Answer{"yes"}});
  f.screen.show_entry(RemoteEntry{RemoteEntry::Note{"n"}});
  f.screen.show_entry(RemoteEntry{RemoteEntry::Answered{"call-1", true}});
  f.screen.show_entry(RemoteEntry{RemoteEntry::Sharing{true}});
  const Rows want =
      join({{"  Describe what you want changed or explained. ZORVI reads", "    freely,",
             "  and asks before editing files or running commands.", "  /agents   your agents",
             "  /model    choose", "  /verbose  steps", "", "YOU  hi"},
            boxed("Plan", {"g", "✓ a", "● b", "✗ c", "○ d"}),
            {"  Mode: plan", "✗ bad", "● Read    a.txt", "  ✓ ok", "       4 - x", "", "✓ yes", "",
             "  n"}});
  EXPECT_EQ(shown(*f.console), want);
  // /help's notes and rows are mirrored; the attach view mirrors nothing.
  EXPECT_EQ(f.link->sent().size(), 5u);
}

// /help's table in two columns, the names' as wide as the longest name plus two spaces, whatever
// the names: on the inline screen, on the full screen and on the Terminal page, with or without a
// screen of its own. The rows reach the page only when /help came from there, to be answered
// there; one typed in the terminal mirrors the notes around them alone, as every note is.
TEST(SessionScreenViews, HelpTableHasTwoColumnsOnEveryPath) {
  struct Case {
    std::string name;
    std::vector<SlashCommand> table;
    Rows rows;  // as each path reads them, after the two notes
  };
  const Case cases[] = {
      {"a name of 8 characters, the longest",
       {{"/run", "carry out"}, {"/verbose", "show or hide"}, {"/exit", "leave"}},
       {"/run      carry out", "/verbose  show or hide", "/exit     leave"}},
      {"short names only",
       {{"/run", "carry out"}, {"/exit", "leave"}},
       {"/run   carry out", "/exit  leave"}},
      {"a name longer than 8 characters",
       {{"/x", "one"}, {"/verbosely", "two"}},
       {"/x          one", "/verbosely  two"}},
      {"wide characters count as their columns",
       {{"/帮助", "wide"}, {"/ab", "narrow"}},
       {"/帮助  wide", "/ab    narrow"}},
  };
  const Rows notes = {"Describe what you want changed or explained. ZORVI reads freely,",
                      "and asks before editing files or running commands."};
  const std::string full_screen_note =
      "note PgUp/PgDn scroll the conversation; Ctrl-C stops ZORVI while it works.";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rows indented;
    Rows mirrored_notes;
    Rows mirrored_rows;
    for (const std::string& n : notes) mirrored_notes.push_back("note " + n);
    for (const std::string& row : c.rows) {
      indented.push_back("  " + row);
      mirrored_rows.push_back("note " + row);
    }
    for (const EnteredFrom asked : {EnteredFrom::Terminal, EnteredFrom::Page}) {
      SCOPED_TRACE(asked == EnteredFrom::Page ? "asked on the page" : "typed in the terminal");
      const Rows mirrored =
          asked == EnteredFrom::Page ? join({mirrored_notes, mirrored_rows}) : mirrored_notes;
      {
        SCOPED_TRACE("inline screen");
        InlineFixture f(100);
        f.screen.show_help(c.table, asked);
        EXPECT_EQ(shown(*f.console), join({{"  " + notes[0], "  " + notes[1]}, indented}));
        EXPECT_EQ(describe(f.link->sent()), mirrored);
      }
      {
        SCOPED_TRACE("full screen");
        FullFixture f;
        auto link = std::make_shared<FakeLink>();
        f.screen->attach_remote(link);
        EXPECT_TRUE(std::holds_alternative<ScreenUpdate::Remote>(f.next().value));
        f.screen->show_help(c.table, asked);
        for (std::size_t i = 0; i < notes.size(); ++i) (void)f.next();
        Rows lines;
        for (std::size_t i = 0; i < c.table.size(); ++i) {
          ScreenUpdate update = f.next();
          const auto* line = std::get_if<ScreenUpdate::Line>(&update.value);
          ASSERT_NE(line, nullptr);
          lines.push_back(std::get<TranscriptItem::Line>(line->item.value).line.text());
        }
        EXPECT_EQ(lines, indented);
        EXPECT_EQ(describe(link->sent()), join({mirrored, {full_screen_note}}));
      }
    }
    {
      SCOPED_TRACE("without a screen: the Terminal page only, where every line comes from");
      SessionScreen placed = SessionScreen::without_screen();
      auto link = std::make_shared<FakeLink>();
      placed.attach_remote(link);
      placed.show_help(c.table, EnteredFrom::Page);
      EXPECT_EQ(describe(link->sent()), join({mirrored_notes, mirrored_rows}));
    }
  }
}

TEST(SessionScreenViews, InlineHeaderIsABox) {
  InlineFixture f;
  f.screen.show_header("proj", "m1", "manual", GitState{"main", 2});
  EXPECT_EQ(shown(*f.console),
            join({{""},
                  boxed("ZORVI · your coding agent",
                        {"proj  ·  model m1", "manual  ·  branch main  2 files changed"})}));
}

TEST(SessionScreenViews, FullScreenGetsMessages) {
  FullFixture f;
  f.screen->show_header("proj", "m1", "", std::nullopt);
  f.screen->set_mode(platform::SessionMode::Auto);
  f.screen->set_budget(std::string("12 of 50"));
  f.screen->show_help({}, EnteredFrom::Terminal);
  EXPECT_TRUE(std::holds_alternative<ScreenUpdate::Header>(f.next().value));
  EXPECT_EQ(std::get<ScreenUpdate::Mode>(f.next().value).mode, 2);
  EXPECT_EQ(std::get<ScreenUpdate::Budget>(f.next().value).text, "12 of 50");
  for (int i = 0; i < 2; ++i)
    EXPECT_TRUE(std::holds_alternative<ScreenUpdate::Line>(f.next().value));
  auto hint = std::get<ScreenUpdate::Line>(f.next().value);
  EXPECT_EQ(std::get<TranscriptItem::Hanging>(hint.item.value).line.text(),
            "  PgUp/PgDn scroll the conversation; Ctrl-C stops ZORVI while it works.");
}

TEST(SessionScreenHandle, BusyGuardsOnTheFullScreen) {
  FullFixture f;
  {
    BusyGuard a = f.screen->show_busy();
    BusyGuard b = f.screen->show_busy();
    EXPECT_TRUE(std::get<ScreenUpdate::Busy>(f.next().value).busy);
    EXPECT_TRUE(std::get<ScreenUpdate::Busy>(f.next().value).busy);
  }
  EXPECT_FALSE(std::get<ScreenUpdate::Busy>(f.next().value).busy);
  EXPECT_FALSE(std::get<ScreenUpdate::Busy>(f.next().value).busy);
}

TEST(SessionScreenHandle, DroppingTheFullScreenShutsItsThreadDown) {
  FullFixture f;
  f.screen = SessionScreen::without_screen();  // replacing the handle drops the full screen
  EXPECT_TRUE(std::holds_alternative<ScreenUpdate::Shutdown>(f.next().value));
}

TEST(SessionScreenHandle, StopComesFromTheScreenOrTheLink) {
  FullFixture f;
  f.stop->set(1);  // a Ctrl-C before the Enter the turn counts from
  StopSignal signal = f.screen->turn_stop(CtrlCMark{.pressed = 1});
  EXPECT_FALSE(signal.wait_for(std::chrono::milliseconds(20)));
  f.stop->set(2);
  signal.wait();
  EXPECT_TRUE(signal.requested());

  auto link = std::make_shared<FakeLink>();
  f.screen->attach_remote(link);
  StopSignal from_link = f.screen->turn_stop(CtrlCMark{.pressed = 2});
  link->stop();
  from_link.wait();

  // The inline screen is stopped only from the Terminal page; a closed signal never fires.
  InlineFixture g;
  StopSignal inline_signal = g.screen.turn_stop(CtrlCMark{});
  g.link->stop();
  inline_signal.wait();
  EXPECT_FALSE(closed_stop_signal().wait_for(std::chrono::milliseconds(5)));
}

// The wait that follows a stop counts from the Ctrl-C that stop took, not from when it is made:
// of two Ctrl-C read together, the first stops the turn and the second the wait after it. The
// Terminal page's stop takes no Ctrl-C, and one counted meanwhile is the next wait's.
TEST(SessionScreenHandle, TheWaitAfterAStopCountsPastTheCtrlCItTook) {
  constexpr auto kLimit = std::chrono::seconds(30);
  FullFixture f;
  StopSignal turn = f.screen->turn_stop(CtrlCMark{});
  const auto ctrl_c = [&f] { f.stop->modify([](std::uint64_t& n) { ++n; }); };
  ctrl_c();
  ctrl_c();
  ASSERT_TRUE(turn.wait_for(kLimit));
  EXPECT_EQ(turn.after(), CtrlCMark{.pressed = 1});
  StopSignal next = f.screen->interrupt_stop(turn.after());
  EXPECT_TRUE(next.requested());
  EXPECT_TRUE(next.wait_for(kLimit));
  EXPECT_EQ(next.after(), CtrlCMark{.pressed = 2});
  EXPECT_FALSE(f.screen->interrupt_stop(next.after()).requested());

  auto link = std::make_shared<FakeLink>();
  f.screen->attach_remote(link);
  StopSignal paged = f.screen->turn_stop(next.after());
  link->stop();
  ASSERT_TRUE(paged.wait_for(kLimit));
  ctrl_c();
  EXPECT_EQ(paged.after(), CtrlCMark{.pressed = 2});
  EXPECT_TRUE(f.screen->interrupt_stop(paged.after()).requested());

  // The inline screen's Ctrl-C at a turn's question is counted with its interrupts.
  InlineFixture g;
  StopSignal asked = g.screen.interrupt_stop(CtrlCMark{});
  g.screen.inline_screen()->stop_watch()->modify([](std::uint64_t& n) { ++n; });
  ASSERT_TRUE(asked.wait_for(kLimit));
  EXPECT_EQ(asked.after(), CtrlCMark{.pressed = 1});
  EXPECT_FALSE(g.screen.interrupt_stop(asked.after()).requested());
}

// On the inline screen every Ctrl-C out of raw mode is a SIGINT, counted by the screen's one
// watch. Stops come and go around a request in every order; a SIGINT at each point where one gives
// way to another, or where the console leaves raw mode, reaches the stops alive then and never
// ends the program. Run in a child, so that one which does end it fails this test alone.
TEST(SessionScreenHandle, InlineStopsComingAndGoingNeverLeaveASigintUnwatched) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(run_then_exit([] {
                constexpr auto kLimit = std::chrono::seconds(30);
                auto console = std::make_shared<ConsoleScript>(60, 40);
                console->watches_interrupts = true;
                console->on_leave = [](int) { ::raise(SIGINT); };
                SessionScreen screen = SessionScreen::with_inline(make_inline(console));
                std::shared_ptr<InlineScreen> shown = screen.inline_screen();

                // Enter leaves raw mode, and a Ctrl-C comes at once: the request's since its Enter.
                console->terminal.type("fix it\r");
                std::atomic<bool> never{false};
                const std::optional<EnteredLine> entered = screen.next_request(std::nullopt);
                ASSERT_TRUE(entered);
                EXPECT_EQ(entered->text, "fix it");
                auto request = std::make_optional(screen.interrupt_stop(entered->mark));
                EXPECT_TRUE(request->requested());
                EXPECT_TRUE(request->wait_for(kLimit));
                auto spent = std::make_optional(screen.interrupt_stop(request->after()));
                EXPECT_FALSE(spent->requested());

                // The turn's stop is made while the request's lives; each goes in turn, a SIGINT
                // after every step, then none lives at all.
                auto turn = std::make_optional(screen.turn_stop(request->after()));
                ::raise(SIGINT);
                EXPECT_TRUE(turn->wait_for(kLimit));
                EXPECT_TRUE(spent->wait_for(kLimit));
                request.reset();
                ::raise(SIGINT);
                turn.reset();
                ::raise(SIGINT);
                spent.reset();
                ::raise(SIGINT);

                // A turn's question leaves raw mode as it is answered: its stop sees the SIGINT
                // there.
                StopSignal asked = screen.turn_stop(screen.withdraw_prompt());
                EXPECT_FALSE(asked.requested());
                InlineChoice choice{StyledLine::single("Allow?", kStrong), {}, {"Yes", "No"}};
                choice.of_turn = true;
                EXPECT_EQ(
                    answer_typed(*console, "1", [&] { return shown->choose(choice, 0, never); }),
                    std::optional<std::size_t>(0));
                EXPECT_TRUE(asked.wait_for(kLimit));
              }),
              ::testing::ExitedWithCode(0), "");
}

// A Ctrl-C belongs to the request whose start came before it: a typed request starts at its
// Enter, however soon after it the Ctrl-C came (here: read together with it), and a request from
// the Terminal page where it is taken, so that a Ctrl-C before it never stops it. The same on both
// screens; the inline one runs in a child, as it raises SIGINT.
constexpr auto kStopLimit = std::chrono::seconds(30);

TEST(RequestStops, FullScreenStartsEachWhereItsRequestStarts) {
  FullFixture f;
  auto link = std::make_shared<FakeLink>();
  f.screen->attach_remote(link);
  (void)f.next();  // the remote mark
  std::optional<EnteredLine> got;
  std::thread session([&] { got = f.screen->next_request(std::nullopt); });
  auto ask = std::get<ScreenUpdate::Ask>(f.next().value);
  // The screen thread read the Enter at count 0 and the Ctrl-C after it before the session made
  // any stop.
  std::get<ScreenPrompt::ReadLine>(ask.prompt.value).reply.send(EnteredLine{"fix it", {0}});
  f.stop->modify([](std::uint64_t& n) { ++n; });
  session.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->text, "fix it");
  EXPECT_TRUE(f.screen->interrupt_stop(got->mark).requested());
  // Made for work that goes on: the screen reads on past the line.
  EXPECT_TRUE(std::holds_alternative<ScreenUpdate::ReadOn>(f.next().value));

  std::thread page([&] { got = f.screen->next_request(std::nullopt); });
  auto open = f.next();  // the prompt, withdrawn once the page's request comes
  f.stop->modify([](std::uint64_t& n) { ++n; });
  link->deliver(PageMessage{"from the page"});
  // The screen takes the prompt down after the Ctrl-C it read there, and says where.
  auto withdraw = std::get<ScreenUpdate::Withdraw>(f.next().value);
  ASSERT_TRUE(withdraw.mark);
  (void)withdraw.mark->send(CtrlCMark{.pressed = f.stop->version()});
  page.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->text, "from the page");
  StopSignal stop = f.screen->interrupt_stop(got->mark);
  EXPECT_FALSE(stop.requested());
  f.stop->modify([](std::uint64_t& n) { ++n; });
  EXPECT_TRUE(stop.wait_for(kStopLimit));
}

// A console whose keys can be held back from the screen thread: typed, but not yet read, as when
// the thread is busy drawing when they come.
class KeysHeldBack final : public os::Terminal {
 public:
  KeysHeldBack() : inner(80, 24, char_width) {}
  std::expected<os::TerminalSize, std::error_code> size() override { return inner.size(); }
  std::expected<void, std::error_code> write(std::string_view b) override { return inner.write(b); }
  std::expected<std::optional<os::TerminalEvent>, std::error_code> poll_event(
      std::chrono::milliseconds timeout) override {
    {
      std::lock_guard lock(mutex_);
      if (holding_) {
        ++held_polls_;
        changed_.notify_all();
        return std::nullopt;
      }
    }
    return inner.poll_event(timeout);
  }
  std::vector<os::TerminalEvent> take_typed_ahead(os::TypedCtrlC ctrl_c) override {
    return inner.take_typed_ahead(ctrl_c);
  }
  std::size_t take_typed_ahead_ctrl_c() override { return inner.take_typed_ahead_ctrl_c(); }

  // From the thread's next poll on, no key is read; returns once that poll has come.
  void hold() {
    std::unique_lock lock(mutex_);
    holding_ = true;
    const int seen = held_polls_;
    changed_.wait(lock, [&] { return held_polls_ > seen; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    holding_ = false;
  }

  testkit::FakeTerminal inner;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool holding_ = false;
  int held_polls_ = 0;
};

// The full screen's own thread: a Ctrl-C pressed at the request prompt is the prompt's, also when
// the thread has not read it yet as the Terminal page's request takes the prompt down. It never
// stops that request; one pressed after it does.
TEST(RequestStops, FullScreenPageRequestStartsWhereThePromptWentDown) {
  KeysHeldBack keys;
  auto [sender, receiver] = base::make_channel<ScreenUpdate>();
  ScreenState state;
  std::shared_ptr<StopWatch> stop = state.stop;
  std::shared_ptr<CtrlCOwner> ctrl_c = state.ctrl_c;
  ScreenThreadOptions options;
  options.poll = std::chrono::milliseconds(5);
  options.terminal_taken = [] { return true; };
  options.restore_terminal = [] {};
  base::Task thread("screen", [&keys, options, state = std::move(state),
                               receiver = std::move(receiver)]() mutable {
    screen_thread_main(std::move(state), std::move(receiver), keys, options);
  });
  SessionScreen screen =
      SessionScreen::with_full(std::move(sender), stop, std::move(thread), std::move(ctrl_c));
  auto link = std::make_shared<FakeLink>();
  screen.attach_remote(link);

  std::optional<EnteredLine> got;
  std::thread page([&] { got = screen.next_request(std::nullopt); });
  link->wait_for_waiter();
  const auto prompt_shown = [&] {
    for (const std::string& row : keys.inner.screen()) {
      if (row.find(texts::kPlaceholderRequest) != std::string::npos) return true;
    }
    return false;
  };
  const auto deadline = std::chrono::steady_clock::now() + kStopLimit;
  while (!prompt_shown() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(prompt_shown());
  keys.hold();
  keys.inner.type("\x03");  // at the prompt, not read yet
  link->deliver(PageMessage{"from the page"});
  page.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->text, "from the page");
  keys.release();
  const std::size_t polls = keys.inner.polls();
  ASSERT_TRUE(keys.inner.wait_polls(polls + 2));
  StopSignal request = screen.interrupt_stop(got->mark);
  EXPECT_FALSE(request.requested()) << "a Ctrl-C at the prompt stopped the page's request";
  keys.inner.type("\x03");
  EXPECT_TRUE(request.wait_for(kStopLimit));
}

TEST(RequestStops, InlineScreenStartsEachWhereItsRequestStarts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(run_then_exit([] {
                auto console = std::make_shared<ConsoleScript>(60, 40);
                console->watches_interrupts = true;
                SessionScreen screen = SessionScreen::with_inline(make_inline(console));
                auto link = std::make_shared<FakeLink>();
                screen.attach_remote(link);
                console->terminal.type("fix it\r\x03");
                std::optional<EnteredLine> got = screen.next_request(std::nullopt);
                ASSERT_TRUE(got);
                EXPECT_EQ(got->text, "fix it");
                EXPECT_TRUE(screen.interrupt_stop(got->mark).requested());

                ::raise(SIGINT);  // a Ctrl-C at the prompt, out of raw mode, before the page's
                std::thread page([&] { got = screen.next_request(std::nullopt); });
                link->wait_for_waiter();
                link->deliver(PageMessage{"from the page"});
                page.join();
                ASSERT_TRUE(got);
                EXPECT_EQ(got->text, "from the page");
                StopSignal stop = screen.interrupt_stop(got->mark);
                EXPECT_FALSE(stop.requested());
                ::raise(SIGINT);
                EXPECT_TRUE(stop.wait_for(kStopLimit));
              }),
              ::testing::ExitedWithCode(0), "");
}

TEST(SessionScreenHandle, Printers) {
  SessionScreen none = SessionScreen::without_screen();
  none.printer().print_line("nowhere");  // discarded, without a screen to print on

  InlineFixture f;
  f.screen.printer().print_line("from a task\x1b[2J");
  EXPECT_EQ(shown(*f.console), Rows{"from a task [2J"});

  FullFixture full;
  full.screen->printer().print_line("to the thread");
  auto line = std::get<ScreenUpdate::Line>(full.next().value);
  EXPECT_EQ(std::get<TranscriptItem::Hanging>(line.item.value).line.text(), "to the thread");
}

// The words of `rows` in order, however the rows break them.
Rows words_of(const Rows& rows) {
  Rows words;
  for (const std::string& row : rows) {
    std::size_t i = 0;
    while (i < row.size()) {
      const std::size_t end = std::min(row.find(' ', i), row.size());
      if (end > i) words.push_back(row.substr(i, end - i));
      i = end + 1;
    }
  }
  return words;
}

// The text rows of the full screen's transcript for `item` on a console `columns` wide.
Rows transcript_rows(const TranscriptItem& item, std::uint16_t columns) {
  ScreenState state;
  state.transcript.push(item);
  const Canvas c = layout_frame(state, columns, 30, std::chrono::steady_clock::now(), 0);
  const std::size_t left = columns >= 110 ? 36 + 2 : 2;
  Rows rows;
  for (std::size_t y = 4; y < 4 + state.view_height; ++y) {
    std::string row;
    for (std::size_t x = left; x < left + state.transcript.width; ++x) {
      if (c.at(x, y).ch != 0) base::text::append_utf8(row, c.at(x, y).ch);
    }
    rows.push_back(row);
  }
  return rows;
}

// A note wider than the screen (the remote notice, whose hint is at its end) reaches the person
// word for word: wrapped at its words, nothing cut, on both screens.
TEST(SessionScreenHandle, APrintedNoteWiderThanTheScreenWrapsAtItsWords) {
  const std::string note(remote::kRemoteOn);
  const Rows want = words_of({note});
  for (const std::uint16_t columns : {40, 60, 100, 120}) {
    InlineFixture f(columns);
    f.screen.printer().print_line(note);
    EXPECT_EQ(words_of(shown(*f.console)), want) << "inline at " << columns;

    FullFixture full;
    full.screen->printer().print_line(note);
    const auto line = std::get<ScreenUpdate::Line>(full.next().value);
    EXPECT_EQ(words_of(transcript_rows(line.item, columns)), want) << "full screen at " << columns;
  }
}

TEST(SessionScreenHandle, PlacedSessionShowsNothingLocally) {
  SessionScreen screen = SessionScreen::without_screen();
  auto link = std::make_shared<FakeLink>();
  screen.attach_remote(link);
  screen.note_plain("n");
  screen.set_mode(platform::SessionMode::Plan);
  EXPECT_EQ(describe(link->sent()), (Rows{"note n", "mode plan"}));
  { BusyGuard guard = screen.show_busy(); }
}

TEST(RequestPrompt, TakesAQueuedMessageAtOnce) {
  InlineFixture f;
  f.link->queue_message("from the page");
  EXPECT_EQ(text_of(f.screen.next_request(std::nullopt)), "from the page");
  EXPECT_EQ(describe(f.link->sent()), (Rows{"busy false", "request from the page", "busy true"}));
  EXPECT_EQ(shown(*f.console), (Rows{"", "YOU  from the page"}));
  EXPECT_EQ(f.console->raw_taken.load(), 0);
}

TEST(RequestPrompt, InlineTypedRequest) {
  InlineFixture f(100);
  f.console->terminal.type("hello\r");
  RunningTask task{"Nightly", 50, std::nullopt};
  EXPECT_EQ(text_of(f.screen.next_request(task)), "hello");
  EXPECT_EQ(describe(f.link->sent()), (Rows{"busy false", "request hello", "busy true"}));
  EXPECT_EQ(
      shown(*f.console),
      (Rows{"  /help  ·  /agents  ·  /model  ·  /clear  ·  /exit  ·  ● Nightly 50%", "› hello"}));
  // Ctrl-D leaves without mirroring a request.
  f.console->terminal.type("\x04");
  EXPECT_EQ(text_of(f.screen.next_request(std::nullopt)), std::nullopt);
  EXPECT_EQ(f.link->sent().size(), 4u);
}

TEST(RequestPrompt, InlineReadGivesWayToTheTerminalPage) {
  InlineFixture f;
  f.console->terminal.type("half typed");
  std::optional<std::string> got;
  std::thread session([&] { got = text_of(f.screen.next_request(std::nullopt)); });
  f.link->wait_for_waiter();
  ASSERT_TRUE(f.console->terminal.wait_polls(f.console->terminal.polls() + 2));
  f.link->deliver(PageMessage{"typed on the page"});
  session.join();
  EXPECT_EQ(got, "typed on the page");
  EXPECT_EQ(f.console->raw_open.load(), 0);
  Rows rows = shown(*f.console);
  ASSERT_GE(rows.size(), 2u);
  EXPECT_EQ(rows[rows.size() - 1], "YOU  typed on the page");
  EXPECT_EQ(describe(f.link->sent()).back(), "busy true");
}

TEST(RequestPrompt, TerminalPageEndsTheSession) {
  // A placed session waits on the link alone.
  SessionScreen placed = SessionScreen::without_screen();
  auto link = std::make_shared<FakeLink>();
  placed.attach_remote(link);
  link->deliver(std::nullopt);
  EXPECT_EQ(text_of(placed.next_request(std::nullopt)), std::nullopt);
  EXPECT_EQ(describe(link->sent()),
            (Rows{"busy false", "note Closed from the Terminal page: this session ends here."}));
}

TEST(RequestPrompt, FullScreenPromptAndItsWithdrawal) {
  FullFixture f;
  auto link = std::make_shared<FakeLink>();
  f.screen->attach_remote(link);
  EXPECT_TRUE(std::holds_alternative<ScreenUpdate::Remote>(f.next().value));

  std::optional<std::string> got;
  std::thread session([&] { got = text_of(f.screen->next_request(std::nullopt)); });
  auto ask = std::get<ScreenUpdate::Ask>(f.next().value);
  auto& read = std::get<ScreenPrompt::ReadLine>(ask.prompt.value);
  read.reply.send(EnteredLine{"typed here"});
  session.join();
  EXPECT_EQ(got, "typed here");

  // The Terminal page wins: the prompt is withdrawn and the "YOU" lines are shown.
  std::thread again([&] { got = text_of(f.screen->next_request(std::nullopt)); });
  auto second = std::get<ScreenUpdate::Ask>(f.next().value);
  link->deliver(PageMessage{"from the page"});
  EXPECT_TRUE(std::holds_alternative<ScreenUpdate::Withdraw>(f.next().value));
  again.join();
  EXPECT_EQ(got, "from the page");
  for (int i = 0; i < 2; ++i) {  // the "YOU" lines: a blank and the request
    EXPECT_TRUE(std::holds_alternative<ScreenUpdate::Line>(f.next().value));
  }

  // Ctrl-D (or the screen gone): none, without the note and without Request.
  std::thread leave([&] { got = text_of(f.screen->next_request(std::nullopt)); });
  auto third = std::get<ScreenUpdate::Ask>(f.next().value);
  std::move(third.prompt).cancel();
  leave.join();
  EXPECT_EQ(got, std::nullopt);
  EXPECT_EQ(describe(link->sent()),
            (Rows{"busy false", "request typed here", "busy true", "busy false",
                  "request from the page", "busy true", "busy false"}));
}

TEST(RequestPrompt, WithRemoteLink) {
  SessionScreen screen = SessionScreen::without_screen();
  // Without a link only the other side can end it.
  EXPECT_EQ(with_remote_link(screen, std::string("call-1"), [] {}), std::nullopt);
  auto link = std::make_shared<FakeLink>();
  screen.attach_remote(link);
  link->decide("call-1", true);
  EXPECT_EQ(with_remote_link(screen, std::string("call-1"), [] { base::Notify().wait(); }), true);
  link->decide("call-2", false);
  EXPECT_EQ(with_remote_link(screen, std::string("call-2"), [] { base::Notify().wait(); }), false);
  // Without a call id the decision cannot end it.
  EXPECT_EQ(with_remote_link(screen, std::nullopt, [] {}), std::nullopt);
}

// A full session screen over its own screen thread, on a fake console, with a link. The session's
// updates reach the thread through the test, which can hold back the prompt's taking down for a
// message, as when the thread is still reading keys at that moment.
struct ThreadedFull {
  ThreadedFull() {
    auto [sender, from_session] = base::make_channel<ScreenUpdate>();
    auto [to_screen, receiver] = base::make_channel<ScreenUpdate>();
    relay = base::Task("relay", [this, from_session = std::move(from_session),
                                 to_screen = std::move(to_screen)]() mutable {
      while (std::optional<ScreenUpdate> update = from_session.recv()) {
        const auto* withdraw = std::get_if<ScreenUpdate::Withdraw>(&update->value);
        if (withdraw != nullptr && withdraw->mark) {
          std::unique_lock lock(mutex);
          withdraw_held = hold_withdraw;
          changed.notify_all();
          changed.wait(lock, [&] { return !hold_withdraw; });
        }
        to_screen.send(std::move(*update));
      }
    });
    ScreenState state;
    stop = state.stop;
    std::shared_ptr<CtrlCOwner> ctrl_c = state.ctrl_c;
    ScreenThreadOptions options;
    options.poll = std::chrono::milliseconds(5);
    options.terminal_taken = [] { return true; };
    options.restore_terminal = [] {};
    base::Task thread("screen", [this, options, state = std::move(state),
                                 receiver = std::move(receiver)]() mutable {
      screen_thread_main(std::move(state), std::move(receiver), terminal, options);
    });
    screen.emplace(
        SessionScreen::with_full(std::move(sender), stop, std::move(thread), std::move(ctrl_c)));
    screen->attach_remote(link);
  }
  ~ThreadedFull() {
    release_withdraw();
    screen.reset();
  }
  bool shows(std::string_view text) const {
    for (const std::string& row : terminal.screen()) {
      if (row.find(text) != std::string::npos) return true;
    }
    return false;
  }
  // Waits for `done` to hold.
  static bool comes(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + kStopLimit;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return done();
  }
  // Waits for the request prompt to show.
  bool prompt_open() const {
    return comes([this] { return shows(texts::kPlaceholderRequest); });
  }
  // From now on the prompt's taking down for a message waits at the test until released.
  void hold_withdraws() {
    std::lock_guard lock(mutex);
    hold_withdraw = true;
  }
  // Waits until such a taking down is held.
  bool withdraw_waits() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, kStopLimit, [&] { return withdraw_held; });
  }
  void release_withdraw() {
    std::lock_guard lock(mutex);
    hold_withdraw = false;
    changed.notify_all();
  }

  testkit::FakeTerminal terminal{80, 24, char_width};
  std::shared_ptr<FakeLink> link = std::make_shared<FakeLink>();
  std::shared_ptr<StopWatch> stop;
  std::mutex mutex;
  std::condition_variable changed;
  bool hold_withdraw = false;
  bool withdraw_held = false;
  base::Task relay;  // ends after the screen: the screen's Shutdown passes through it
  std::optional<SessionScreen> screen;
};

// The person's line and the Terminal page's message at the same moment (the message taken, the
// line entered before it was handed over): both are requests. The line, on the screen already,
// is this one; the message, with its id, is taken first by the next wait, and shown then. Should
// that wait have read the link again it would have ended the session (the page's close queued
// behind).
TEST(RequestPrompt, ALineAndAMessageAtOnceAreBothRequests) {
  const Rows sent_for_both = {"busy false", "request typed here",         "busy true",
                              "busy false", "request from the page #m-1", "busy true #m-1"};
  {
    SCOPED_TRACE("full screen");
    ThreadedFull f;
    f.link->hold_taken();
    std::optional<EnteredLine> got;
    std::thread session([&] { got = f.screen->next_request(std::nullopt); });
    f.link->wait_for_waiter();
    ASSERT_TRUE(f.prompt_open());
    f.link->deliver(PageMessage{"from the page", "m-1"});
    f.link->wait_holding();
    f.terminal.type("typed here\r");
    session.join();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->text, "typed here");
    EXPECT_EQ(got->message_id, std::nullopt);
    EXPECT_EQ(got->from, EnteredFrom::Terminal);
    f.link->deliver(std::nullopt);
    got = f.screen->next_request(std::nullopt);
    ASSERT_TRUE(got) << "the message was lost";
    EXPECT_EQ(got->text, "from the page");
    EXPECT_EQ(got->message_id, "m-1");
    EXPECT_EQ(got->from, EnteredFrom::Page);
    EXPECT_EQ(describe(f.link->sent()), sent_for_both);
  }
  {
    SCOPED_TRACE("inline screen");
    InlineFixture f;
    f.link->hold_taken();
    std::optional<EnteredLine> got;
    std::thread session([&] { got = f.screen.next_request(std::nullopt); });
    f.link->wait_for_waiter();
    f.link->deliver(PageMessage{"from the page", "m-1"});
    f.link->wait_holding();
    f.console->terminal.type("typed here\r");
    session.join();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->text, "typed here");
    EXPECT_EQ(got->message_id, std::nullopt);
    EXPECT_EQ(got->from, EnteredFrom::Terminal);
    f.link->deliver(std::nullopt);
    got = f.screen.next_request(std::nullopt);
    ASSERT_TRUE(got) << "the message was lost";
    EXPECT_EQ(got->text, "from the page");
    EXPECT_EQ(got->message_id, "m-1");
    EXPECT_EQ(got->from, EnteredFrom::Page);
    EXPECT_EQ(describe(f.link->sent()), sent_for_both);
    const Rows rows = shown(*f.console);
    ASSERT_GE(rows.size(), 3u);
    EXPECT_EQ(Rows(rows.end() - 3, rows.end()), (Rows{"› typed here", "", "YOU  from the page"}));
  }
}

// Types "mine" at the open request prompt, and its Enter, which the screen reads once what the link
// gave has won the wait and before the prompt goes down for it. What the wait answered.
std::optional<EnteredLine> enter_as_the_link_answers(ThreadedFull& f,
                                                     std::optional<PageMessage> given) {
  std::optional<EnteredLine> got;
  base::Task waiting("request", [&] { got = f.screen->next_request(std::nullopt); });
  f.link->wait_for_waiter();
  EXPECT_TRUE(f.prompt_open());
  f.terminal.type("mine");
  EXPECT_TRUE(f.comes([&] { return f.shows("› mine"); }));
  f.hold_withdraws();
  f.link->deliver(std::move(given));
  EXPECT_TRUE(f.withdraw_waits());  // the wait has ended with what the link gave
  f.terminal.type("\r");
  EXPECT_TRUE(f.comes([&] { return !f.shows("› mine"); }));  // taken at the prompt, still open
  f.release_withdraw();
  waiting.join();
  return got;
}

// The person's line is a request too: shown as sent at once and the next request, before a message
// that comes later. Entered last, it takes the first Ctrl-C after it, while the message's request
// runs or at a question of it: that Ctrl-C drops the line at once ("Stopped.", and it never runs),
// stops nothing else and shows no "Stopping…"; the next Ctrl-C stops the message's request.
TEST(RequestPrompt, ALineEnteredAsAMessageTakesThePromptIsTheNextRequestUnlessACtrlCDropsIt) {
  const std::string stopped(texts::kStoppedRequest);
  for (const bool at_question : {false, true}) {
    for (const int ctrl_c : {0, 1, 2}) {
      SCOPED_TRACE(std::string(at_question ? "at a question, " : "while it works, ") +
                   std::to_string(ctrl_c) + " Ctrl-C");
      ThreadedFull f;
      std::optional<EnteredLine> got =
          enter_as_the_link_answers(f, PageMessage{"from the page", "m-1"});
      ASSERT_TRUE(got);
      EXPECT_EQ(got->text, "from the page");
      EXPECT_EQ(got->message_id, "m-1");
      ASSERT_TRUE(f.comes([&] { return f.shows("YOU  from the page"); }));
      EXPECT_TRUE(f.shows("YOU  mine")) << "the line is not shown as sent";
      {
        // The message's request runs, with the stop a turn makes from its mark.
        StopSignal work = f.screen->turn_stop(got->mark);
        BusyGuard busy;
        base::OneShotReceiver<std::optional<std::size_t>> answer;
        if (at_question) {
          auto [reply, receiver] = base::make_oneshot<std::optional<std::size_t>>();
          answer = std::move(receiver);
          ScreenPrompt::Choice choice{PickerState::start(2, 0),
                                      StyledLine::single("Allow this edit?", kStrong),
                                      {},
                                      {"Yes", "No"},
                                      std::move(reply)};
          choice.of_turn = true;
          f.screen->send(ScreenUpdate{ScreenUpdate::Ask{ScreenPrompt{std::move(choice)}}});
          ASSERT_TRUE(f.comes([&] { return f.shows("Allow this edit?"); }));
        } else {
          busy = f.screen->show_busy();
          ASSERT_TRUE(f.comes([&] { return f.shows("working…"); }));
        }
        if (ctrl_c >= 1) {
          f.terminal.type("\x03");
          EXPECT_TRUE(f.comes([&] { return f.shows(stopped); })) << "the line was not dropped";
          EXPECT_FALSE(f.shows(texts::kStopping)) << "nothing is on its way to be stopped";
          EXPECT_FALSE(work.requested()) << "the line's Ctrl-C stopped the message's request";
        }
        if (ctrl_c >= 2) {
          f.terminal.type("\x03");
          EXPECT_TRUE(work.wait_for(kStopLimit)) << "the running work cannot be stopped";
          EXPECT_TRUE(f.comes([&] { return f.shows(texts::kStopping); }));
          if (at_question) {
            // The session takes it down (withdrawn) once it sees the stop.
            EXPECT_TRUE(f.shows("Allow this edit?")) << "the stop answered the question";
          }
        }
        EXPECT_FALSE(ctrl_c < 2 && work.requested());
        f.screen->send(ScreenUpdate{ScreenUpdate::Withdraw{}});
      }
      // The message's work has ended on the screen too.
      ASSERT_TRUE(f.comes([&] { return !f.shows("working…") && !f.shows("Allow this edit?"); }));
      f.link->queue_message("later", "m-2");
      Rows sent = {"busy false", "request from the page #m-1", "busy true #m-1"};
      if (ctrl_c == 0) {
        got = f.screen->next_request(std::nullopt);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->text, "mine") << "a later message ran before the line";
        EXPECT_EQ(got->message_id, std::nullopt);
        StopSignal own = f.screen->turn_stop(got->mark);
        EXPECT_FALSE(own.requested());
        {
          // Its own Ctrl-C stops it, and says so.
          BusyGuard busy = f.screen->show_busy();
          ASSERT_TRUE(f.comes([&] { return f.shows("working…"); }));
          f.terminal.type("\x03");
          EXPECT_TRUE(own.wait_for(kStopLimit));
          EXPECT_TRUE(f.comes([&] { return f.shows(texts::kStopping); }));
        }
        sent.insert(sent.end(), {"busy false", "request mine", "busy true"});
      }
      got = f.screen->next_request(std::nullopt);
      ASSERT_TRUE(got);
      EXPECT_EQ(got->text, "later");
      sent.insert(sent.end(), {"busy false", "request later #m-2", "busy true #m-2"});
      EXPECT_EQ(describe(f.link->sent()), sent);
    }
  }
}

// The session ends while the line waits behind the message's request (the Terminal page closed
// it): the line, shown as sent, is named and said not to have run, so that the word is not read
// as the page request's above it; it never runs.
TEST(RequestPrompt, ALineKeptAsTheSessionEndsIsNamedAndSaidNotToHaveRun) {
  ThreadedFull f;
  ASSERT_EQ(text_of(enter_as_the_link_answers(f, PageMessage{"from the page", "m-1"})),
            "from the page");
  ASSERT_TRUE(f.comes([&] { return f.shows("YOU  mine"); }));
  const std::string word = "\"mine\" " + std::string(texts::kNotRunRequest);
  EXPECT_FALSE(f.shows(word));
  f.screen->drop_kept_lines();
  EXPECT_TRUE(f.comes([&] { return f.shows(word); }));
  EXPECT_FALSE(f.shows(texts::kStoppedRequest));
  f.link->deliver(std::nullopt);
  EXPECT_EQ(text_of(f.screen->next_request(std::nullopt)), std::nullopt) << "the line ran";
}

// The Terminal page ends the session as the line is entered: the line, shown as sent, runs before
// the session ends.
TEST(RequestPrompt, ALineEnteredAsThePageEndsTheSessionRunsFirst) {
  ThreadedFull f;
  EXPECT_EQ(text_of(enter_as_the_link_answers(f, std::nullopt)), "mine");
  EXPECT_EQ(text_of(f.screen->next_request(std::nullopt)), std::nullopt);
  EXPECT_EQ(describe(f.link->sent()),
            (Rows{"busy false", "request mine", "busy true", "busy false",
                  "note Closed from the Terminal page: this session ends here."}));
}

// The wait for a request stopped (the session's idle limit) at the moment a message was taken:
// the message is still the request, with its id, on every kind of screen.
TEST(RequestPrompt, AWaitStoppedAsAMessageIsTakenStillAnswersIt) {
  const auto stopped_wait = [](const SessionScreen& screen, FakeLink& link) {
    link.hold_taken();
    std::optional<EnteredLine> got;
    base::Task waiting("request", [&] { got = screen.next_request(std::nullopt); });
    link.wait_for_waiter();
    link.deliver(PageMessage{"from the page", "m-7"});
    link.wait_holding();
    waiting.cancel();
    return got;
  };
  const std::optional<EnteredLine> want =
      EnteredLine{"from the page", {}, "m-7", EnteredFrom::Page};
  {
    ThreadedFull f;
    EXPECT_EQ(stopped_wait(*f.screen, *f.link), want) << "full screen";
  }
  {
    InlineFixture f;
    EXPECT_EQ(stopped_wait(f.screen, *f.link), want) << "inline screen";
  }
  {
    SessionScreen placed = SessionScreen::without_screen();
    auto link = std::make_shared<FakeLink>();
    placed.attach_remote(link);
    EXPECT_EQ(stopped_wait(placed, *link), want) << "placed session";
  }
}

const std::vector<records::AvailableModel> kModels = {{"a", 1}, {"b", 2}, {"c", 0}};

TEST(ModelChooserScreens, FullScreenPicker) {
  for (std::size_t pick : {1u, 2u}) {
    FullFixture f;
    std::optional<std::string> got;
    std::thread session([&] { got = f.screen->choose_model(kModels, std::string("b")); });
    auto ask = std::get<ScreenUpdate::Ask>(f.next().value);
    auto& choice = std::get<ScreenPrompt::Choice>(ask.prompt.value);
    EXPECT_EQ(choice.picker.index, 1u);
    EXPECT_EQ(choice.options[1], "b   2 places · in use");
    EXPECT_EQ(choice.style, kLabel);
    choice.reply.send(pick);
    session.join();
    EXPECT_EQ(got, pick == 1 ? std::nullopt : std::optional<std::string>("c"));
  }
}

TEST(ModelChooserScreens, InlineTypedAndWithoutScreen) {
  auto console = std::make_shared<ConsoleScript>(60, 20);
  console->interactive = false;
  SessionScreen screen = SessionScreen::with_inline(make_inline(console));
  console->add_line("B");
  console->add_line("+3");
  EXPECT_EQ(screen.choose_model(kModels, std::string("b")), "c");
  EXPECT_EQ(shown(*console),
            join({{""},
                  boxed("Choose a model — these are running right now",
                        {"  1. a  1 place", "› 2. b  2 places · in use", "  3. c  0 places"}),
                  {"  choose 1–3 ›   choose 1–3 ›"}}));
  EXPECT_EQ(screen.choose_model(kModels, std::nullopt), std::nullopt);  // input closed

  SessionScreen placed = SessionScreen::without_screen();
  auto link = std::make_shared<FakeLink>();
  placed.attach_remote(link);
  EXPECT_EQ(placed.choose_model(kModels, std::string("b")), std::nullopt);
  EXPECT_EQ(describe(link->sent()),
            Rows{"note Name the model: /model <name>. Running now: a, b, c"});
  EXPECT_EQ(placed.choose_model(kModels, std::nullopt), "a");
  EXPECT_EQ(placed.choose_model({}, std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace zorvi::screen
