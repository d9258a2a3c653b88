#include "chat/line_editor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

#include "os/console_out.h"
#include "os/terminal.h"
#include "testkit/console_streams.h"

namespace zorvi::chat {
namespace {

using Kind = LineRead::Kind;

std::size_t occurrences(std::string_view text, std::string_view part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string_view::npos;
       at = text.find(part, at + part.size())) {
    ++count;
  }
  return count;
}

// The draws in what the editor showed: each draw of the line clears the rest of its row.
std::size_t draws(std::string_view shown) { return occurrences(shown, "\x1b[K"); }

// What the editor shows, kept under a lock so that a test can wait for a draw while the editor
// runs on another thread.
class ShownText final : public std::ostream {
 public:
  ShownText() : std::ostream(&buffer_) {}
  std::string str() const {
    std::lock_guard lock(buffer_.mutex);
    return buffer_.text;
  }
  void clear() {
    std::lock_guard lock(buffer_.mutex);
    buffer_.text.clear();
  }
  // Waits until `count` draws were shown; false when they were not within a generous while.
  bool wait_draws(std::size_t count) {
    std::unique_lock lock(buffer_.mutex);
    return buffer_.grown.wait_for(lock, std::chrono::seconds(10),
                                  [&] { return draws(buffer_.text) >= count; });
  }

 private:
  struct Buffer final : std::streambuf {
    int_type overflow(int_type c) override {
      if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
      const char ch = traits_type::to_char_type(c);
      xsputn(&ch, 1);
      return c;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
      std::lock_guard lock(mutex);
      text.append(s, static_cast<std::size_t>(n));
      grown.notify_all();
      return n;
    }
    mutable std::mutex mutex;
    std::condition_variable grown;
    std::string text;
  };
  Buffer buffer_;
};

class LineEditorTest : public ::testing::Test {
 protected:
  LineEditor editor(std::optional<std::string> term = "xterm") {
    return LineEditor({.input = terminal_.fd(),
                       .output = &shown_,
                       .output_fd = terminal_.fd(),
                       .term = std::move(term)});
  }
  // Reads one line while `keys` are typed once the terminal is raw.
  std::expected<LineRead, LineEditorError> edit(LineEditor& editor, const std::string& keys) {
    auto read = std::async(std::launch::async, [&] { return editor.read_line(kChatPrompt); });
    EXPECT_TRUE(terminal_.wait_echo(false));
    terminal_.type(keys);
    auto result = read.get();
    EXPECT_TRUE(terminal_.echo_on()) << "the terminal's settings were not put back";
    return result;
  }
  // Reads one line while `pieces` are typed, each taken in by a read of its own: the next piece
  // is typed once the editor has drawn what the one before changed (it draws before it waits
  // for more), so each piece must change the line.
  std::expected<LineRead, LineEditorError> edit_in_reads(LineEditor& editor,
                                                         const std::vector<std::string>& pieces) {
    shown_.clear();
    auto read = std::async(std::launch::async, [&] { return editor.read_line(kChatPrompt); });
    std::size_t drawn = 1;  // the prompt, drawn before the first read
    for (const std::string& piece : pieces) {
      EXPECT_TRUE(shown_.wait_draws(drawn++)) << "nothing drawn before " << piece;
      terminal_.type(piece);
    }
    auto result = read.get();
    EXPECT_TRUE(terminal_.echo_on()) << "the terminal's settings were not put back";
    return result;
  }

