#include "screen/inline_screen.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/text/utf8.h"
#include "screen/inline_test_console.h"

namespace zorvi::screen {
namespace {

using testing::answer_typed;
using testing::ConsoleScript;
using testing::make_inline;
using testing::run_then_exit;
using Rows = std::vector<std::string>;
using namespace std::chrono_literals;

// The modelled screen without the empty rows at its end.
Rows shown(const ConsoleScript& s) {
  Rows rows = s.terminal.screen();
  while (!rows.empty() && rows.back().empty()) rows.pop_back();
  return rows;
}

Rows operator+(Rows a, const Rows& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const StyledLine kHint = StyledLine::single("/help  ·  /exit", kDim);

TEST(InlineScreen, PrintsItemsAtItsWidth) {
  auto s = std::make_shared<ConsoleScript>(200, 10);
  s->columns = "44";
  auto screen = make_inline(s);
  EXPECT_EQ(screen->width(), 42u);
  screen->print_item(TranscriptItem::hanging(
      StyledLine::single(std::string(30, 'a') + " " + std::string(30, 'b'), kPlain), 2));
  screen->print_item(TranscriptItem::blank());
  screen->print_item(TranscriptItem::line(StyledLine::single("x\x1b]0;title\x07y", kPlain)));
  EXPECT_EQ(shown(*s),
            (Rows{std::string(30, 'a'), "  " + std::string(30, 'b'), "", "x ]0;title y"}));
}

TEST(InlineScreen, ReadsARequestWithKeysAndLeavesRawMode) {
  auto s = std::make_shared<ConsoleScript>();
  auto screen = make_inline(s);
  s->terminal.type("  \r");      // blank: ignored, the prompt stays
  s->terminal.type("\x03");      // Ctrl-C on an empty line
  s->terminal.type("fix it\r");  // the request
  std::atomic<bool> stop{false};
  InlineScreen::Request r = screen->read_request(kHint, stop);
  EXPECT_EQ(r.kind, InlineScreen::Request::Kind::Text);
  EXPECT_EQ(r.text, "fix it");
  EXPECT_EQ(shown(*s),
            (Rows{"  /help  ·  /exit", "›", "›", "(Ctrl-D or /exit to leave)", "› fix it"}));
  EXPECT_EQ(s->raw_open.load(), 0);
  EXPECT_EQ(s->raw_taken.load(), 3);

  s->terminal.type("\x04");  // Ctrl-D on an empty line
  EXPECT_EQ(screen->read_request(kHint, stop).kind, InlineScreen::Request::Kind::None);
  EXPECT_EQ(s->raw_open.load(), 0);
}

// Keys typed while the terminal was in its own mode (before the prompt opened, or as a turn ended)
// reach the line with their Enter made a line feed by the terminal, which reads as Ctrl-J: it
// ends the line as Enter does, a request's and an answer's.
TEST(InlineScreen, ALineFeedEndsTheLineAsEnterDoes) {
  auto s = std::make_shared<ConsoleScript>();
  auto screen = make_inline(s);
  s->terminal.type("fix it\nand more\r\x04");
  std::atomic<bool> stop{false};
  EXPECT_EQ(screen->read_request(kHint, stop).text, "fix it");
  EXPECT_EQ(screen->read_request(kHint, stop).text, "and more");
  EXPECT_EQ(screen->read_request(kHint, stop).kind, InlineScreen::Request::Kind::None);
  EXPECT_EQ(answer_typed(*s, "ye\ns\r", [&] { return screen->read_line("why"); }), "ye");
  EXPECT_EQ(s->raw_open.load(), 0);
}

TEST(InlineScreen, PasteAndWideCharactersWrapUnderThePrompt) {
  auto s = std::make_shared<ConsoleScript>(20, 10);
  auto screen = make_inline(s);
  s->terminal.push_event(os::Paste{"first line\r\nsecond"});
  s->terminal.resize(20, 12);  // a resize only redraws
  s->terminal.type("世界");
  s->terminal.type("\x7f");  // Backspace removes the whole wide character
  s->terminal.type("x\r");
  std::atomic<bool> stop{false};
  InlineScreen::Request r = screen->read_request(kHint, stop);
  EXPECT_EQ(r.text, "first line\nsecond世x");
  // Continuation rows line up under the first character of input; the layout width is 17.
  EXPECT_EQ(shown(*s), (Rows{"  /help  ·  /exit", "› first line", "  second世x"}));
}

// A paste the key decoder cut at its cap says so, and how much it kept, on a row above the input,
// which stays whole below it; a paste that was not cut says nothing.
TEST(InlineScreen, APasteCutAtTheCapIsNotedAboveTheInput) {
  auto s = std::make_shared<ConsoleScript>(100, 10);
  auto screen = make_inline(s);
  s->terminal.push_event(os::Paste{"whole"});
  s->terminal.push_event(os::Paste{" and cut", os::PasteCut{8, 20}});
  s->terminal.type("\r");
  std::atomic<bool> stop{false};
  InlineScreen::Request r = screen->read_request(kHint, stop);
  EXPECT_EQ(r.text, "whole and cut");
  EXPECT_EQ(shown(*s), (Rows{"  /help  ·  /exit", "  Paste cut to its first 8 of 20 bytes.",
                             "› whole and cut"}));
}

// A line the terminal cut before the prompt read it is noted above the input where it was cut,
// with how many bytes of that line reached the input, whatever the input held before it.
TEST(InlineScreen, ALineTheTerminalCutIsNotedAboveTheInputWithWhatReachedIt) {
  auto s = std::make_shared<ConsoleScript>(100, 10);
  auto screen = make_inline(s);
  s->terminal.type("typed before ");
  s->terminal.type("a\xc3\xa9");
  s->terminal.push_event(os::LineCut{3});
  s->terminal.type("\r");
  std::atomic<bool> stop{false};
  InlineScreen::Request r = screen->read_request(kHint, stop);
  EXPECT_EQ(r.text, "typed before a\u00e9");
  EXPECT_EQ(shown(*s),
            (Rows{"  /help  ·  /exit",
                  "  Line cut to its first 3 bytes: the terminal keeps at most 4095 bytes of a "
                  "line.",
                  "› typed before a\u00e9"}));
}

// What the console showed from its first row on: the rows scrolled away, then the screen.
Rows everything(const ConsoleScript& s) {
  Rows rows = s.terminal.scrollback();
  for (std::string& row : shown(s)) rows.push_back(std::move(row));
  return rows;
}

TEST(InlineScreen, InputTallerThanTheConsoleIsDrawnInPlace) {
  auto s = std::make_shared<ConsoleScript>(60, 20);
  auto screen = make_inline(s);
  std::string paste;
  Rows want = {"  /help  ·  /exit"};
  for (int i = 1; i <= 200; ++i) {
    paste += (i > 1 ? "\n" : "") + std::to_string(i);
    want.push_back((i == 1 ? "› " : "  ") + std::to_string(i));
  }
  s->terminal.push_event(os::Paste{paste});
  s->terminal.type("abcde");
  std::atomic<bool> stop{false};
  std::thread reader([&] { (void)screen->read_request(kHint, stop); });
  ASSERT_TRUE(s->terminal.wait_polls(7));
  // While it is edited the console shows the rows around the cursor, each once, and nothing
  // has scrolled away.
  Rows tail(want.end() - 19, want.end());
  tail.back() += "abcde";
  EXPECT_EQ(shown(*s), (Rows{"  /help  ·  /exit"}) + tail);
  s->terminal.type("\x7f");  // Backspace
  ASSERT_TRUE(s->terminal.wait_polls(s->terminal.polls() + 2));
  tail.back().pop_back();
  EXPECT_TRUE(s->terminal.scrollback().empty()) << s->terminal.scrollback().size();
  EXPECT_EQ(shown(*s), (Rows{"  /help  ·  /exit"}) + tail);
  s->terminal.type("\r");
  reader.join();
  // Submitted, the whole request is left standing once.
  want.back() += "abcd";
  EXPECT_EQ(everything(*s), want);
}

// A key lays out the rows the console shows, not the whole input: the window moves with the
// cursor, with the prompt's width and the console's size.
TEST(InlineScreen, AKeyLaysOutOnlyTheRowsTheConsoleShows) {
  InputLine line;
  line.paste(std::string(100'000, 'x'));
  const os::TerminalSize console{60, 20};
  InputLayout l = inline_input_layout(line, 2, console);
  // 57 columns beside "› ": 1 755 rows, the cursor's the last; 19 of them shown.
  EXPECT_EQ(l.rows.size(), 19u);
  EXPECT_EQ(l.first_row, 1'736u);
  EXPECT_EQ(l.cursor_row, 1'754u);
  EXPECT_EQ(l.cursor_column, 100'000u % 57);
  EXPECT_EQ(l.rows.back().text(), std::string(100'000 % 57, 'x'));
  line.handle_key(os::Key::of(os::KeyCode::Home));
  line.handle_key(os::Key::character(U'a'));
  l = inline_input_layout(line, 2, console);
  EXPECT_EQ(l.rows.size(), 19u);
  EXPECT_EQ(l.first_row, 0u);
  EXPECT_EQ(l.rows.front().text(), "a" + std::string(56, 'x'));
  // Unknown size: 80 x 24.
  EXPECT_EQ(inline_input_layout(line, 2, std::nullopt).rows.size(), 23u);
}

TEST(InlineScreen, CursorStandsAfterWhatATabIsDrawnAs) {
  auto s = std::make_shared<ConsoleScript>(20, 10);
  auto screen = make_inline(s);
  s->terminal.push_event(os::Paste{"a\tb"});
  std::atomic<bool> stop{false};
  std::thread reader([&] { (void)screen->read_request(kHint, stop); });
  ASSERT_TRUE(s->terminal.wait_polls(2));
  EXPECT_EQ(s->terminal.cursor(), (std::pair<std::size_t, std::size_t>{8, 1}));
  s->terminal.type("\x1b[D");  // Left: before b
  ASSERT_TRUE(s->terminal.wait_polls(s->terminal.polls() + 2));
  EXPECT_EQ(s->terminal.cursor(), (std::pair<std::size_t, std::size_t>{7, 1}));
  // Four tabs and three letters are 19 columns beside the prompt: wider than the input's 17,
  // so "bc" goes to a row of its own; Backspace takes it away again without leaving a trace.
  s->terminal.type("\x01\x0b");  // Ctrl-A, Ctrl-K: empty
  s->terminal.push_event(os::Paste{"\t\t\t\tabc"});
  ASSERT_TRUE(s->terminal.wait_polls(s->terminal.polls() + 4));
  EXPECT_EQ(shown(*s), (Rows{"  /help  ·  /exit", "›                 a", "  bc"}));
  s->terminal.type("\x7f\x7f");
  ASSERT_TRUE(s->terminal.wait_polls(s->terminal.polls() + 3));
  // The row is full: the cursor waits at the start of the next.
  EXPECT_EQ(shown(*s), (Rows{"  /help  ·  /exit", "›                 a"}));
  EXPECT_EQ(s->terminal.cursor(), (std::pair<std::size_t, std::size_t>{2, 2}));
  stop = true;
  reader.join();
}

TEST(InlineScreen, LinePrintedDuringAReadAppearsAboveTheInput) {
  auto s = std::make_shared<ConsoleScript>();
  auto screen = make_inline(s);
  s->terminal.type("draft");
  std::atomic<bool> stop{false};
  std::thread reader([&] { (void)screen->read_request(kHint, stop); });
  // Five keys, one per poll: the sixth poll begins after the last of them was drawn.
  ASSERT_TRUE(s->terminal.wait_polls(6));
  screen->print_text("from the portal\n");
  screen->print_item(TranscriptItem::line(StyledLine::single("an item", kPlain)));
  ASSERT_TRUE(s->terminal.wait_polls(s->terminal.polls() + 2));
  EXPECT_EQ(shown(*s), (Rows{"  /help  ·  /exit", "from the portal", "an item", "› draft"}));
  stop = true;
  reader.join();
  // Stopping erases the input area.
  EXPECT_EQ(shown(*s), (Rows{"  /help  ·  /exit", "from the portal", "an item"}));
  EXPECT_EQ(s->raw_open.load(), 0);
}

// With standard output a file, the prompt's line is left open for what is typed at it: a line
// printed meanwhile starts on a line of its own, and the prompt stands again below it, at a
// request's prompt and at an answer's.
TEST(InlineScreen, LinePrintedAtAPlainPromptGoesBelowItAndThePromptShowsAgain) {
  auto s = std::make_shared<ConsoleScript>(100);
  s->output_to_file = true;
  s->lines_wait = true;
  auto screen = make_inline(s);
  const auto noted_then_typed = [&](int reads, std::string line) {
    return std::thread([&s, &screen, reads, line] {
      while (s->plain_reads.load() < reads) std::this_thread::yield();
      screen->print_text("Remote control is on.\n");
      s->add_line(line);
    });
  };
  std::thread person = noted_then_typed(1, "fix it");
  std::atomic<bool> stop{false};
  EXPECT_EQ(screen->read_request(kHint, stop).text, "fix it");
  person.join();
  person = noted_then_typed(2, "yes");
  EXPECT_EQ(screen->read_line("why"), "yes");
  person.join();
  screen->print_text("after\n");
  EXPECT_EQ(s->terminal.output(),
            "  /help  ·  /exit\n"
            "› \nRemote control is on.\n› "
            "  why › \nRemote control is on.\n  why › "
            "after\n");
}

TEST(InlineScreen, StopEndsTheReadWithStopped) {
  auto s = std::make_shared<ConsoleScript>();
  auto screen = make_inline(s);
  std::atomic<bool> stop{true};
  EXPECT_EQ(screen->read_request(kHint, stop).kind, InlineScreen::Request::Kind::Stopped);
}

// Ctrl-C out of raw mode comes as SIGINT. At the prompt it is taken as Ctrl-C typed there: a
// person holding Ctrl-C down sees the hint again, and the program never ends. Run in a child, so
// that a SIGINT which does end the program fails this test instead of the whole binary.
TEST(InlineScreen, ASigintBetweenTwoReadsOfThePromptIsCtrlCTypedThere) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(run_then_exit([] {
                auto s = std::make_shared<ConsoleScript>();
                s->watches_interrupts = true;
                // After the typed Ctrl-C and after the first hint it brings, and at the request's
                // Enter.
                s->on_leave = [](int leave) {
                  if (leave != 3) ::raise(SIGINT);
                };
                auto screen = make_inline(s);
                s->terminal.type("\x03");
                s->terminal.type("fix it\r");
                std::atomic<bool> stop{false};
                InlineScreen::Request r = screen->read_request(kHint, stop);
                EXPECT_EQ(r.text, "fix it");
                const std::string hint = "(Ctrl-D or /exit to leave)";
                EXPECT_EQ(shown(*s),
                          (Rows{"  /help  ·  /exit", "›", hint, "›", hint, "›", hint, "› fix it"}));
                // The SIGINT at the Enter came after it: past the request's mark.
                EXPECT_EQ(screen->interrupts()->count(), 3u);
                EXPECT_EQ(r.at_enter.pressed, 2u);

                // One that came before the prompt opened is not the prompt's.
                s->terminal.type("\x04");
                EXPECT_EQ(screen->read_request(kHint, stop).kind,
                          InlineScreen::Request::Kind::None);
                const Rows rows = shown(*s);
                EXPECT_EQ(std::count(rows.begin(), rows.end(), hint), 3) << rows.back();
                EXPECT_EQ(s->raw_open.load(), 0);
              }),
              ::testing::ExitedWithCode(0), "");
}

// With standard output to a file, lines are read instead of keys, Ctrl-C among their keys. At an
// empty prompt it shows the leave hint, on a line half typed it drops that line, as the raw prompt
// does, and a fresh prompt follows either way; neither stops anything, nor the request entered
// after it. One typed after a request's Enter is an interrupt after that Enter, and the line typed
// with it stays for the next request. A SIGINT that came as the prompt opened, before Ctrl-C was a
// key, is a Ctrl-C there. A line that reached the terminal's limit says that it was cut, once it
// is taken: dropped by a Ctrl-C, it says nothing.
TEST(InlineScreen, LinesReadWithCtrlCAmongTheirKeysKeepTheOrderTyped) {
  auto s = std::make_shared<ConsoleScript>(100);
  s->watches_interrupts = true;
  s->output_to_file = true;
  auto screen = make_inline(s);
  for (const char* line : {"\x03", "half typed\x03", "fix it", "\x03", "and more", "\x03"}) {
    s->add_line(line);
  }
  std::atomic<bool> stop{false};
  InlineScreen::Request first = screen->read_request(kHint, stop);
  EXPECT_EQ(first.text, "fix it");
  EXPECT_EQ(first.at_enter.pressed, 0u);
  EXPECT_EQ(screen->interrupts()->count(), 2u) << "both Ctrl-C typed after the Enter";
  InlineScreen::Request second = screen->read_request(kHint, stop);
  EXPECT_EQ(second.text, "and more");
  EXPECT_EQ(second.at_enter.pressed, 2u);
  EXPECT_EQ(s->terminal.output(),
            "  /help  ·  /exit\n"
            "› (Ctrl-D or /exit to leave)\n"
            "› \n"
            "› "
            "  /help  ·  /exit\n"
            "› ");

  const std::size_t shown = s->terminal.output().size();
  s->on_line_mode = [&screen](int entry) {
    if (entry == 3) screen->interrupts()->count_typed([] { return 1u; });
  };
  s->add_line(std::string(os::kTerminalLineLimit, 'y') + "\x03");
  s->add_line(std::string(os::kTerminalLineLimit, 'x'));
  InlineScreen::Request third = screen->read_request(kHint, stop);
  EXPECT_EQ(third.text, std::string(os::kTerminalLineLimit, 'x'));
  EXPECT_EQ(third.at_enter.pressed, 3u);
  // The prompt shows once Ctrl-C is a key: the SIGINT before has the hint shown ahead of it.
  EXPECT_EQ(
      s->terminal.output().substr(shown),
      "  /help  ·  /exit\n"
      "(Ctrl-D or /exit to leave)\n"
      "› \n"
      "› "
      "  Line cut to its first 4095 bytes: the terminal keeps at most 4095 bytes of a line.\n");
}

// With standard output to a file, the prompt shows only once Ctrl-C is a key of its line. The
// person types "half typed", Ctrl-C and a request as soon as the prompt shows; the line mode's
// coming on is held until then where the prompt showed first. In the line mode those are lines,
// the first dropped by its Ctrl-C. Typed before it, the Ctrl-C is a SIGINT in the person's own
// mode, whose handler may run after the request's Enter is read (here it does): that would stop the
// request typed after it.
TEST(InlineScreen, ThePlainPromptShowsOnlyOnceCtrlCIsAKey) {
  EXPECT_EXIT(run_then_exit([] {
                auto s = std::make_shared<ConsoleScript>(100);
                s->watches_interrupts = true;
                s->output_to_file = true;
                s->lines_wait = true;
                std::atomic<bool> typed{false};
                std::atomic<bool> in_line_mode{false};
                std::atomic<bool> request_read{false};
                s->on_line_mode = [&](int) {
                  while (s->terminal.output().ends_with("› ") && !typed.load()) {
                    std::this_thread::yield();
                  }
                  in_line_mode = true;
                };
                auto screen = make_inline(s);
                std::thread person([&] {
                  while (!s->terminal.output().ends_with("› ")) std::this_thread::yield();
                  if (in_line_mode.load()) {
                    s->add_line("half typed\x03");
                    s->add_line("say hello");
                  } else {
                    s->add_line("say hello");
                    typed = true;
                    while (!request_read.load()) std::this_thread::yield();
                    ::raise(SIGINT);  // its handler, late
                  }
                });
                std::atomic<bool> stop{false};
                InlineScreen::Request r = screen->read_request(kHint, stop);
                request_read = true;
                person.join();
                EXPECT_EQ(r.text, "say hello");
                EXPECT_EQ(screen->interrupts()->count(), r.at_enter.pressed)
                    << "a Ctrl-C past the request's Enter";
                EXPECT_EQ(s->terminal.output(), "  /help  ·  /exit\n› \n› ");
              }),
              ::testing::ExitedWithCode(0), "");
}

// A prompt while something entered before may still be stopped (attach, a message sent and not
// begun): each Ctrl-C on its empty line, read as a key of the line, is asked of the owner of Ctrl-C
// as it comes. The first is the message's: a stop in the count, with the hint that it is kept; the
// message then counts as stopped, and the next ones get the hint to leave, uncounted. The request
// after them is marked past the one counted.
TEST(InlineScreen, EachCtrlCOnAnEmptyLineIsAskedOfItsOwnerWhenReadAsALine) {
  auto s = std::make_shared<ConsoleScript>(100);
  s->watches_interrupts = true;
  s->output_to_file = true;
  auto screen = make_inline(s);
  for (int i = 0; i < 3; ++i) s->add_line("\x03");
  s->add_line("fix it");
  CtrlCOwner owner;
  (void)owner.enter({}, CtrlCOwner::Held::UntilItBegins);
  std::atomic<bool> stop{false};
  const std::uint64_t stops = screen->stop_watch()->get();
  InlineScreen::Request r = screen->read_request(kHint, stop, &owner);
  EXPECT_EQ(r.text, "fix it");
  EXPECT_EQ(screen->stop_watch()->get(), stops + 1);
  EXPECT_EQ(r.at_enter.pressed, 1u);
  EXPECT_EQ(s->terminal.output(),
            "  /help  ·  /exit\n› (Ctrl-C kept: your message is stopped once the session begins "
            "on it)\n› (Ctrl-D or /exit to leave)\n› (Ctrl-D or /exit to leave)\n› ");
}

// A question's answer read as a line: a Ctrl-C there is the interrupt it would have been as a
// SIGINT (the turn's stop takes it), and the answer is read on.
TEST(InlineScreen, ACtrlCAtAnAnswerReadAsALineIsAnInterrupt) {
  auto s = std::make_shared<ConsoleScript>();
  s->watches_interrupts = true;
  s->output_to_file = true;
  s->lines_wait = true;
  auto screen = make_inline(s);
  std::thread person([&s] {
    while (s->plain_reads.load() < 1) std::this_thread::yield();
    s->add_line("leave\x03");
    s->add_line("leave it");
  });
  EXPECT_EQ(screen->read_turn_line("What should ZORVI do instead?"), "leave it");
  person.join();
  EXPECT_EQ(screen->interrupts()->count(), 1u);
}

// Enter and Ctrl-C read together: the Ctrl-C is no key of the next prompt but an interrupt counted
// after the request's Enter, as it would be had it come as SIGINT a moment later. The other keys
// typed after the Enter stay: they are the next request. A question's answer ends the same way.
TEST(InlineScreen, ACtrlCReadWithTheEnterIsAnInterruptAfterIt) {
  auto s = std::make_shared<ConsoleScript>();
  s->watches_interrupts = true;
  auto screen = make_inline(s);
  std::atomic<bool> stop{false};
  s->terminal.type(
      "fix it\r\x03\x03"
      "and more\r");
  InlineScreen::Request first = screen->read_request(kHint, stop);
  EXPECT_EQ(first.text, "fix it");
  EXPECT_EQ(first.at_enter.pressed, 0u);
  EXPECT_EQ(screen->interrupts()->count(), 2u);
  InlineScreen::Request second = screen->read_request(kHint, stop);
  EXPECT_EQ(second.text, "and more");
  EXPECT_EQ(second.at_enter.pressed, 2u);
  EXPECT_EQ(shown(*s), (Rows{"  /help  ·  /exit", "› fix it", "  /help  ·  /exit", "› and more"}))
      << "no Ctrl-C was taken at a prompt";

  EXPECT_EQ(answer_typed(*s, "yes\r\x03", [&] { return screen->read_line("why"); }), "yes");
  EXPECT_EQ(screen->interrupts()->count(), 3u);
  EXPECT_EQ(s->raw_open.load(), 0);
}

// The keys that still wait in the terminal, in the order typed: Ctrl-C as "^C", Enter as "\r",
// each line queued for reads without raw mode on a row of its own ("\x03" for one Ctrl-C ended).
std::string waiting_keys(ConsoleScript& s) {
  std::string out;
  while (auto event = s.terminal.poll_event(0ms)) {
    if (!*event) break;
    const os::Key* key = std::get_if<os::Key>(&**event);
    if (key == nullptr) continue;
    if (os::is_ctrl_c(**event)) {
      out += "^C";
    } else if (key->code == os::KeyCode::Enter) {
      out += '\r';
    } else if (key->code == os::KeyCode::Char) {
      base::text::append_utf8(out, key->ch);
    }
  }
  std::lock_guard lock(s.lines_mutex);
  for (const std::string& line : s.lines) out += line + "\n";
  return out;
}

// A request whose asker decides what its line does (the session's: /exit ends the program, Ctrl-D
// too) reads no key past the key that ends the line, however the keys after it came (with it, in
// one read). They wait in the terminal, a Ctrl-C among them too, and the console stays as the
// prompt had it, until the asker reads on: then the Ctrl-C is counted after the line and the rest
// is the next request. A screen dropped first (the session ended) leaves them all in the terminal,
// for what runs after the program.
TEST(InlineScreen, KeysAfterALineWhoseAskerDecidesWaitInTheTerminal) {
  using Kind = InlineScreen::Request::Kind;
  struct Case {
    const char* name;
    bool raw;          // keys in raw mode; else lines with Ctrl-C among their keys
    std::string keys;  // the line, then what follows it in one read (raw: keys; else lines)
    Kind kind;
    std::string text;
    std::string after;  // what waits in the terminal then
  };
  const std::vector<Case> cases = {
      {"raw, the line entered", true, "/exit\r\x03ls\r", Kind::Text, "/exit", "^Cls\r"},
      {"raw, Ctrl-D on an empty line", true, "\x04\x03ls\r", Kind::None, "", "^Cls\r"},
      {"lines", false, "/exit\n\x03\nls", Kind::Text, "/exit", "\x03\nls\n"},
  };
  for (const Case& c : cases) {
    for (const bool reads_on : {false, true}) {
      SCOPED_TRACE(std::string(c.name) +
                   (reads_on ? ", the asker reads on" : ", the screen dropped"));
      auto s = std::make_shared<ConsoleScript>();
      s->watches_interrupts = true;
      s->reads_ahead = true;
      s->output_to_file = !c.raw;
      if (c.raw) {
        s->terminal.type(c.keys);
      } else {
        for (std::string_view rest = c.keys; !rest.empty();) {
          const std::size_t end = std::min(rest.find('\n'), rest.size());
          s->add_line(std::string(rest.substr(0, end)));
          rest.remove_prefix(std::min(end + 1, rest.size()));
        }
      }
      auto screen = make_inline(s);
      std::atomic<bool> stop{false};
      InlineScreen::Request r =
          screen->read_request(kHint, stop, nullptr, InlineScreen::AfterLine::WaitForAsker);
      EXPECT_EQ(r.kind, c.kind);
      EXPECT_EQ(r.text, c.text);
      EXPECT_EQ(r.at_enter.pressed, 0u);
      EXPECT_EQ(screen->interrupts()->count(), 0u);
      if (c.raw) {
        EXPECT_EQ(s->raw_open.load(), 1) << "the console as the prompt had it";
      }
      if (!reads_on) {
        screen.reset();
        EXPECT_EQ(s->raw_open.load(), 0);
        EXPECT_EQ(waiting_keys(*s), c.after);
        continue;
      }
      screen->read_keys_on();
      EXPECT_EQ(s->raw_open.load(), 0);
      EXPECT_EQ(screen->interrupts()->count(), 1u) << "the Ctrl-C typed after the line";
      InlineScreen::Request next = screen->read_request(kHint, stop);
      EXPECT_EQ(next.text, "ls");
      EXPECT_EQ(next.at_enter.pressed, 1u);
    }
  }
}

// A line whose asker has no work to do with it (the session's /help) is not read past either: the
// next request goes on reading where it ended, in the same mode, so that the keys after a later
// line that ends the program (/exit) stay in the terminal, whatever was typed before it in the
// same read. A Ctrl-C at the prompt takes itself alone, wherever it stands: the leave hint shows
// for it and the prompt reads on in the same mode, key by key.
TEST(InlineScreen, ARequestAfterALineThatWaitedGoesOnReadingWhereItEnded) {
  struct Case {
    const char* name;
    bool raw;
    std::vector<std::string> keys;      // raw: one read of keys; else one line each
    std::vector<std::string> requests;  // the lines the prompt takes, in order
    long hints;                         // leave hints shown, one per Ctrl-C on an empty line
    std::string after;                  // what waits in the terminal once the screen is dropped
  };
  const std::vector<Case> cases = {
      {"raw", true, {"/help\r/exit\rls\r"}, {"/help", "/exit"}, 0, "ls\r"},
      {"raw, Ctrl-C first", true, {"\x03/exit\rls\r"}, {"/exit"}, 1, "ls\r"},
      {"raw, Ctrl-C after a line that waited",
       true,
       {"/help\r\x03/exit\rls\r"},
       {"/help", "/exit"},
       1,
       "ls\r"},
      {"raw, Ctrl-C in each place",
       true,
       {"\x03/help\r\x03\x03/exit\r\x03ls\r"},
       {"/help", "/exit"},
       3,
       "^Cls\r"},
      {"raw, Ctrl-C clearing a line", true, {"half\x03/exit\rls\r"}, {"/exit"}, 0, "ls\r"},
      {"lines", false, {"/help", "/exit", "ls"}, {"/help", "/exit"}, 0, "ls\n"},
      {"lines, Ctrl-C in each place",
       false,
       {"\x03", "/help", "\x03", "/exit", "\x03", "ls"},
       {"/help", "/exit"},
       2,
       "\x03\nls\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = std::make_shared<ConsoleScript>();
    s->watches_interrupts = true;
    s->reads_ahead = true;
    s->output_to_file = !c.raw;
    for (const std::string& keys : c.keys) {
      if (c.raw) {
        s->terminal.type(keys);
      } else {
        s->add_line(keys);
      }
    }
    auto screen = make_inline(s);
    std::atomic<bool> stop{false};
    constexpr auto kWait = InlineScreen::AfterLine::WaitForAsker;
    for (const std::string& request : c.requests) {
      EXPECT_EQ(screen->read_request(kHint, stop, nullptr, kWait).text, request);
    }
    if (c.raw) {
      // Ending the first line's mode would read every key waiting in the console.
      EXPECT_EQ(s->raw_taken.load(), 1) << "one raw mode for every line";
    }
    const Rows rows = everything(*s);
    EXPECT_EQ(std::count_if(rows.begin(), rows.end(),
                            [](const std::string& row) {
                              return row.ends_with("(Ctrl-D or /exit to leave)");
                            }),
              c.hints);
    EXPECT_EQ(screen->interrupts()->count(), 0u) << "no Ctrl-C after the last line was read";
    screen.reset();
    EXPECT_EQ(waiting_keys(*s), c.after);
  }
}

// Keys that arrive together (a paste the terminal does not mark is a key per character) are
// taken in the order typed and the input is drawn once for them, not once per key: a Ctrl-C still
// clears the line it is typed on, Enter still ends the request where it is, the Ctrl-C after it
// is still that request's, and what follows is the next request. The request is left standing
// whole, with no trace of the line the Ctrl-C cleared.
TEST(InlineScreen, KeysThatArriveTogetherAreDrawnOnceAndKeepTheirMeaning) {
  auto s = std::make_shared<ConsoleScript>(60, 20);
  s->watches_interrupts = true;
  // No draw comes from the clock meanwhile, however long the keys take.
  auto screen = make_inline(s, std::nullopt, {2ms, 5ms, 1h});
  std::string pasted;
  for (std::size_t i = 0; i < 3'000; ++i) pasted.push_back(static_cast<char>('a' + i % 26));
  s->terminal.type("half typed\x03" + pasted + "\x7f\r\x03" + "and more\r");
  std::atomic<bool> stop{false};
  InlineScreen::Request first = screen->read_request(kHint, stop);
  EXPECT_LT(s->terminal.writes(), 10u) << "drawn once for the keys, not once per key";
  const std::string entered = pasted.substr(0, pasted.size() - 1);
  EXPECT_EQ(first.text, entered);
  EXPECT_EQ(first.at_enter.pressed, 0u);
  EXPECT_EQ(screen->interrupts()->count(), 1u);
  InlineScreen::Request second = screen->read_request(kHint, stop);
  EXPECT_EQ(second.text, "and more");
  EXPECT_EQ(second.at_enter.pressed, 1u);
  // 57 columns beside "› ".
  Rows want = {"  /help  ·  /exit"};
  for (std::size_t at = 0; at < entered.size(); at += 57) {
    want.push_back((at == 0 ? "› " : "  ") + entered.substr(at, 57));
  }
  EXPECT_EQ(everything(*s), want + (Rows{"  /help  ·  /exit", "› and more"}));
}

// Gives the console an interrupt watch made while only the standard descriptors can be had: it
// could not get its resources, so it takes no SIGINT and counts nothing. For a child process only.
void give_watch_without_resources(ConsoleScript& s) {
  rlimit was{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &was), 0);
  rlimit standard_only = was;
  standard_only.rlim_cur = 3;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &standard_only), 0);
  s.watch = std::make_unique<os::InterruptWatch>();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &was), 0);
}

// A watch that could not get its resources takes no SIGINT and counts nothing. A Ctrl-C read
// with the Enter then stays a key for the next prompt, instead of vanishing between the two.
// Run in a child: descriptors run out there while the watch is made.
TEST(InlineScreen, ACtrlCAfterTheEnterStaysAKeyWhenTheWatchHasNoResources) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(run_then_exit([] {
                auto s = std::make_shared<ConsoleScript>();
                s->watches_interrupts = true;
                give_watch_without_resources(*s);
                auto screen = make_inline(s);

                s->terminal.type("fix it\r\x03");
                std::atomic<bool> stop{false};
                EXPECT_EQ(screen->read_request(kHint, stop).text, "fix it");
                s->terminal.type("\x04");
                EXPECT_EQ(screen->read_request(kHint, stop).kind,
                          InlineScreen::Request::Kind::None);
                EXPECT_EQ(shown(*s), (Rows{"  /help  ·  /exit", "› fix it", "  /help  ·  /exit",
                                           "›", "(Ctrl-D or /exit to leave)", "›"}));
                EXPECT_EQ(screen->interrupts()->count(), 0u);
              }),
              ::testing::ExitedWithCode(0), "");
}

TEST(InlineScreen, ReadsWithoutATerminal) {
  for (bool raw_fails : {false, true}) {
    auto s = std::make_shared<ConsoleScript>();
    if (raw_fails) {
      s->raw_available = false;
    } else {
      s->interactive = false;
    }
    auto screen = make_inline(s);
    s->add_line("   ");
    s->add_line("hello  ");
    std::atomic<bool> stop{false};
    InlineScreen::Request r = screen->read_request(kHint, stop);
    EXPECT_EQ(r.text, "hello  ");
    EXPECT_EQ(screen->read_request(kHint, stop).kind, InlineScreen::Request::Kind::None);
    EXPECT_EQ(screen->read_line("your answer"), std::nullopt);
    EXPECT_EQ(s->terminal.output(),
              "  /help  ·  /exit\n› › "
              "  /help  ·  /exit\n› "
              "  your answer › ");
  }
}

// A typed answer is read on a line of its own: Ctrl-C answers none whatever the line holds,
// and no earlier answer or request can be called back with Up.
TEST(InlineScreen, TypedAnswersKeepNoHistoryAndCtrlCAnswersNone) {
  struct Case {
    std::string keys;
    std::optional<std::string> answer;
  };
  const std::vector<Case> cases = {
      // The Enter after Ctrl-C is never read: the answer is none by then.
      {"half typed\x03\r", std::nullopt},
      {"\x03\r", std::nullopt},
      {"\x1b[A\r", ""},
      {"\x1b[Ano\r", "no"},
  };
  for (const Case& c : cases) {
    auto s = std::make_shared<ConsoleScript>();
    auto screen = make_inline(s);
    s->terminal.type("an earlier request\r");
    std::atomic<bool> stop{false};
    ASSERT_EQ(screen->read_request(kHint, stop).text, "an earlier request");
    ASSERT_EQ(answer_typed(*s, "an earlier answer\r", [&] { return screen->read_line("why"); }),
              "an earlier answer");
    EXPECT_EQ(answer_typed(*s, c.keys, [&] { return screen->read_line("why"); }), c.answer)
        << c.keys;
    EXPECT_EQ(s->raw_open.load(), 0);
  }
}

InlineChoice three_options() {
  return InlineChoice{StyledLine::single("Run this?", kStrong),
                      {StyledLine::single("make test", kPlain)},
                      {"Yes", "No", "Always"},
                      kWorking};
}

TEST(InlineScreen, ChooseWithKeysRedrawsTheOptionRows) {
  struct Case {
    std::uint16_t columns;
    std::string keys;
    Rows picture;
    std::size_t chosen;
  };
  const std::vector<Case> cases = {
      // The console is 40 columns wide: the picker is laid out at 38.
      {40,
       "\x1b[Bj",  // Down, j
       {"", "╭─ Run this? ────────────────────────╮", "│ make test                          │",
        "│   1. Yes                           │", "│   2. No                            │",
        "│ › 3. Always                        │", "╰────────────────────────────────────╯"},
       2},
      // Never laid out narrower than 38 columns, the picker's rows wrap on a console of 30.
      {30,
       "\x1b[B\x1b[B\x1b[A",  // Down, Down, Up
       {"", "╭─ Run this? ─────────────────", "───────╮", "│ make test", "       │", "│   1. Yes",
        "       │", "│ › 2. No", "       │", "│   3. Always", "       │",
        "╰─────────────────────────────", "───────╯"},
       1},
  };
  for (const Case& c : cases) {
    auto s = std::make_shared<ConsoleScript>(c.columns, 20);
    auto screen = make_inline(s);
    std::atomic<bool> stop{false};
    std::optional<std::size_t> got;
    std::thread chooser([&] { got = screen->choose(three_options(), 0, stop); });
    ASSERT_TRUE(s->terminal.wait_polls(1));  // open: what is typed from now on answers it
    s->terminal.type(c.keys);
    // One poll per key (three at most), the next once the last was drawn.
    ASSERT_TRUE(s->terminal.wait_polls(s->terminal.polls() + 4));
    EXPECT_EQ(shown(*s), c.picture) << c.columns;
    s->terminal.type("\r");
    chooser.join();
    EXPECT_EQ(got, c.chosen);
    EXPECT_EQ(s->raw_open.load(), 0);
  }

  auto s = std::make_shared<ConsoleScript>(40, 20);
  auto screen = make_inline(s);
  std::atomic<bool> stop{false};
  EXPECT_EQ(answer_typed(*s, "\x1b", [&] { return screen->choose(three_options(), 1, stop); }),
            std::nullopt);
  EXPECT_EQ(answer_typed(*s, "2", [&] { return screen->choose(three_options(), 0, stop); }), 1u);
}

// A line typed in the terminal's own mode and not yet ended (during a turn, or as it ends) was
// echoed by the terminal where the next row begins: the rows printed next, a prompt's hint or a
// question's box, clear it first instead of starting after it. The keys are the prompt's still.
TEST(InlineScreen, WhatTheTerminalEchoedOfALineNotEndedIsClearedByTheNextRows) {
  std::atomic<bool> stop{false};
  {
    auto s = std::make_shared<ConsoleScript>(60, 10);
    auto screen = make_inline(s);
    screen->print_text("done\n");               // a turn's last row
    (void)s->terminal.write("typed then cut");  // the terminal's echo
    s->terminal.type("typed then cut\r");
    EXPECT_EQ(screen->read_request(kHint, stop).text, "typed then cut");
    EXPECT_EQ(shown(*s), (Rows{"done", "  /help  ·  /exit", "› typed then cut"}));
  }
  {
    auto s = std::make_shared<ConsoleScript>(40, 20);
    auto screen = make_inline(s);
    screen->print_text("done\n");
    (void)s->terminal.write("abc");
    EXPECT_EQ(answer_typed(*s, "2", [&] { return screen->choose(three_options(), 0, stop); }), 1u);
    const Rows rows = shown(*s);
    ASSERT_GE(rows.size(), 3u);
    EXPECT_EQ((Rows{rows[0], rows[1]}), (Rows{"done", ""}));
    EXPECT_TRUE(rows[2].starts_with("╭─ Run this?")) << rows[2];
  }
}

// Keys typed while the agent worked never answer the question that opens next: it drops them and
// waits for keys pressed once it shows. The request prompt keeps them: they are the next request.
TEST(InlineScreen, KeysTypedAheadNeverAnswerAQuestion) {
  using Ask = std::function<std::optional<std::string>(InlineScreen&)>;
  std::atomic<bool> stop{false};
  const Ask choose = [&stop](InlineScreen& screen) -> std::optional<std::string> {
    InlineChoice choice = three_options();
    choice.of_turn = true;
    std::optional<std::size_t> got = screen.choose(choice, 0, stop);
    if (!got) return std::nullopt;
    return std::to_string(*got);
  };
  struct Case {
    std::string name;
    Ask ask;
    std::string ahead;
    std::string after;
    std::optional<std::string> want;
    // A Ctrl-C typed ahead is not dropped with the rest: it counts as an interrupt.
    std::uint64_t interrupts = 0;
  };
  const std::vector<Case> cases = {
      {"choice", choose, "1", "2", "1"},
      {"choice, Enter ahead", choose, "\r", "\x1b[B\r", "1"},
      {"choice, a paste ahead", choose, "\x1b[200~1\x1b[201~1", "3", "2"},
      {"choice, a paste cut by its opening", choose, "\x1b[200~1\r", "2\r\x1b[201~3", "2"},
      {"choice, Ctrl-C ahead among other keys", choose,
       "\x1b[D\x03"
       "1\x03",
       "2", "1", 2},
      {"typed answer", [](InlineScreen& screen) { return screen.read_line("why"); }, "go on\r",
       "stop\r", "stop"},
      {"typed answer of a turn",
       [](InlineScreen& screen) { return screen.read_turn_line("What should ZORVI do instead?"); },
       "2 more things\r", "leave it\r", "leave it"},
      {"typed answer of a turn, a paste cut by its opening",
       [](InlineScreen& screen) { return screen.read_turn_line("What should ZORVI do instead?"); },
       "\x1b[200~go on\r", "and on\r\x1b[201~leave it\r", "leave it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = std::make_shared<ConsoleScript>();
    s->watches_interrupts = true;
    auto screen = make_inline(s);
    s->terminal.type(c.ahead);
    EXPECT_EQ(answer_typed(*s, c.after, [&] { return c.ask(*screen); }), c.want);
    EXPECT_EQ(screen->interrupts()->count(), c.interrupts);
    EXPECT_EQ(s->raw_open.load(), 0);
  }

  // Lines read without raw mode, from a terminal that cannot be put in it or while standard
  // output is a file: a line typed ahead is dropped as well.
  for (const bool output_to_file : {false, true}) {
    SCOPED_TRACE(output_to_file ? "standard output to a file" : "no raw mode");
    auto s = std::make_shared<ConsoleScript>();
    s->raw_available = output_to_file;
    s->output_to_file = output_to_file;
    auto screen = make_inline(s);
    s->add_line("1");
    EXPECT_EQ(choose(*screen), std::nullopt) << "no line was typed once it showed";
    s->add_line("go on");
    EXPECT_EQ(screen->read_turn_line("What should ZORVI do instead?"), std::nullopt);
  }

  // The request prompt takes what was typed ahead.
  auto r = std::make_shared<ConsoleScript>();
  auto request_screen = make_inline(r);
  r->terminal.type("next\r");
  EXPECT_EQ(request_screen->read_request(kHint, stop).text, "next");
}

// While the session starts, before its first request prompt has opened, a line typed ahead of a
// question (the folder's trust, the model) is no answer to it and is the first request once that
// prompt opens; so is a line that reaches the console while the question is being laid out. Once a
// request prompt has opened, what is typed ahead of a question is dropped.
TEST(InlineScreen, ALineTypedAheadOfAQuestionAtTheStartIsTheFirstRequest) {
  struct Case {
    std::string name;
    bool while_printed;    // it arrives as the question is laid out, not before it is asked
    bool after_a_request;  // a request prompt opened before the question
    std::string request;   // what the request prompt after the question takes
  };
  const std::vector<Case> cases = {
      {"typed before the question", false, false, "list the files"},
      {"typed as the question is laid out", true, false, "list the files"},
      {"typed ahead once a request was taken", false, true, "other"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = std::make_shared<ConsoleScript>();
    auto screen = make_inline(s);
    std::atomic<bool> stop{false};
    if (c.after_a_request) {
      s->terminal.type("first\r");
      ASSERT_EQ(screen->read_request(kHint, stop).text, "first");
    }
    std::atomic<bool> typed{false};
    if (c.while_printed) {
      // The question is laid out at the console's width.
      s->terminal.on_size = [&] {
        if (!typed.exchange(true)) s->terminal.type("list the files\r");
      };
    } else {
      s->terminal.type("list the files\r");
    }
    EXPECT_EQ(answer_typed(*s, "1", [&] { return screen->choose(three_options(), 1, stop); }),
              std::optional<std::size_t>(0));
    EXPECT_EQ(typed.load(), c.while_printed);
    // Typed once the question is over: the request prompt takes it after what waited for it.
    s->terminal.type("other\r");
    EXPECT_EQ(screen->read_request(kHint, stop).text, c.request);
    EXPECT_EQ(s->raw_open.load(), 0);
  }
}

// A watch that could not get its resources counts no Ctrl-C typed ahead of a question either:
// each stays a key, which the question reads as pressed there (at a turn's question it asks to
// stop the turn), while the other keys typed ahead are dropped. Run in a child: descriptors run
// out there while the watch is made.
TEST(InlineScreen, ACtrlCTypedAheadOfAQuestionStaysAKeyWhenTheWatchHasNoResources) {
  const auto scenario = [] {
    for (const bool typed : {true, false}) {
      SCOPED_TRACE(typed ? "typed answer of a turn" : "choice of a turn");
      auto s = std::make_shared<ConsoleScript>();
      s->watches_interrupts = true;
      give_watch_without_resources(*s);
      auto screen = make_inline(s);
      const std::uint64_t stops = screen->stop_watch()->get();

      s->terminal.type(typed ? "go on\r\x03" : "1\x03");
      if (typed) {
        const auto ask = [&] { return screen->read_turn_line("What should ZORVI do instead?"); };
        EXPECT_EQ(answer_typed(*s, "leave it\r", ask), "leave it");
      } else {
        InlineChoice choice = three_options();
        choice.of_turn = true;
        std::atomic<bool> stop{false};
        EXPECT_EQ(answer_typed(*s, "2", [&] { return screen->choose(choice, 0, stop); }), 1u);
      }
      EXPECT_EQ(screen->stop_watch()->get(), stops + 1) << "the Ctrl-C asks to stop the turn";
      EXPECT_EQ(s->raw_open.load(), 0);
    }
  };
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(run_then_exit(scenario), ::testing::ExitedWithCode(0), "");
}

TEST(InlineScreen, ChooseWithoutOptionsOrWhenStopped) {
  auto s = std::make_shared<ConsoleScript>();
  auto screen = make_inline(s);
  std::atomic<bool> stop{false};
  InlineChoice none = three_options();
  none.options.clear();
  EXPECT_EQ(screen->choose(none, 0, stop), std::nullopt);
  EXPECT_EQ(s->terminal.output(), "");
  stop = true;
  EXPECT_EQ(screen->choose(three_options(), 0, stop), std::nullopt);
}

// A question a running turn asked belongs to the turn: Ctrl-C there asks to stop the turn and
// the question stays open until the stop takes it down (its task is stopped).
TEST(InlineScreen, CtrlCAtATurnsQuestionAsksForAStopAndKeepsItOpen) {
  for (const bool typed : {false, true}) {
    SCOPED_TRACE(typed);
    auto s = std::make_shared<ConsoleScript>();
    auto screen = make_inline(s);
    const std::uint64_t seen = screen->stop_watch()->version();
    std::atomic<bool> ended{false};
    base::Task asking("question", [&] {
      std::atomic<bool> give_up{false};
      std::stop_callback on_stop(base::this_task::stop_token(), [&give_up] { give_up = true; });
      if (typed) {
        EXPECT_EQ(screen->read_turn_line("What should ZORVI do instead?"), std::nullopt);
      } else {
        InlineChoice choice = three_options();
        choice.of_turn = true;
        EXPECT_EQ(screen->choose(choice, 0, give_up), std::nullopt);
      }
      ended = true;
    });
    ASSERT_TRUE(s->terminal.wait_polls(1));  // the question is open
    s->terminal.type("\x03");
    ASSERT_TRUE(screen->stop_watch()->wait_changed_until(
        seen, std::chrono::steady_clock::now() + std::chrono::seconds(30)));
    EXPECT_FALSE(ended.load()) << "the question went before the stop took it down";
    asking.cancel();
    EXPECT_TRUE(ended.load());
    EXPECT_EQ(s->raw_open.load(), 0);
  }
}

TEST(InlineScreen, ChooseByTypedAnswer) {
  struct Case {
    std::vector<std::string> answers;
    std::optional<std::size_t> want;
  };
  const std::vector<Case> cases = {
      {{""}, 1},    {{"YES", "no"}, 2}, {{"y"}, 0}, {{" +2 "}, 1}, {{"4", "0", "-", "+", "3"}, 2},
      {{"yes"}, 0}, {{}, std::nullopt},
  };
  for (const Case& c : cases) {
    auto s = std::make_shared<ConsoleScript>();
    s->interactive = false;
    auto screen = make_inline(s);
    for (const auto& a : c.answers) s->add_line(a);
    std::atomic<bool> stop{false};
    EXPECT_EQ(screen->choose(three_options(), 1, stop), c.want)
        << ::testing::PrintToString(c.answers);
  }
  auto s = std::make_shared<ConsoleScript>();
  s->interactive = false;
  auto screen = make_inline(s);
  InlineChoice one = three_options();
  one.options = {"Only"};
  std::atomic<bool> stop{false};
  EXPECT_EQ(screen->choose(one, 0, stop), std::nullopt);
  EXPECT_TRUE(s->terminal.output().ends_with("  choose 1 › ")) << s->terminal.output();
}

TEST(InlineScreen, SpinnerDrawsInPlaceAndErasesItsLine) {
  auto s = std::make_shared<ConsoleScript>();
  // One frame per hour: the test sees exactly the first frame.
  auto screen =
      make_inline(s, Theme::dark(), {std::chrono::milliseconds(2), std::chrono::hours(1)});
  {
    base::Task spinner = screen->start_spinner();
    for (int i = 0; i < 20000 && s->terminal.writes() < 1; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_GE(s->terminal.writes(), 1u);
    EXPECT_EQ(shown(*s), Rows{"  ⠋ working… 0s"});
    EXPECT_TRUE(s->terminal.output().starts_with("\r  ")) << s->terminal.output();
    // An item printed meanwhile replaces the spinner's line instead of running into it.
    screen->print_item(TranscriptItem::line(StyledLine::single("item", kPlain)));
    EXPECT_EQ(shown(*s), Rows{"item"});
  }
  EXPECT_TRUE(s->terminal.output().ends_with("\r\x1b[2K"));
}

// The spinner's line takes one row of the console whatever its size, each frame drawn over the
// one before it: at one column or one row no frame wraps onto rows of its own or scrolls a row
// away (a row scrolled off can never be erased again), and once the console is wide again one
// spinner shows.
TEST(InlineScreen, TheSpinnersLineTakesOneRowWhateverTheConsolesSize) {
  struct Size {
    std::uint16_t columns;
    std::uint16_t rows;
  };
  for (const Size small : {Size{1, 30}, Size{100, 1}, Size{1, 1}}) {
    SCOPED_TRACE(std::to_string(small.columns) + " x " + std::to_string(small.rows));
    auto s = std::make_shared<ConsoleScript>(100, 30);
    auto screen = make_inline(s, Theme::dark(), {2ms, 1ms});
    // Waits for `frames` more frames (a frame is one write).
    const auto frames_drawn = [&](std::size_t frames) {
      const std::size_t want = s->terminal.writes() + frames;
      for (int i = 0; i < 20000 && s->terminal.writes() < want; ++i) {
        std::this_thread::sleep_for(1ms);
      }
      return s->terminal.writes() >= want;
    };
    {
      base::Task spinner = screen->start_spinner();
      ASSERT_TRUE(frames_drawn(2));
      s->terminal.resize(small.columns, small.rows);
      // The first frame after the change may have been laid out before it.
      ASSERT_TRUE(frames_drawn(2));
      const Rows scrolled = s->terminal.scrollback();
      ASSERT_TRUE(frames_drawn(10));
      EXPECT_EQ(s->terminal.scrollback(), scrolled) << "frames scrolled rows away";
      s->terminal.resize(100, 30);
      ASSERT_TRUE(frames_drawn(3));
      const Rows wide = shown(*s);
      ASSERT_EQ(wide.size(), 1u) << ::testing::PrintToString(wide);
      EXPECT_TRUE(wide[0].starts_with("  ") && wide[0].find(" working… ") != std::string::npos)
          << wide[0];
    }
    EXPECT_EQ(shown(*s), Rows{});
  }
}

}  // namespace
}  // namespace zorvi::screen
