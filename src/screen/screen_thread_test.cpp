#include "screen/screen_thread.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "os/panic.h"
#include "screen/frame.h"
#include "screen/text_width.h"
#include "testkit/console_streams.h"
#include "testkit/fake_terminal.h"

namespace zorvi::screen {
namespace {

using namespace std::chrono_literals;

std::string rows_text(const std::vector<std::string>& rows) {
  std::string out;
  for (const auto& r : rows) out += r + "\n";
  return out;
}

std::size_t count(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (auto p = text.find(part); p != std::string_view::npos; p = text.find(part, p + 1)) ++n;
  return n;
}

// The screen thread on a fake console, fed through its channel and keyboard.
class ScreenRun {
 public:
  // For what is sent and typed before the thread runs.
  struct NotStarted {};

  ScreenRun(std::uint16_t w, std::uint16_t h, ScreenState state = {})
      : ScreenRun(NotStarted{}, w, h, std::move(state)) {
    start();
  }
  ScreenRun(NotStarted, std::uint16_t w, std::uint16_t h, ScreenState state = {})
      : terminal(w, h, char_width),
        stop(state.stop),
        ctrl_c(state.ctrl_c),
        state_(std::move(state)) {
    auto [tx, rx] = base::make_channel<ScreenUpdate>();
    sender = tx;
    receiver_.emplace(std::move(rx));
  }
  void start() {
    options.poll = 5ms;
    options.terminal_taken = [this] { return taken.load(); };
    options.restore_terminal = [this] { ++restored; };
    thread = std::thread([this, options = options]() mutable {
      screen_thread_main(std::move(state_), std::move(*receiver_), terminal, options);
    });
  }
  ~ScreenRun() {
    if (thread.joinable()) shutdown();
  }

  void send(ScreenUpdate::Value v) { ASSERT_TRUE(sender.send(ScreenUpdate{std::move(v)})); }
  // Waits until the thread has taken what was sent and typed and drawn the result.
  void settle(std::size_t events = 1) {
    const std::size_t polls = terminal.polls();
    ASSERT_TRUE(terminal.wait_polls(polls + events + 2));
  }
  void type(std::string_view bytes) {
    terminal.type(bytes);
    settle(bytes.size());
  }
  void shutdown() {
    send(ScreenUpdate::Shutdown{});
    thread.join();
  }
  std::string screen() const { return rows_text(terminal.screen()); }
  std::string status_row() const { return terminal.screen().back(); }

  testkit::FakeTerminal terminal;
  ScreenThreadOptions options;  // the thread's, but for its poll and the console's taking
  std::shared_ptr<StopWatch> stop;
  std::shared_ptr<CtrlCOwner> ctrl_c;
  ScreenSender sender;
  std::atomic<bool> taken{true};
  std::atomic<int> restored{0};
  std::thread thread;