  testkit::PseudoTerminal terminal_;
  ShownText shown_;
};

TEST_F(LineEditorTest, EditsTheLineWithTheKeys) {
  struct Case {
    std::string keys;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"abc\r", "abc"},
      {"abc\x1b[D\x1b[DX\r", "aXbc"},
      {"abc\x01Z\x05Y\r", "ZabcY"},
      {"abc\x1b[HZ\x1b[FY\x1bOD\x02W\x06\x06V\r", "ZabWcYV"},
      {"hello big world\x17\x17\r", "hello "},
      {"abc\x7f\x08\r", "a"},
      {"abcd\x1b[D\x1b[D\x0b\r", "ab"},
      {"abcd\x1b[D\x1b[D\x15\r", "cd"},
      {"ab\x1b[1~\x1b[3~\x04\r", ""},
      {"é😀\x7f\r", "é"},
      {"a\x1b[1;5Cb\r", "ab"},
      // Controls never enter the line: what is echoed holds no escape sequence.
      {"a\x1b]0;x\x07\tb\xc2\x9b\r", "a0;xb"},
  };
  for (const Case& c : cases) {
    LineEditor e = editor();
    auto read = edit(e, c.keys);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read->kind, Kind::Line);
    EXPECT_EQ(read->text, c.line) << c.keys;
  }
  EXPECT_NE(shown_.str().find("\r> abc\x1b[K"), std::string::npos);
}

TEST_F(LineEditorTest, EndOfInputAndInterruptAreToldApart) {
  LineEditor e = editor();
  auto end = edit(e, "\x04");
  ASSERT_TRUE(end);
  EXPECT_EQ(end->kind, Kind::EndOfInput);
  auto interrupted = edit(e, "typed\x03");
  ASSERT_TRUE(interrupted);
  EXPECT_EQ(interrupted->kind, Kind::Interrupted);
  auto not_utf8 = edit(e, "\xff");
  ASSERT_FALSE(not_utf8);
  EXPECT_EQ(not_utf8.error().message, "stream did not contain valid UTF-8");
}

TEST_F(LineEditorTest, RecallsEarlierLines) {
  LineEditor e = editor();
  e.add_history("first");
  e.add_history("second");
  e.add_history("second");
  struct Case {
    std::string keys;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"\x1b[A\r", "second"},
      {"\x1b[A\x1b[A\r", "first"},
      {"\x1b[A\x1b[A\x1b[A\x1b[B\r", "second"},  // no repeat of "second"
      {"draft\x10\x0e\r", "draft"},
      {"\x10!\r", "second!"},
  };
  for (const Case& c : cases) {
    auto read = edit(e, c.keys);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->text, c.line) << c.keys;
  }
}

TEST_F(LineEditorTest, KeepsAtMostTheHistoryLimit) {
  LineEditor e({.input = terminal_.fd(),
                .output = &shown_,
                .output_fd = terminal_.fd(),
                .term = "xterm",
                .history_limit = 2});
  for (const char* line : {"a", "b", "c"}) e.add_history(line);
  auto read = edit(e, "\x1b[A\x1b[A\x1b[A\r");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->text, "b");
}

TEST_F(LineEditorTest, AnUnsupportedTerminalTypeReadsPlainlyAfterThePrompt) {
  LineEditor e = editor("dumb");
  EXPECT_FALSE(e.editing());
  terminal_.type("plain line\n");
  auto read = e.read_line(kChatPrompt);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->text, "plain line");
  EXPECT_EQ(shown_.str(), "> ");
}