 private:
  ScreenState state_;
  std::optional<ScreenReceiver> receiver_;
};

// An answer of none, as the outer optional of `answer` reports it.
const auto kNoText = std::optional<std::optional<EnteredLine>>(std::in_place);
const auto kNoIndex = std::optional<std::optional<std::size_t>>(std::in_place);

// The reply, or none when none came.
template <class T>
std::optional<T> answer(base::OneShotReceiver<T>& rx) {
  auto got = rx.wait_for(10s);
  if (!got) return std::nullopt;
  return std::move(*got);
}

TEST(ScreenThread, RequestPromptTakesTheTypedRequestAndEchoesIt) {
  ScreenRun run(60, 16);
  auto [tx, rx] = base::make_oneshot<std::optional<EnteredLine>>();
  run.send(ScreenUpdate::Ask{ScreenPrompt{ScreenPrompt::ReadLine{std::move(tx)}}});
  run.settle();
  EXPECT_NE(run.screen().find("› Describe what you want done, or type /help"), std::string::npos);
  run.type("   \r");
  EXPECT_EQ(rx.try_take().error(), base::RecvError::Empty) << "a blank request is not sent";
  run.type(
      "\x15"
      "fix the build\r");
  EXPECT_EQ(answer(rx), std::optional<std::optional<EnteredLine>>(EnteredLine{"fix the build"}));
  run.settle();
  EXPECT_NE(run.screen().find("│ YOU  fix the build"), std::string::npos) << run.screen();
  EXPECT_NE(run.screen().find("› Message zorvi…"), std::string::npos);
}

// A line the terminal cut before the screen read it is noted in the transcript where it was cut,
// with how many bytes of that line reached the input, whatever the input held before it; the text
// is the request.
TEST(ScreenThread, ALineTheTerminalCutIsNotedWithWhatReachedTheInput) {
  ScreenRun run(140, 16);
  auto [tx, rx] = base::make_oneshot<std::optional<EnteredLine>>();
  run.send(ScreenUpdate::Ask{ScreenPrompt{ScreenPrompt::ReadLine{std::move(tx)}}});
  run.settle();
  run.type("typed before a\xc3\xa9");
  run.terminal.push_event(os::LineCut{3});
  run.settle();
  EXPECT_NE(run.screen().find("Line cut to its first 3 bytes"), std::string::npos) << run.screen();
  run.type("\r");
  EXPECT_EQ(answer(rx),
            std::optional<std::optional<EnteredLine>>(EnteredLine{"typed before a\u00e9"}));
}

// A paste the key decoder cut at its cap is noted in the transcript with how much it kept; the
// text kept is in the input line. A paste that was not cut says nothing.
TEST(ScreenThread, APasteCutAtTheCapIsNotedInTheTranscript) {
  ScreenRun run(140, 16);
  auto [tx, rx] = base::make_oneshot<std::optional<EnteredLine>>();
  run.send(ScreenUpdate::Ask{ScreenPrompt{ScreenPrompt::ReadLine{std::move(tx)}}});
  run.settle();
  run.terminal.push_event(os::Paste{"whole"});
  run.settle();
  EXPECT_EQ(run.screen().find("Paste cut"), std::string::npos) << run.screen();
  run.terminal.push_event(os::Paste{" and cut", os::PasteCut{8, 20}});
  run.settle();
  EXPECT_NE(run.screen().find("Paste cut to its first 8 of 20 bytes."), std::string::npos)
      << run.screen();
  EXPECT_NE(run.screen().find("› whole and cut"), std::string::npos) << run.screen();
  run.type("\r");
  EXPECT_EQ(answer(rx), std::optional<std::optional<EnteredLine>>(EnteredLine{"whole and cut"}));
}

TEST(ScreenThread, CtrlCAndCtrlDAtTheRequestPrompt) {
  ScreenRun run(60, 16);
  auto [tx, rx] = base::make_oneshot<std::optional<EnteredLine>>();
  run.send(ScreenUpdate::Ask{ScreenPrompt{ScreenPrompt::ReadLine{std::move(tx)}}});
  run.settle();  // the prompt is open before the key arrives
  run.type("\x03");
  EXPECT_NE(run.status_row().find("Ctrl-D or /exit to leave"), std::string::npos);
  EXPECT_EQ(run.stop->version(), 0u) << "nothing is stopped";
  run.type("\x04");
  EXPECT_EQ(answer(rx), kNoText);
}

TEST(ScreenThread, KeysWhileTheAgentWorks) {
  ScreenRun run(80, 16);
  run.send(ScreenUpdate::Busy{true});
  run.type("abc\r");
  EXPECT_NE(run.status_row().find("ZORVI is working — what you type is kept for the next prompt"),
            std::string::npos);
  EXPECT_NE(run.screen().find("› abc"), std::string::npos) << "the typed text is kept";
  run.type("\x15");  // any key clears the notice
  EXPECT_EQ(run.status_row().find("ZORVI is working —"), std::string::npos);
  run.type("\x03");
  EXPECT_EQ(run.stop->get(), 1u) << "Ctrl-C with no prompt asks the session to stop";
  EXPECT_NE(run.status_row().find("Stopping…"), std::string::npos);
}

// Lines typed or pasted while the agent works keep their line breaks: an Enter while no prompt is
// open leaves the line in the input, as the notice says, and what is typed or pasted after it goes
// on a line of its own, so that two lines are never glued into one request. An Enter with nothing
// after it adds nothing.
TEST(ScreenThread, LinesTypedWhileTheAgentWorksKeepTheirLineBreaks) {
  struct Case {
    std::string name;
    std::string typed;
    std::optional<std::string> pasted;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"typed and pasted", "first\rsecond\r", "third", "first\nsecond\nthird"},
      {"nothing after the Enter", "first\r", std::nullopt, "first"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScreenRun run(80, 16);
    run.send(ScreenUpdate::Busy{true});
    run.type(c.typed);
    if (c.pasted) run.terminal.push_event(os::Paste{*c.pasted});
    run.settle();
    run.send(ScreenUpdate::Busy{false});
    auto [tx, rx] = base::make_oneshot<std::optional<EnteredLine>>();
    run.send(ScreenUpdate::Ask{ScreenPrompt{ScreenPrompt::ReadLine{std::move(tx)}}});
    run.settle();
    run.type("\r");
    EXPECT_EQ(answer(rx), std::optional<std::optional<EnteredLine>>(EnteredLine{c.want}));
  }
}

// The screen shows each Ctrl-C as its owner gives it. Two messages of a program that keeps Ctrl-C
// for work not begun (attach): "alpha" runs, "beta" waits. The first Ctrl-C goes to beta, which
// keeps it: the status row says so at once, never "Stopping…", and goes on saying so through keys
// and busy changes until the program says otherwise. The second goes to alpha's running work:
// "Stopping…". At a request prompt that counts Ctrl-C, one is kept for the message still open.
TEST(ScreenThread, ACtrlCIsShownAsItsOwnerGivesIt) {
  constexpr std::string_view kKept = "Ctrl-C kept: your message is stopped once the session";
  ScreenRun run(90, 16);
  const CtrlCOwner::Entry alpha = run.ctrl_c->enter({}, CtrlCOwner::Held::UntilItBegins);
  (void)run.ctrl_c->enter({}, CtrlCOwner::Held::UntilItBegins);
  run.ctrl_c->begins(alpha);
  run.send(ScreenUpdate::Busy{true});
  run.settle();
  run.type("\x03");
  EXPECT_EQ(run.stop->version(), 1u);
  EXPECT_NE(run.status_row().find(kKept), std::string::npos) << run.status_row();
  EXPECT_EQ(run.status_row().find("Stopping…"), std::string::npos) << run.status_row();
  run.type("ab\x15");  // keys, which clear a one-off notice
  run.send(ScreenUpdate::Busy{false});
  run.send(ScreenUpdate::Busy{true});
  run.settle();
  EXPECT_NE(run.status_row().find(kKept), std::string::npos) << run.status_row();
  run.type("\x03");
  EXPECT_NE(run.status_row().find("Stopping…"), std::string::npos) << run.status_row();
  run.send(ScreenUpdate::CtrlCKept{.kept = false});
  run.type("x\x15");
  EXPECT_EQ(run.status_row().find(kKept), std::string::npos) << run.status_row();
  run.send(ScreenUpdate::CtrlCKept{.stopping = true});
  run.settle();
  EXPECT_NE(run.status_row().find("Stopping…"), std::string::npos) << run.status_row();

  // Both given, both ended: a third message waits. At the prompt each Ctrl-C is asked of the
  // owner as it comes: the first is kept for the message; the next ones find nothing open, and
  // get the hint to leave, uncounted.
  run.ctrl_c->give({.pressed = 2});
  (void)run.ctrl_c->ends(alpha);
  (void)run.ctrl_c->enter({.pressed = 2}, CtrlCOwner::Held::UntilItBegins);
  run.send(ScreenUpdate::Busy{false});
  auto [tx, rx] = base::make_oneshot<std::optional<EnteredLine>>();
  run.send(ScreenUpdate::Ask{ScreenPrompt{ScreenPrompt::ReadLine{std::move(tx)}}});
  run.settle();
  EXPECT_EQ(run.status_row().find(kKept), std::string::npos) << run.status_row();
  run.type("\x03");
  EXPECT_EQ(run.stop->version(), 3u);
  EXPECT_NE(run.status_row().find(kKept), std::string::npos) << run.status_row();
  for (int i = 0; i < 2; ++i) {
    run.type("\x03");
    EXPECT_EQ(run.stop->version(), 3u) << "the prompt's own";
    EXPECT_NE(run.status_row().find("Ctrl-D or /exit to leave"), std::string::npos)
        << run.status_row();
  }
}

// A line kept for a later request is dropped by the Ctrl-C it takes: the running work's stop shows
// "Stopping…" only for the Ctrl-C after that one.
TEST(ScreenThread, TheCtrlCThatDropsAKeptLineIsNotTheRunningWorks) {
  ScreenRun run(90, 16);
  (void)run.ctrl_c->enter({}, CtrlCOwner::Held::DroppedAtOnce);
  run.send(ScreenUpdate::Busy{true});
  run.settle();
  run.type("\x03");
  EXPECT_EQ(run.status_row().find("Stopping…"), std::string::npos) << run.status_row();
  EXPECT_EQ(run.status_row().find("Ctrl-C kept"), std::string::npos) << run.status_row();
  run.type("\x03");
  EXPECT_NE(run.status_row().find("Stopping…"), std::string::npos) << run.status_row();
}

// A request hands over, with its text, where its Enter stands among the Ctrl-C the screen counted:
// a Ctrl-C read with the Enter, in the same bytes, is counted after it, so the session sees it as
// that request's however soon it came. One that came before the prompt opened is counted before.
TEST(ScreenThread, ARequestTellsWhereItsEnterStandsAmongTheCtrlC) {
  ScreenRun run(60, 16);
  run.type("\x03");  // no prompt open: a stop of whatever runs
  ASSERT_EQ(run.stop->version(), 1u);
  auto [tx, rx] = base::make_oneshot<std::optional<EnteredLine>>();
  run.send(ScreenUpdate::Ask{ScreenPrompt{ScreenPrompt::ReadLine{std::move(tx)}}});
  run.settle();
  run.type("fix it\r\x03");
  EXPECT_EQ(answer(rx), std::optional<std::optional<EnteredLine>>(EnteredLine{"fix it", 1}));
  run.settle();
  EXPECT_EQ(run.stop->version(), 2u);
}

// A line entered at a request prompt nobody waits for any more (the wait was given up) was never
// sent: it is not shown as sent and goes back to the input, for the next prompt's Enter.
TEST(ScreenThread, ALineNobodyReceivedStaysInTheInput) {
  ScreenRun run(60, 16);
  {
    auto [tx, rx] = base::make_oneshot<std::optional<EnteredLine>>();
    run.send(ScreenUpdate::Ask{ScreenPrompt{ScreenPrompt::ReadLine{std::move(tx)}}});
    run.settle();
  }
  run.type("mine\r");
  EXPECT_EQ(run.screen().find("YOU  mine"), std::string::npos) << run.screen();
  EXPECT_NE(run.screen().find("› mine"), std::string::npos) << run.screen();
  auto [tx, rx] = base::make_oneshot<std::optional<EnteredLine>>();
  run.send(ScreenUpdate::Ask{ScreenPrompt{ScreenPrompt::ReadLine{std::move(tx)}}});
  run.settle();
  run.type("\r");
  EXPECT_EQ(answer(rx), std::optional<std::optional<EnteredLine>>(EnteredLine{"mine", {0}}));
}

// Keys that arrive together (a paste the terminal does not mark is a key per character) are
// taken in the order typed and drawn once, not once per key: Enter still sends what is before it,
// a Ctrl-C still clears the line it is typed on or stops the request entered before it, and what
// is typed after the Enter waits for the next prompt.
TEST(ScreenThread, KeysThatArriveTogetherAreDrawnOnceAndKeepTheirMeaning) {
  std::string pasted;
  for (std::size_t i = 0; i < 3'000; ++i) pasted.push_back(static_cast<char>('a' + i % 26));
  ScreenRun run(ScreenRun::NotStarted{}, 80, 16);
  // No frame comes from the clock meanwhile, however long the keys take.
  run.options.busy_redraw = run.options.idle_redraw = 1h;
  auto [tx, rx] = base::make_oneshot<std::optional<EnteredLine>>();
  run.send(ScreenUpdate::Ask{ScreenPrompt{ScreenPrompt::ReadLine{std::move(tx)}}});
  run.terminal.type("half typed\x03" + pasted + "\x7f\r\x03more");
  run.start();
  EXPECT_EQ(answer(rx), std::optional<std::optional<EnteredLine>>(
                            EnteredLine{pasted.substr(0, pasted.size() - 1), 0}));
  run.settle();
  EXPECT_LT(run.terminal.writes(), 10u) << "drawn once for the keys, not once per key";
  EXPECT_EQ(run.stop->version(), 1u) << "the Ctrl-C after the Enter stops that request";
  EXPECT_NE(run.screen().find("› more"), std::string::npos) << run.screen();

  auto [next_tx, next_rx] = base::make_oneshot<std::optional<EnteredLine>>();
  run.send(ScreenUpdate::Ask{ScreenPrompt{ScreenPrompt::ReadLine{std::move(next_tx)}}});
  run.settle();
  run.type("\r");
  EXPECT_EQ(answer(next_rx), std::optional<std::optional<EnteredLine>>(EnteredLine{"more", 1}));
}

TEST(ScreenThread, NewPromptCancelsTheOpenOne) {
  ScreenRun run(60, 16);
  auto [qtx, qrx] = base::make_oneshot<std::string>();
  run.send(ScreenUpdate::Ask{ScreenPrompt{ScreenPrompt::Question{StyledLine(), std::move(qtx)}}});
  auto [rtx, rrx] = base::make_oneshot<std::optional<EnteredLine>>();
  run.send(ScreenUpdate::Ask{ScreenPrompt{ScreenPrompt::ReadLine{std::move(rtx)}}});
  EXPECT_EQ(answer(qrx), std::optional<std::string>(""));
  run.send(ScreenUpdate::Withdraw{});
  EXPECT_EQ(answer(rrx), kNoText);
}

ScreenPrompt choice(std::vector<std::string> options,
                    base::OneShotSender<std::optional<std::size_t>> reply) {
  ScreenPrompt::Choice c;
  c.picker = PickerState::start(options.size(), 0);
  c.title = StyledLine::single("Pick", kStrong);
  c.options = std::move(options);
  c.reply = std::move(reply);
  return ScreenPrompt{std::move(c)};
}

TEST(ScreenThread, ChoiceAnsweredByDigitArrowsOrCancelled) {
  struct Case {
    const char* keys;
    std::optional<std::size_t> want;
  };
  const std::vector<Case> cases = {
      {"3", 2},
      {"\x1b[B\x1b[B\x1b[B\r", 2},
      {"j\x1b[A\r", 0},
      {"\x1b", std::nullopt},
      {"\x03", std::nullopt},
      {"4c\x1b[6~\r", 0},
  };
  for (const auto& k : cases) {
    ScreenRun run(60, 20);
    auto [tx, rx] = base::make_oneshot<std::optional<std::size_t>>();
    run.send(ScreenUpdate::Ask{choice({"a", "b", "c"}, std::move(tx))});
    run.settle();
    run.type(k.keys);
    EXPECT_EQ(answer(rx), std::optional<std::optional<std::size_t>>(std::in_place, k.want))
        << k.keys;
  }
}

// Keys typed before the first request prompt opens, while the session starts, are that prompt's
// keys in the order typed: a line ended there is the first request, Ctrl-D there leaves, and a
// Ctrl-C after the Enter stops the request it ended. Nothing says that ZORVI works meanwhile, as
// nothing does.
TEST(ScreenThread, KeysTypedBeforeTheFirstPromptAreItsKeys) {
  struct Case {
    std::string name;
    std::string keys;
    std::optional<std::optional<EnteredLine>> first;  // the first prompt's answer
    std::uint64_t stops;
    std::string line;  // the request line once the answer is given
  };
  const std::vector<Case> cases = {
      {"a request", "fix it\r", EnteredLine{"fix it", 0}, 0, ""},
      // Typed before the screen took the terminal, whose own mode made a line feed of the Enter.
      {"a request ended by a line feed", "fix it\n", EnteredLine{"fix it", 0}, 0, ""},
      {"a request, then more text", "fix it\rand then", EnteredLine{"fix it", 0}, 0, "and then"},
      {"a request, then Ctrl-C", "fix it\r\x03", EnteredLine{"fix it", 0}, 1, ""},
      {"text cleared by Ctrl-C, then a request",
       "abc\x03"
       "fix\r",
       EnteredLine{"fix", 0}, 0, ""},
      {"Ctrl-D", "\x04", kNoText, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScreenRun run(60, 16);
    run.type(c.keys);
    EXPECT_EQ(run.status_row().find("ZORVI is working"), std::string::npos) << run.status_row();
    auto [tx, rx] = base::make_oneshot<std::optional<EnteredLine>>();
    run.send(ScreenUpdate::Ask{ScreenPrompt{ScreenPrompt::ReadLine{std::move(tx)}}});
    EXPECT_EQ(answer(rx), c.first);
    run.settle();
    EXPECT_EQ(run.stop->version(), c.stops);
    if (!c.line.empty()) {
      EXPECT_NE(run.screen().find("› " + c.line), std::string::npos) << run.screen();
    }
  }
}

// A question that opens before the first request prompt (the folder's trust, the model) is
// answered only by keys pressed once it shows, whether the line typed before it was read before
// it came or still waited in the terminal; that line is then the request prompt's.
TEST(ScreenThread, ALineTypedBeforeAQuestionWaitsForTheRequestPromptAfterIt) {
  for (const bool read_before : {true, false}) {
    SCOPED_TRACE(read_before ? "read before the question" : "waiting in the terminal");
    ScreenRun run(ScreenRun::NotStarted{}, 60, 20);
    auto [tx, rx] = base::make_oneshot<std::optional<std::size_t>>();
    if (read_before) {
      run.start();
      run.type("first request\r");
      run.send(ScreenUpdate::Ask{choice({"a", "b"}, std::move(tx))});
    } else {
      run.send(ScreenUpdate::Ask{choice({"a", "b"}, std::move(tx))});
      run.terminal.type("first request\r");
      run.start();
    }
    run.settle();
    EXPECT_EQ(rx.try_take().error(), base::RecvError::Empty) << "the choice still waits";
    run.type("2");
    EXPECT_EQ(answer(rx), std::optional<std::optional<std::size_t>>(std::in_place, 1));
    auto [line_tx, line_rx] = base::make_oneshot<std::optional<EnteredLine>>();
    run.send(ScreenUpdate::Ask{ScreenPrompt{ScreenPrompt::ReadLine{std::move(line_tx)}}});
    EXPECT_EQ(answer(line_rx),
              std::optional<std::optional<EnteredLine>>(EnteredLine{"first request", 0}));
  }
}

// Keys that reach the console while a question is being laid out, before it shows, were pressed
// before it: they are no answer. A line among them waits for the request prompt.
TEST(ScreenThread, KeysThatArriveBeforeTheQuestionIsDrawnAreNoAnswer) {
  for (const bool typed_question : {false, true}) {
    SCOPED_TRACE(typed_question ? "typed question" : "choice");
    ScreenRun run(ScreenRun::NotStarted{}, 60, 20);
    const std::string title = typed_question ? "Say why" : "Pick";
    std::atomic<bool> typed{false};
    // The question is laid out as the first frame is.
    run.terminal.on_size = [&] {
      if (!typed.exchange(true)) run.terminal.type("list the files\r");
    };
    auto [index_tx, index_rx] = base::make_oneshot<std::optional<std::size_t>>();
    auto [answer_tx, answer_rx] = base::make_oneshot<std::string>();
    if (typed_question) {
      run.send(ScreenUpdate::Ask{ScreenPrompt{ScreenPrompt::Question{
          StyledLine::single(title, kStrong), std::move(answer_tx), false}}});
    } else {
      run.send(ScreenUpdate::Ask{choice({"a", "b"}, std::move(index_tx))});
    }
    run.start();
    run.settle();
    ASSERT_TRUE(typed.load());
    EXPECT_EQ(index_rx.try_take().error(), base::RecvError::Empty) << "the choice still waits";
    EXPECT_EQ(answer_rx.try_take().error(), base::RecvError::Empty) << "the question waits";
    if (typed_question) {
      run.type("because\r");
      EXPECT_EQ(answer(answer_rx), std::optional<std::string>("because"));
    } else {
      run.type("1");
      EXPECT_EQ(answer(index_rx), std::optional<std::optional<std::size_t>>(std::in_place, 0));
    }
    auto [line_tx, line_rx] = base::make_oneshot<std::optional<EnteredLine>>();
    run.send(ScreenUpdate::Ask{ScreenPrompt{ScreenPrompt::ReadLine{std::move(line_tx)}}});
    EXPECT_EQ(answer(line_rx),
              std::optional<std::optional<EnteredLine>>(EnteredLine{"list the files", 0}));
  }
}

// The keys held for the request prompt through a run of slash commands typed while the start was
// held: each prompt takes its own line and leaves the rest where it is, so every key is held once.
TEST(ScreenThread, HeldLinesAreTakenOnePromptAtATimeAndHeldOnce) {
  ScreenState state;
  constexpr int kLines = 200;
  for (int i = 0; i < kLines; ++i) {
    for (const char c : "/cmd" + std::to_string(i)) state.held.push(os::Key::character(c));
    state.held.push(os::Key::of(os::KeyCode::Enter));
  }
  const std::size_t held = state.held.written();
  for (int i = 0; i < kLines; ++i) {
    auto [tx, rx] = base::make_oneshot<std::optional<EnteredLine>>();
    state.prompt = ScreenPrompt{ScreenPrompt::ReadLine{std::move(tx)}};
    take_held(state);
    auto got = rx.try_take();
    ASSERT_TRUE(got.has_value()) << i;
    ASSERT_TRUE(got->has_value()) << i;
    EXPECT_EQ((*got)->text, "/cmd" + std::to_string(i));
  }
  EXPECT_TRUE(state.held.empty());
  EXPECT_EQ(state.held.written(), held) << "keys were held again";
}

// Keys that arrive together act as the same keys typed one by one: an Enter after one that sent a
// line waits until the session has taken that line up, and opened its prompt again or started
// working, however the thread's reading of the keys falls among the session's messages.
TEST(ScreenThread, AnEnterAmongKeysThatArriveTogetherFindsThePromptReopened) {
  for (const bool works : {false, true}) {
    SCOPED_TRACE(works ? "the first line starts work" : "the first line is a command");
    ScreenRun run(ScreenRun::NotStarted{}, 80, 16);
    auto [tx, rx] = base::make_oneshot<std::optional<EnteredLine>>();
    run.send(ScreenUpdate::Ask{ScreenPrompt{ScreenPrompt::ReadLine{std::move(tx)}}});
    run.terminal.type("/help\rsecond please\r");
    run.start();
    EXPECT_EQ(answer(rx), std::optional<std::optional<EnteredLine>>(EnteredLine{"/help", 0}));
    run.settle();
    EXPECT_EQ(run.status_row().find("ZORVI is working"), std::string::npos) << run.status_row();
    if (works) {
      // Typed one by one while ZORVI works, the Enter keeps the line for the next prompt.
      run.send(ScreenUpdate::Busy{true});
      run.settle();
      EXPECT_NE(run.status_row().find("ZORVI is working — what you type is kept"),
                std::string::npos)
          << run.status_row();
      run.send(ScreenUpdate::Busy{false});
    }
    auto [next_tx, next_rx] = base::make_oneshot<std::optional<EnteredLine>>();
    run.send(ScreenUpdate::Ask{ScreenPrompt{ScreenPrompt::ReadLine{std::move(next_tx)}}});
    if (works) {
      run.settle();
      EXPECT_EQ(next_rx.try_take().error(), base::RecvError::Empty) << "kept, not sent";
      EXPECT_NE(run.screen().find("› second please"), std::string::npos) << run.screen();
      run.type("\r");
    }
    EXPECT_EQ(answer(next_rx),
              std::optional<std::optional<EnteredLine>>(EnteredLine{"second please", 0}));
  }
}

// A line entered at a request prompt whose asker decides what it does (the session, whose /exit
// ends the program): no key after its Enter is taken from the terminal until the asker reads on,
// work begins or a prompt opens; then they are taken, in order.
TEST(ScreenThread, NoKeyAfterTheEnterIsTakenUntilTheAskerHasDecided) {
  struct Case {
    const char* name;
    std::function<ScreenUpdate::Value()> decided;
  };
  const std::vector<Case> cases = {
      {"reads on", [] { return ScreenUpdate::Value(ScreenUpdate::ReadOn{}); }},
      {"work begins", [] { return ScreenUpdate::Value(ScreenUpdate::Busy{true}); }},
      {"a prompt opens",
       [] {
         auto [tx, rx] = base::make_oneshot<std::optional<EnteredLine>>();
         return ScreenUpdate::Value(ScreenUpdate::Ask{ScreenPrompt{
             ScreenPrompt::ReadLine{.reply = std::move(tx), .keys_wait_for_asker = true}}});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScreenRun run(ScreenRun::NotStarted{}, 80, 16);
    // Once armed, the next frame sends an update that changes nothing but answers when it is
    // applied: it is sent after the thread looked for updates, so by the time it is applied the
    // thread has been once round its loop, past the place where it would read the terminal.
    std::atomic<bool> armed{false};
    auto [mark, marked] = base::make_oneshot<CtrlCMark>();
    run.terminal.on_size = [&armed, &run, &mark = mark] {
      if (armed.exchange(false))
        (void)run.sender.send(ScreenUpdate{ScreenUpdate::Withdraw{std::move(mark)}});
    };
    run.options.idle_redraw = 5ms;
    run.start();
    auto [tx, rx] = base::make_oneshot<std::optional<EnteredLine>>();
    run.send(ScreenUpdate::Ask{
        ScreenPrompt{ScreenPrompt::ReadLine{.reply = std::move(tx), .keys_wait_for_asker = true}}});
    run.settle();
    run.terminal.type("/exit\rmore");
    EXPECT_EQ(answer(rx), std::optional<std::optional<EnteredLine>>(EnteredLine{"/exit", 0}));
    armed = true;
    ASSERT_TRUE(marked.wait_for(10s).has_value());
    // Still in the terminal: taken out here and typed again.
    EXPECT_EQ(run.terminal.take_typed_ahead(os::TypedCtrlC::Take).size(), 4u);
    run.terminal.type("more");
    run.send(c.decided());
    run.settle(4);
    EXPECT_NE(run.screen().find("› more"), std::string::npos) << run.screen();
  }
}

// Keys typed while the agent worked and not yet read when a question opens are dropped: only keys
// pressed once it shows answer it. The request prompt keeps them.
TEST(ScreenThread, KeysTypedAheadNeverAnswerAQuestion) {
  {
    ScreenRun run(ScreenRun::NotStarted{}, 60, 20);
    auto [tx, rx] = base::make_oneshot<std::optional<std::size_t>>();
    run.send(ScreenUpdate::Ask{choice({"a", "b", "c"}, std::move(tx))});
    run.terminal.type("1");
    run.start();
    run.settle();
    EXPECT_EQ(rx.try_take().error(), base::RecvError::Empty) << "the choice still waits";
    run.type("2");
    EXPECT_EQ(answer(rx), std::optional<std::optional<std::size_t>>(std::in_place, 1));
  }
  {
    ScreenRun run(ScreenRun::NotStarted{}, 60, 20);
    auto [tx, rx] = base::make_oneshot<std::string>();
    run.send(ScreenUpdate::Ask{ScreenPrompt{ScreenPrompt::Question{
        StyledLine::single("What should ZORVI do instead?", kStrong), std::move(tx), true}}});
    run.terminal.type("go on\r");
    run.start();
    run.settle();
    EXPECT_EQ(rx.try_take().error(), base::RecvError::Empty) << "the question still waits";
    run.type("stop\r");
    EXPECT_EQ(answer(rx), std::optional<std::string>("stop"));
  }
  {
    // A paste the terminal cut in two, the question opening between the pieces: the rest of the
    // paste is dropped to its end, its line break no Enter.
    ScreenRun run(ScreenRun::NotStarted{}, 60, 20);
    auto [tx, rx] = base::make_oneshot<std::optional<std::size_t>>();
    run.send(ScreenUpdate::Ask{choice({"a", "b", "c"}, std::move(tx))});
    run.terminal.type("\x1b[200~1\r");
    run.start();
    run.settle();
    run.type("2\r\x1b[201~");
    EXPECT_EQ(rx.try_take().error(), base::RecvError::Empty) << "the choice still waits";
    run.type("3");
    EXPECT_EQ(answer(rx), std::optional<std::optional<std::size_t>>(std::in_place, 2));
  }
  {
    ScreenRun run(ScreenRun::NotStarted{}, 60, 20);
    auto [tx, rx] = base::make_oneshot<std::optional<EnteredLine>>();
    run.send(ScreenUpdate::Ask{ScreenPrompt{ScreenPrompt::ReadLine{std::move(tx)}}});
    run.terminal.type("next\r");
    run.start();
    EXPECT_EQ(answer(rx), std::optional<std::optional<EnteredLine>>(EnteredLine{"next"}));
  }
}

// A Ctrl-C among the keys typed while the agent worked is no answer to the question that opens
// next, yet it is not dropped with them: it was pressed before the question came, and does what it
// did then. It stops the turn, whose question waits for the stop to take it down.
TEST(ScreenThread, ACtrlCTypedAheadOfAQuestionStopsTheTurn) {
  ScreenRun run(ScreenRun::NotStarted{}, 60, 20);
  auto [tx, rx] = base::make_oneshot<std::optional<std::size_t>>();
  ScreenPrompt asked = choice({"a", "b"}, std::move(tx));
  std::get<ScreenPrompt::Choice>(asked.value).of_turn = true;
  run.send(ScreenUpdate::Ask{std::move(asked)});
  run.terminal.type(
      "\x1b[D\x03"
      "1");
  run.start();
  run.settle();
  EXPECT_EQ(run.stop->get(), 1u);
  EXPECT_EQ(rx.try_take().error(), base::RecvError::Empty) << "the question waits for the stop";
  run.send(ScreenUpdate::Withdraw{});
  EXPECT_EQ(answer(rx), kNoIndex);
}

// Keys typed while the agent worked and not yet read when a question opens do, in the order
// typed, what they would have done without it: text goes to the request line, a Ctrl-C clears a
// line that holds text and stops the turn on an empty one. The question then opens with nothing
// typed, and what the line holds is there for the next request.
TEST(ScreenThread, KeysTypedAheadOfAQuestionAreTakenInTheOrderTyped) {
  struct Case {
    std::string name;
    std::string keys;
    std::uint64_t stops;
    std::string line;  // the request line once the question is over
  };
  const std::vector<Case> cases = {
      {"text, then Ctrl-C", "abc\x03", 0, ""},
      {"Ctrl-C on an empty line", "\x03", 1, ""},
      {"text, Ctrl-C, text",
       "abc\x03"
       "d",
       0, "d"},
      {"Ctrl-C, then text",
       "\x03"
       "abc",
       1, "abc"},
      {"Ctrl-C twice after text", "ab\x03\x03", 1, ""},
      {"a paste, then text", "\x1b[200~ab\x1b[201~c", 0, "abc"},
      {"a paste, then Ctrl-C", "\x1b[200~ab\x1b[201~\x03", 0, ""},
  };
  for (const bool typed_question : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(typed_question ? "follow-up: " : "choice: ") + c.name);
      ScreenRun run(ScreenRun::NotStarted{}, 60, 20);
      run.send(ScreenUpdate::Busy{true});
      run.send(ScreenUpdate::Busy{false});  // as the session does while a question is open
      auto [answer_tx, answer_rx] = base::make_oneshot<std::string>();
      auto [index_tx, index_rx] = base::make_oneshot<std::optional<std::size_t>>();
      if (typed_question) {
        run.send(ScreenUpdate::Ask{ScreenPrompt{
            ScreenPrompt::Question{StyledLine::single("What should ZORVI do instead?", kStrong),
                                   std::move(answer_tx), true}}});
      } else {
        ScreenPrompt asked = choice({"a", "b"}, std::move(index_tx));
        std::get<ScreenPrompt::Choice>(asked.value).of_turn = true;
        run.send(ScreenUpdate::Ask{std::move(asked)});
      }
      run.terminal.type(c.keys);
      run.start();
      run.settle();
      EXPECT_EQ(run.stop->get(), c.stops);
      EXPECT_EQ(answer_rx.try_take().error(), base::RecvError::Empty) << "the question waits";
      EXPECT_EQ(index_rx.try_take().error(), base::RecvError::Empty) << "the question waits";
      run.send(ScreenUpdate::Withdraw{});
      auto [tx, rx] = base::make_oneshot<std::optional<EnteredLine>>();
      run.send(ScreenUpdate::Ask{ScreenPrompt{ScreenPrompt::ReadLine{std::move(tx)}}});
      run.settle();  // the prompt is open before the keys arrive
      run.type("x\r");
      auto entered = answer(rx);
      ASSERT_TRUE(entered.has_value() && entered->has_value());
      EXPECT_EQ((*entered)->text, c.line + "x");
    }
  }
}

// Text typed into the input line while the agent worked is no answer to the typed follow-up that
// opens next: the question starts on an empty line, one Ctrl-C there stops the turn, and the text
// comes back for the next request.
TEST(ScreenThread, TextTypedAheadIsNoAnswerToATypedQuestion) {
  for (const bool stopped : {true, false}) {
    SCOPED_TRACE(stopped ? "Ctrl-C" : "answered");
    ScreenRun run(80, 20);
    run.send(ScreenUpdate::Busy{true});
    run.type("2 more things");
    run.send(ScreenUpdate::Busy{false});  // as the session does while a question is open
    auto [tx, rx] = base::make_oneshot<std::string>();
    run.send(ScreenUpdate::Ask{ScreenPrompt{ScreenPrompt::Question{
        StyledLine::single("What should ZORVI do instead?", kStrong), std::move(tx), true}}});
    run.settle();
    EXPECT_EQ(run.screen().find("2 more things"), std::string::npos) << run.screen();
    if (stopped) {
      run.type("\x03");
      EXPECT_EQ(run.stop->get(), 1u) << "one Ctrl-C stops the turn";
      run.send(ScreenUpdate::Withdraw{});
      EXPECT_EQ(answer(rx), std::optional<std::string>(""));
    } else {
      run.type("leave it\r");
      EXPECT_EQ(answer(rx), std::optional<std::string>("leave it"));
    }
    auto [ntx, nrx] = base::make_oneshot<std::optional<EnteredLine>>();
    run.send(ScreenUpdate::Ask{ScreenPrompt{ScreenPrompt::ReadLine{std::move(ntx)}}});
    run.settle();  // the prompt is open before the key arrives
    run.type("\r");
    auto entered = answer(nrx);
    ASSERT_TRUE(entered.has_value() && entered->has_value());
    EXPECT_EQ((*entered)->text, "2 more things");
  }
}

TEST(ScreenThread, CtrlCOnATurnsChoiceStopsTheTurn) {
  ScreenRun run(60, 20);
  // Not busy: the session drops its busy mark while a turn's question is open.
  auto [tx, rx] = base::make_oneshot<std::optional<std::size_t>>();
  ScreenPrompt asked = choice({"a", "b"}, std::move(tx));
  std::get<ScreenPrompt::Choice>(asked.value).of_turn = true;
  run.send(ScreenUpdate::Ask{std::move(asked)});
  run.settle();
  run.type("\x03");
  EXPECT_EQ(run.stop->get(), 1u);
  EXPECT_NE(run.status_row().find("Stopping…"), std::string::npos);
  EXPECT_EQ(rx.try_take().error(), base::RecvError::Empty) << "the question stays up";
  run.send(ScreenUpdate::Withdraw{});
  EXPECT_EQ(answer(rx), kNoIndex);
}

// The typed follow-up of a declined step belongs to the turn as well; a question that does not
// still takes Ctrl-C as the empty answer.
TEST(ScreenThread, CtrlCOnATurnsTypedQuestionStopsTheTurn) {
  for (const bool of_turn : {true, false}) {
    SCOPED_TRACE(of_turn);
    ScreenRun run(60, 20);
    auto [tx, rx] = base::make_oneshot<std::string>();
    run.send(ScreenUpdate::Ask{ScreenPrompt{ScreenPrompt::Question{
        StyledLine::single("What should ZORVI do instead?", kStrong), std::move(tx), of_turn}}});
    run.settle();
    EXPECT_NE(
        run.status_row().find(of_turn ? "Enter send · Ctrl-C stop" : "Enter send · Ctrl-C skip"),
        std::string::npos)
        << run.status_row();
    run.type("\x03");
    if (of_turn) {
      EXPECT_EQ(run.stop->get(), 1u);
      EXPECT_NE(run.status_row().find("Stopping…"), std::string::npos);
      EXPECT_EQ(rx.try_take().error(), base::RecvError::Empty) << "the question stays up";
      run.send(ScreenUpdate::Withdraw{});
      EXPECT_EQ(answer(rx), std::optional<std::string>(""));
    } else {
      EXPECT_EQ(run.stop->get(), 0u);
      EXPECT_EQ(answer(rx), std::optional<std::string>(""));
    }
  }
}

TEST(ScreenThread, ChoiceWithoutOptionsIsAnsweredNoneAtTheNextKey) {
  ScreenRun run(60, 16);
  auto [tx, rx] = base::make_oneshot<std::optional<std::size_t>>();
  run.send(ScreenUpdate::Ask{choice({}, std::move(tx))});
  run.settle();
  EXPECT_EQ(rx.try_take().error(), base::RecvError::Empty);
  run.type("x");
  EXPECT_EQ(answer(rx), kNoIndex);
}

TEST(ScreenThread, FailedWriteClosesTheScreenAndCancelsPrompts) {
  ScreenRun run(60, 16);
  auto [tx, rx] = base::make_oneshot<std::optional<EnteredLine>>();
  run.send(ScreenUpdate::Ask{ScreenPrompt{ScreenPrompt::ReadLine{std::move(tx)}}});
  run.settle();
  run.terminal.fail_writes(true);
  run.send(ScreenUpdate::Busy{true});
  EXPECT_EQ(answer(rx), kNoText);
  auto [qtx, qrx] = base::make_oneshot<std::string>();
  run.send(ScreenUpdate::Ask{ScreenPrompt{ScreenPrompt::Question{StyledLine(), std::move(qtx)}}});
  EXPECT_EQ(answer(qrx), std::optional<std::string>("")) << "a closed screen cancels at once";
}

TEST(ScreenThread, FailedPollClosesTheScreenButDoesNotEndIt) {
  ScreenRun run(60, 16);
  run.terminal.fail_polls(true);
  auto [tx, rx] = base::make_oneshot<std::optional<EnteredLine>>();
  run.send(ScreenUpdate::Ask{ScreenPrompt{ScreenPrompt::ReadLine{std::move(tx)}}});
  EXPECT_EQ(answer(rx), kNoText);
  run.shutdown();
  EXPECT_EQ(run.restored.load(), 1);
}

TEST(ScreenThread, TerminalGivenBackBehindItsBackCancelsTheOpenPrompt) {
  ScreenRun run(60, 16);
  auto [tx, rx] = base::make_oneshot<std::string>();
  run.send(ScreenUpdate::Ask{ScreenPrompt{ScreenPrompt::Question{StyledLine(), std::move(tx)}}});
  run.settle();
  const std::size_t writes = run.terminal.writes();
  run.taken = false;
  EXPECT_EQ(answer(rx), std::optional<std::string>(""));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(run.terminal.writes(), writes) << "nothing more is drawn";
}

TEST(ScreenThread, ShutdownGivesTheTerminalBackAndLeavesTheConversationInTheScrollback) {
  ScreenRun run(120, 16);
  for (const char* text : {"first", "second", "third"}) {
    run.send(ScreenUpdate::Line{TranscriptItem::line(StyledLine::single(text, kPlain))});
  }
  run.send(
      ScreenUpdate::Line{TranscriptItem::hanging(StyledLine::single(std::string(150, 'x'), 0), 0)});
  auto [tx, rx] = base::make_oneshot<std::string>();
  run.send(ScreenUpdate::Ask{ScreenPrompt{ScreenPrompt::Question{StyledLine(), std::move(tx)}}});
  run.settle();
  run.terminal.take_output();
  run.shutdown();
  EXPECT_EQ(answer(rx), std::optional<std::string>(""));
  EXPECT_EQ(run.restored.load(), 1);
  EXPECT_EQ(run.terminal.take_output(),
            "first\nsecond\nthird\n" + std::string(100, 'x') + "\n" + std::string(50, 'x') + "\n")
      << "laid out at min(columns, 100), no colours without a theme";
  EXPECT_FALSE(run.stop->wait_changed(run.stop->version()).has_value())
      << "the stop watch is closed";
}

TEST(ScreenThread, ClosedChannelEndsTheThreadLikeShutdown) {
  auto run = std::make_unique<ScreenRun>(60, 16);
  run->settle();
  run->sender = ScreenSender();
  run->thread.join();
  EXPECT_EQ(run->restored.load(), 1);
}

TEST(ScreenThread, ResizeRedrawsEverythingAtTheNewSize) {
  ScreenRun run(60, 16);
  run.send(ScreenUpdate::Header{"zorvi", "qwen-coder", "", GitState{"main", 1}});
  run.send(ScreenUpdate::Line{TranscriptItem::hanging(
      StyledLine::single("YOU  ", kLabel).push("rename the module and update its callers", 1), 5)});
  run.settle();
  run.terminal.take_output();
  run.terminal.resize(44, 12);
  run.settle();
  const std::string bytes = run.terminal.take_output();
  EXPECT_NE(bytes.find(os::kClearScreen), std::string::npos);
  const std::string golden = R"(╭─ ZORVI · your coding agent ──────────────╮
│ zorvi  ·  model qwen-coder  ·…   Stopped │
╰──────────────────────────────────────────╯
╭──────────────────────────────────────────╮
│ YOU  rename the module and update its    │
│      callers                             │
│                                          │
╰──────────────────────────────────────────╯
╭──────────────────────────────────────────╮
│ › Message zorvi…                         │
╰──────────────────────────────────────────╯
 /help · /agents · /model · /clear · /ex…
)";
  EXPECT_TRUE(run.screen() == golden) << run.screen();
}

// The largest console a terminal can report, from the start or by a resize, is drawn in its top
// left part (the canvas is bounded), and every key typed on the way reaches the request.
TEST(ScreenThread, TheLargestConsoleIsDrawnAndKeepsWhatIsTyped) {
  const std::size_t bottom = kMaxCanvasRows - 1;
  {
    ScreenRun run(65535, 65535);
    auto [tx, rx] = base::make_oneshot<std::optional<EnteredLine>>();
    run.send(ScreenUpdate::Ask{ScreenPrompt{ScreenPrompt::ReadLine{std::move(tx)}}});
    run.settle();
    run.type("fix the build");
    const std::vector<std::string> rows = run.terminal.screen();
    EXPECT_NE(rows[bottom - 2].find("│ › fix the build"), std::string::npos) << rows[bottom - 2];
    EXPECT_EQ(rows[bottom], " /help · /agents · /model · /clear · /exit");
    run.type("\r");
    EXPECT_EQ(answer(rx), std::optional<std::optional<EnteredLine>>(EnteredLine{"fix the build"}));
  }
  {
    ScreenRun run(80, 16);
    auto [tx, rx] = base::make_oneshot<std::optional<EnteredLine>>();
    run.send(ScreenUpdate::Ask{ScreenPrompt{ScreenPrompt::ReadLine{std::move(tx)}}});
    run.settle();
    run.terminal.type("fix ");
    run.terminal.resize(65535, 65535);
    run.terminal.type("the ");
    run.settle(5);
    EXPECT_NE(run.terminal.screen()[bottom - 2].find("│ › fix the"), std::string::npos)
        << run.terminal.screen()[bottom - 2];
    run.terminal.resize(80, 16);
    run.type("build\r");
    EXPECT_EQ(answer(rx), std::optional<std::optional<EnteredLine>>(EnteredLine{"fix the build"}));
    EXPECT_NE(run.screen().find("│ YOU  fix the build"), std::string::npos) << run.screen();
  }
}

// --- Writing frames ------------------------------------------------------------------------------

TEST(FrameBytes, OnlyTheChangedRowIsRewritten) {
  ScreenState state;
  state.folder = "zorvi";
  const auto now = std::chrono::steady_clock::now();
  const Canvas before = layout_frame(state, 80, 24, now, 0);
  state.notice = StyledLine::single("Stopping…", kWorking);
  const Canvas after = layout_frame(state, 80, 24, now, 0);

  const std::string same = frame_bytes(&before, before);
  const std::string full = frame_bytes(nullptr, after);
  const std::string diff = frame_bytes(&before, after);
  EXPECT_EQ(count(same, "H"), 1u) << "only the cursor is placed";
  EXPECT_EQ(count(full, os::kClearScreen), 1u);
  EXPECT_EQ(count(diff, os::kClearScreen), 0u);
  // Hide the cursor, reset the pen, move to the status row, its 80 columns (the ellipsis is
  // three bytes), reset the pen, place and show the cursor.
  const std::string status_row = "\x1b[24;1H Stopping…" + std::string(70, ' ');
  EXPECT_EQ(diff, std::string(os::kHideCursor) + "\x1b[39m\x1b[0m" + status_row +
                      "\x1b[39m\x1b[0m" + "\x1b[22;5H" + std::string(os::kShowCursor));
  EXPECT_EQ(diff.size(), 6u + 9u + 7u + 82u + 9u + 7u + 6u);
}

TEST(FrameBytes, StyleChangesAreWrittenOnlyWhereTheStyleChanges) {
  Canvas c(6, 1, &Theme::dark());
  c.draw_line(0, 0, 6, StyledLine::single("ab", kError).push("cd", kError).push("e", kStrong));
  const std::string bytes = frame_bytes(nullptr, c);
  EXPECT_NE(bytes.find("\x1b[38;2;255;92;138mabcd\x1b[1m\x1b[39me\x1b[22m "), std::string::npos)
      << bytes;
}

TEST(FrameBytes, WideCharactersAreWrittenOnce) {
  Canvas c(4, 1, nullptr);
  c.draw_line(0, 0, 4, StyledLine::single("世x", 0));
  const std::string bytes = frame_bytes(nullptr, c);
  EXPECT_NE(bytes.find("\x1b[1;1H世x "), std::string::npos);
}

// --- Keys --------------------------------------------------------------------------------------

TEST(ScreenKeys, PagingMovesByTheViewHeightLessTwo) {
  struct Case {
    std::size_t view_height, scroll;
    os::KeyCode key;
    std::size_t want;
  };
  const std::vector<Case> cases = {
      {20, 0, os::KeyCode::PageUp, 18},
      {2, 0, os::KeyCode::PageUp, 1},
      {1, 0, os::KeyCode::PageUp, 1},
      {20, 0, os::KeyCode::PageDown, 0},
      {20, 30, os::KeyCode::PageDown, 12},
      {20, 5, os::KeyCode::PageDown, 0},
      {20, SIZE_MAX - 3, os::KeyCode::PageUp, SIZE_MAX},
  };
  for (const auto& k : cases) {
    ScreenState state;
    state.view_height = k.view_height;
    state.transcript.scroll = k.scroll;
    handle_screen_key(state, os::Key::of(k.key));
    EXPECT_EQ(state.transcript.scroll, k.want) << k.view_height << " " << k.scroll;
  }
}

TEST(Transcript, PushWhileScrolledUpKeepsTheRowsOnShow) {
  Transcript t;
  t.width = 10;
  t.push(TranscriptItem::line(StyledLine::single("a", 0)));
  EXPECT_EQ(t.scroll, 0u);
  t.scroll = 5;
  t.push(TranscriptItem::hanging(StyledLine::single("one two three four five", 0), 0));
  EXPECT_EQ(t.scroll, 8u) << "three rows at width 10";
}

// --- Giving the console back when the thread fails -----------------------------------------

// A console whose key wait throws, as a broken invariant inside the thread would.
class ThrowingTerminal final : public os::Terminal {
 public:
  explicit ThrowingTerminal(os::Terminal& inner) : inner_(inner) {}
  std::expected<os::TerminalSize, std::error_code> size() override { return inner_.size(); }
  std::expected<void, std::error_code> write(std::string_view b) override {
    return inner_.write(b);
  }
  std::expected<std::optional<os::TerminalEvent>, std::error_code> poll_event(
      std::chrono::milliseconds) override {
    throw std::logic_error("broken");
  }
  std::vector<os::TerminalEvent> take_typed_ahead(os::TypedCtrlC ctrl_c) override {
    return inner_.take_typed_ahead(ctrl_c);
  }
  std::size_t take_typed_ahead_ctrl_c() override { return inner_.take_typed_ahead_ctrl_c(); }

 private:
  os::Terminal& inner_;
};

bool canonical_with_echo(int fd) {
  termios t{};
  tcgetattr(fd, &t);
  return (t.c_lflag & ICANON) && (t.c_lflag & ECHO);
}

TEST(ScreenThreadOnATerminal, ExceptionEscapingTheThreadGivesTheTerminalBack) {
  testkit::PseudoTerminal pty;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    os::install_terminate_handler();
    auto guard = os::TerminalGuard::take(pty.fd(), pty.fd(), os::TerminalModes{});
    if (!guard) ::_exit(90);
    auto real = os::make_posix_terminal(pty.fd(), pty.fd());
    ThrowingTerminal terminal(*real);
    auto [tx, rx] = base::make_channel<ScreenUpdate>();
    std::thread screen([&, r = std::move(rx)]() mutable {
      screen_thread_main(ScreenState{}, std::move(r), terminal);
    });
    screen.join();
    ::_exit(91);  // not reached: the exception ends the process
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), os::kPanicExitCode);
  EXPECT_TRUE(canonical_with_echo(pty.fd()));
  const std::string shown = pty.shown();
  EXPECT_NE(shown.find(os::kLeaveAlternateScreen), std::string::npos);
  EXPECT_LT(shown.rfind("What should ZORVI do?"), shown.rfind(os::kLeaveAlternateScreen))
      << "a frame was drawn before the failure";
}

TEST(ScreenThreadOnATerminal, SigtermGivesTheTerminalBack) {
  testkit::PseudoTerminal pty;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto guard = os::TerminalGuard::take(pty.fd(), pty.fd(), os::TerminalModes{});
    if (!guard) ::_exit(90);
    auto terminal = os::make_posix_terminal(pty.fd(), pty.fd());
    auto [tx, rx] = base::make_channel<ScreenUpdate>();
    screen_thread_main(ScreenState{}, std::move(rx), *terminal);
    ::_exit(91);
  }
  ASSERT_TRUE(pty.wait_echo(false));
  ::kill(child, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  EXPECT_TRUE(canonical_with_echo(pty.fd()));
  EXPECT_NE(pty.shown().find(os::kLeaveAlternateScreen), std::string::npos);
}

}  // namespace
}  // namespace zorvi::screen