// A terminal read plainly (a type the editor does not support, or output that is no terminal)
// takes Ctrl-C as a key while a line is read: it interrupts, as in raw mode, whatever was typed
// before it, and the terminal's own Ctrl-C is back once the read is over. Lines and the end of
// input read as before.
TEST_F(LineEditorTest, CtrlCAtAPlainlyReadTerminalInterrupts) {
  struct Case {
    std::string name;
    std::optional<std::string> term;
    bool output_is_terminal;
  };
  const Case cases[] = {{"a dumb terminal", "dumb", true}, {"output to a file", "xterm", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LineEditor e({.input = terminal_.fd(),
                  .output = &shown_,
                  .output_fd = c.output_is_terminal ? terminal_.fd() : -1,
                  .term = c.term});
    ASSERT_FALSE(e.editing());
    const auto read_typing = [&](std::string_view keys) {
      auto read = std::async(std::launch::async, [&] { return e.read_line(kChatPrompt); });
      const bool taken = terminal_.wait_interrupt_key(false);
      EXPECT_TRUE(taken) << "Ctrl-C was not taken as a key";
      terminal_.type(keys);
      if (!taken) terminal_.type("\n");  // a line the read ends with either way
      auto result = read.get();
      EXPECT_TRUE(terminal_.wait_interrupt_key(true)) << "Ctrl-C was not put back";
      return result;
    };
    auto line = read_typing("a line\n");
    ASSERT_TRUE(line);
    EXPECT_EQ(line->kind, Kind::Line);
    EXPECT_EQ(line->text, "a line");
    for (const std::string_view keys : {"\x03", "half a line\x03"}) {
      auto interrupted = read_typing(keys);
      ASSERT_TRUE(interrupted);
      EXPECT_EQ(interrupted->kind, Kind::Interrupted);
    }
    auto end = read_typing("\x04");
    ASSERT_TRUE(end);
    EXPECT_EQ(end->kind, Kind::EndOfInput);
  }
}

TEST_F(LineEditorTest, WhatOneReadDeliversIsTakenInAsOneEditAndDrawnOnce) {
  std::string marks = "e";
  for (int i = 0; i < 1'500; ++i) marks += "\u0301";
  struct Case {
    std::string name;
    std::string delivered;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"a long paste", std::string(4'000, 'x') + "\r", std::string(4'000, 'x')},
      {"combining marks", marks + "\r", marks},
      {"a paste inside the line", "ab\x1b[D" + std::string(1'000, 'y') + "\x1b[C!\r",
       "a" + std::string(1'000, 'y') + "b!"},
      {"keys among the text", "abc\x7f\x01> \x05 <\x17z\r", "> ab z"},
      {"a paste between paste markers", "\x1b[200~pasted \xc3\xa9\xc2\x9b\x1b[201~\r", "pasted é"},
  };
  for (const Case& c : cases) {
    LineEditor e = editor();
    shown_.clear();
    ASSERT_TRUE(terminal_.type_ahead(c.delivered)) << c.name;
    auto read = e.read_line(kChatPrompt);
    ASSERT_TRUE(read) << c.name << ": " << read.error().message;
    EXPECT_EQ(read->text, c.line) << c.name;
    // The prompt before the read, then the line as the whole read left it.
    EXPECT_EQ(draws(shown_.str()), 2u) << c.name;
  }
}

TEST_F(LineEditorTest, AKeyCutByTheEndOfAReadIsCompletedByTheNext) {
  struct Case {
    std::string first;
    std::string rest;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"ab\xc3", "\xa9\r", "abé"},
      {"ab\xf0\x9f", "\x98\x80\r", "ab😀"},
      {"ab\x1b", "[Dc\r", "acb"},
      {"ab\x1b[", "1~c\r", "cab"},
  };
  for (const Case& c : cases) {
    // The rest of an escape sequence is waited for as long as it takes to type it.
    LineEditor e({.input = terminal_.fd(),
                  .output = &shown_,
                  .output_fd = terminal_.fd(),
                  .term = "xterm",
                  .escape_wait = std::chrono::minutes(1)});
    auto read = edit_in_reads(e, {c.first, c.rest});
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read->text, c.line) << c.first;
  }
}

std::string pasted(std::string_view text) {
  return std::string(os::kPasteStart) + std::string(text) + std::string(os::kPasteEnd);
}

// A paste is text: no byte of it is a key, its line breaks and tabs stay in the line, its
// escape sequences go whole. It is one edit, drawn once.
TEST_F(LineEditorTest, APasteIsTextAndNothingInItIsAKey) {
  struct Case {
    std::string name;
    std::string delivered;
    std::string line;
    std::string row{};  // what the row shows in the end, when it is checked
  };
  const std::vector<Case> cases = {
      {"Ctrl-C, Ctrl-D and Enter", pasted("one\x03\x04two\rthree") + "\r", "onetwo\nthree"},
      {"line breaks", pasted("a\r\nb\rc\nd") + "\r", "a\nb\nc\nd", "\r> a↵b↵c↵d\x1b[K\r\x1b[9C"},
      {"a tab", pasted("a\tb") + "\r", "a\tb", "\r> a    b\x1b[K\r\x1b[8C"},
      {"escape sequences with their text", pasted("x\x1b[2Jy\x1b]0;T\x07z\u009b31m!") + "\r",
       "xyz!"},
      {"editing keys", pasted("ab\x7f\x15\x17\x1b[D\x1b[3~\x0cz") + "\r", "abz"},
      {"at the cursor", "ab\x1b[D" + pasted("X\nY") + "\r", "aX\nYb"},
      {"keys after its end", pasted("gone") + "\x15kept\r", "kept"},
  };
  for (const Case& c : cases) {
    LineEditor e = editor();
    shown_.clear();
    ASSERT_TRUE(terminal_.type_ahead(c.delivered)) << c.name;
    auto read = e.read_line(kChatPrompt);
    ASSERT_TRUE(read) << c.name << ": " << read.error().message;
    EXPECT_EQ(read->kind, Kind::Line) << c.name;
    EXPECT_EQ(read->text, c.line) << c.name;
    EXPECT_EQ(draws(shown_.str()), 2u) << c.name;
    if (!c.row.empty()) {
      EXPECT_NE(shown_.str().find(c.row), std::string::npos) << c.name;
    }
  }
}

// A paste longer than the line takes is cut where a character begins (no U+FFFD that was not
// pasted), and a dimmed note on the row of the line says how much was kept; the line is drawn
// again below it. A paste that fits says nothing.
TEST_F(LineEditorTest, APasteOverTheCapIsCutOnACharacterBoundaryAndSaysWhere) {
  struct Case {
    std::string paste;
    std::string line;
    std::string note{};  // none: no note
  };
  const std::vector<Case> cases = {
      {"abcdéfg", "abcdéfg"},
      {"abcdefg€xyz", "abcdefg", "Paste cut to its first 7 of 13 bytes."},
      {"ab\r\ncdefghij", "ab\ncdef", "Paste cut to its first 8 of 12 bytes."},
  };
  for (const Case& c : cases) {
    LineEditor e({.input = terminal_.fd(),
                  .output = &shown_,
                  .output_fd = terminal_.fd(),
                  .term = "xterm",
                  .max_paste = 8});
    shown_.clear();
    ASSERT_TRUE(terminal_.type_ahead("x" + pasted(c.paste) + "\r")) << c.paste;
    auto read = e.read_line(kChatPrompt);
    ASSERT_TRUE(read) << c.paste << ": " << read.error().message;
    EXPECT_EQ(read->text, "x" + c.line) << c.paste;
    const std::string shown = shown_.str();
    if (c.note.empty()) {
      EXPECT_EQ(shown.find("Paste cut"), std::string::npos) << shown;
      continue;
    }
    const std::string drawn_line = "\r> x" + c.line.substr(0, 2);
    const std::size_t note = shown.find("\r\x1b[K\x1b[2m" + c.note + "\x1b[0m\r\n");
    ASSERT_NE(note, std::string::npos) << shown;
    EXPECT_NE(shown.find(drawn_line, note), std::string::npos) << "the line, below the note";
  }
}

TEST_F(LineEditorTest, APasteCutAcrossTwoReadsIsTakenWhole) {
  struct Case {
    std::string first;  // taken in by one read
    std::string rest;   // by the next
    std::string line;
  };
  const std::vector<Case> cases = {
      {"\x1b[200~one\x03\r", "\ntwo\x1b[201~\r", "one\ntwo"},
      {"\x1b[200~a\x1b[20", "1~\x15x\r", "x"},
      {"\x1b[200~a\x1b", "[201~\x15x\r", "x"},
      {"\x1b[200~a\x1b[201", "\x1b[201~\r", "a"},
      {"\x1b[20", "0~a\x03\x1b[201~\r", "a"},
  };
  for (const Case& c : cases) {
    // The rest of a marker is waited for as long as it takes to type it.
    LineEditor e({.input = terminal_.fd(),
                  .output = &shown_,
                  .output_fd = terminal_.fd(),
                  .term = "xterm",
                  .escape_wait = std::chrono::minutes(1)});
    ASSERT_TRUE(terminal_.type_ahead(c.first));
    auto read = std::async(std::launch::async, [&] { return e.read_line(kChatPrompt); });
    EXPECT_TRUE(terminal_.wait_taken()) << c.first;
    terminal_.type(c.rest);
    auto result = read.get();
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->kind, Kind::Line) << c.first;
    EXPECT_EQ(result->text, c.line) << c.first;
  }
}

// Bracketed paste goes on before the prompt is drawn and off after the last thing the read
// shows, on every way out of it, so that nothing after the read finds it on.
TEST_F(LineEditorTest, BracketedPasteIsOnOnlyWhileALineIsRead) {
  const std::string on(os::kBracketedPasteOn);
  const std::string off(os::kBracketedPasteOff);
  struct Case {
    std::string name;
    std::string keys;
  };
  const std::vector<Case> cases = {
      {"Enter", "line\r"},
      {"Ctrl-C", "\x03"},
      {"Ctrl-D", "\x04"},
      {"input that is not UTF-8", "\xff"},
  };
  for (const Case& c : cases) {
    // What the editor shows goes to the terminal too: one stream of bytes, in their order.
    os::ConsoleOut console(terminal_.fd(), /*terminal=*/true);
    LineEditor e({.input = terminal_.fd(),
                  .output = &console,
                  .output_fd = terminal_.fd(),
                  .term = "xterm"});
    (void)edit(e, c.keys);
    const std::string shown = terminal_.shown();
    EXPECT_TRUE(shown.starts_with(on + "\r> ")) << c.name << ": " << shown;
    EXPECT_TRUE(shown.ends_with(off)) << c.name << ": " << shown;
    EXPECT_EQ(occurrences(shown, on), 1u) << c.name;
    EXPECT_EQ(occurrences(shown, off), 1u) << c.name;
  }

  // An exception out of the read (here from the stream the line is shown on) as well.
  struct Throwing final : std::streambuf {
    int_type overflow(int_type) override { throw std::runtime_error("cannot show"); }
    std::streamsize xsputn(const char*, std::streamsize) override {
      throw std::runtime_error("cannot show");
    }
  } throwing;
  std::ostream out(&throwing);
  out.exceptions(std::ios::badbit);
  LineEditor e(
      {.input = terminal_.fd(), .output = &out, .output_fd = terminal_.fd(), .term = "xterm"});
  EXPECT_THROW((void)e.read_line(kChatPrompt), std::runtime_error);
  EXPECT_EQ(terminal_.shown(), on + off);
  EXPECT_TRUE(terminal_.echo_on());
}

TEST_F(LineEditorTest, BytesAfterTheEnterAreTheNextLinesKeys) {
  LineEditor e = editor();
  ASSERT_TRUE(terminal_.type_ahead("one\rtwo\x1b[D!\rthree"));
  std::vector<std::string> lines;
  for (int i = 0; i < 3; ++i) {
    if (i == 2) terminal_.type("\r");
    auto read = e.read_line(kChatPrompt);
    ASSERT_TRUE(read) << read.error().message;
    lines.push_back(read->text);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "tw!o", "three"}));
}

TEST(VisibleWindow, KeepsTheCursorInViewMovingAsLittleAsItCan) {
  struct Case {
    std::u32string chars;
    std::size_t cursor;
    std::size_t first;  // the previous window's start
    std::size_t room;
    VisibleWindow window;
  };
  const Case cases[] = {
      {U"abcdefghij", 3, 0, 5, {0, 5, 3}},
      {U"abcdefghij", 8, 5, 5, {5, 10, 3}},   // the start stays while the cursor fits
      {U"abcdefghij", 10, 0, 5, {5, 10, 5}},  // the end of the line: the last characters
      {U"abcdefghij", 10, 9, 5, {9, 10, 1}},
      {U"abcdefghij", 2, 5, 5, {2, 7, 0}},  // back before the window: it starts at the cursor
      {U"", 0, 0, 5, {0, 0, 0}},
      {U"世界世界世界", 6, 0, 5, {4, 6, 4}},  // wide characters are never cut
      {U"世界世界世界", 0, 0, 5, {0, 2, 0}},
      {U"a世", 2, 0, 1, {2, 2, 0}},       // nothing before the cursor fits
      {U"e\u0301x", 3, 0, 1, {1, 3, 1}},  // a combining mark takes no column
      // Zero-width characters fill no column: a window holds four characters to a column.
      {U"e" + std::u32string(10, U'\u0301'), 11, 0, 1, {7, 11, 0}},
      {std::u32string(10, U'\u0301'), 0, 0, 1, {0, 4, 0}},
      {std::u32string(4'000, U'\u0301'), 4'000, 0, 77, {3'692, 4'000, 0}},
      {std::u32string(4'000, U'\u0301'), 2'000, 1'000, 77, {1'692, 2'000, 0}},
  };
  for (const Case& c : cases) {
    const VisibleWindow w = visible_window(c.chars, c.cursor, c.first, c.room);
    EXPECT_EQ(w.start, c.window.start) << c.cursor << " of " << c.chars.size();
    EXPECT_EQ(w.stop, c.window.stop) << c.cursor << " of " << c.chars.size();
    EXPECT_EQ(w.cursor_column, c.window.cursor_column) << c.cursor << " of " << c.chars.size();
  }
}

TEST_F(LineEditorTest, ALineWiderThanTheTerminalShowsTheWindowAroundTheCursor) {
  // The terminal has no size here, so the row is 80 columns: 77 for the line.
  const std::string typed(100, 'x');
  LineEditor e = editor();
  // One draw per read: the line after each piece.
  auto read = edit_in_reads(e, {typed, "\x01", "ab", "\r"});
  ASSERT_TRUE(read);
  EXPECT_EQ(read->text, "ab" + typed);
  const std::string shown = shown_.str();
  EXPECT_NE(shown.find("\r> " + std::string(77, 'x') + "\x1b[K\r\x1b[2C"), std::string::npos)
      << "after Ctrl-A";
  EXPECT_NE(shown.find("\r> ab" + std::string(75, 'x') + "\x1b[K\r\x1b[4C"), std::string::npos)
      << "after typing at the start";
  EXPECT_TRUE(shown.ends_with("\r> " + std::string(77, 'x') + "\x1b[K\r\x1b[79C\n"))
      << "Enter shows the end";
}

TEST(PlainLineTest, ReadsPipedLinesWithoutAPrompt) {
  testkit::InputPipe input("one\r\ntw\bo\bx\n\b\bsolo\xc3\xa9\b\nlast");
  std::ostringstream shown;
  LineEditor e({.input = input.fd(), .output = &shown, .output_fd = -1, .term = "xterm"});
  std::vector<std::string> lines;
  for (;;) {
    auto read = e.read_line(kChatPrompt);
    ASSERT_TRUE(read);
    if (read->kind != Kind::Line) break;
    lines.push_back(read->text);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "tx", "solo", "last"}));
  EXPECT_EQ(shown.str(), "");
}

}  // namespace
}  // namespace zorvi::chat
