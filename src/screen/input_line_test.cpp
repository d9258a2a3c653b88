#include "screen/input_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zorvi::screen {
namespace {

using os::Key;
using os::KeyCode;

InputOutcome type(InputLine& line, std::u32string_view text) {
  InputOutcome last{InputOutcome::Continue{}};
  for (char32_t c : text) last = line.handle_key(Key::character(c));
  return last;
}
InputOutcome press(InputLine& line, KeyCode code) { return line.handle_key(Key::of(code)); }
InputOutcome ctrl(InputLine& line, char32_t c) {
  return line.handle_key(Key::character(c, os::kControl));
}
std::string submitted(const InputOutcome& o) {
  auto* s = std::get_if<InputOutcome::Submitted>(&o.value);
  return s ? s->text : "<not submitted>";
}
std::vector<std::string> rows(const InputLayout& layout) {
  std::vector<std::string> out;
  for (const auto& row : layout.rows) out.push_back(row.text());
  return out;
}

TEST(InputLine, EditingKeys) {
  InputLine line;
  type(line, U"abc");
  press(line, KeyCode::Left);
  press(line, KeyCode::Left);
  type(line, U"X");
  EXPECT_EQ(line.text(), "aXbc");
  EXPECT_EQ(line.cursor(), 2u);
  press(line, KeyCode::Backspace);
  press(line, KeyCode::Delete);
  EXPECT_EQ(line.text(), "ac");
  ctrl(line, U'a');
  EXPECT_EQ(line.cursor(), 0u);
  press(line, KeyCode::Backspace);  // nothing before the cursor
  ctrl(line, U'e');
  press(line, KeyCode::Right);  // not beyond the end
  EXPECT_EQ(line.cursor(), 2u);
  press(line, KeyCode::Home);
  press(line, KeyCode::Right);
  ctrl(line, U'k');
  EXPECT_EQ(line.text(), "a");
  type(line, U"bcd");
  press(line, KeyCode::Left);
  ctrl(line, U'u');
  EXPECT_EQ(line.text(), "d");
  EXPECT_EQ(line.cursor(), 0u);
  // Keys that do nothing, and a release of any key.
  for (KeyCode code : {KeyCode::Tab, KeyCode::PageUp, KeyCode::Esc, KeyCode::Insert}) {
    press(line, code);
  }
  ctrl(line, U'x');
  Key release = Key::character(U'z');
  release.kind = os::KeyKind::Release;
  line.handle_key(release);
  EXPECT_EQ(line.text(), "d");
  // Alt and Shift characters are typed; a wide character is one character.
  line.handle_key(Key::character(U'é', os::kAlt));
  line.handle_key(Key::character(U'世', os::kShift));
  EXPECT_EQ(line.text(), "é世d");
}

TEST(InputLine, CtrlWRemovesTheWordBeforeTheCursor) {
  InputLine line;
  type(line, U"git commit  -m");
  ctrl(line, U'w');
  EXPECT_EQ(line.text(), "git commit  ");
  ctrl(line, U'w');
  EXPECT_EQ(line.text(), "git ");
  press(line, KeyCode::Home);
  ctrl(line, U'w');
  EXPECT_EQ(line.text(), "git ");
}

TEST(InputLine, CtrlCAndCtrlD) {
  InputLine line;
  EXPECT_TRUE(std::holds_alternative<InputOutcome::Interrupted>(ctrl(line, U'c').value));
  EXPECT_TRUE(std::holds_alternative<InputOutcome::Eof>(ctrl(line, U'd').value));
  type(line, U"abc");
  EXPECT_TRUE(std::holds_alternative<InputOutcome::Continue>(ctrl(line, U'c').value));
  EXPECT_EQ(line.text(), "");
  type(line, U"ab");
  press(line, KeyCode::Home);
  EXPECT_TRUE(std::holds_alternative<InputOutcome::Continue>(ctrl(line, U'd').value));
  EXPECT_EQ(line.text(), "b");
}

TEST(InputLine, SubmitAndHistory) {
  InputLine line;
  type(line, U"  ");
  EXPECT_EQ(submitted(press(line, KeyCode::Enter)), "  ");
  EXPECT_TRUE(line.history().empty());
  for (int i = 0; i < 2; ++i) {
    type(line, U"ls");
    EXPECT_EQ(submitted(press(line, KeyCode::Enter)), "ls");
  }
  EXPECT_EQ(line.history(), std::vector<std::string>{"ls"});
  type(line, U" pwd ");
  press(line, KeyCode::Enter);
  EXPECT_EQ(line.history(), (std::vector<std::string>{"ls", " pwd "}));
  EXPECT_EQ(line.text(), "");
  EXPECT_EQ(line.cursor(), 0u);
}

TEST(InputLine, RecallWalksHistoryAndComesBackToTheUnsentText) {
  InputLine empty;
  press(empty, KeyCode::Up);
  EXPECT_EQ(empty.text(), "");

  InputLine line;
  for (auto text : {U"first", U"second"}) {
    type(line, text);
    press(line, KeyCode::Enter);
  }
  type(line, U"draft");
  const std::vector<std::pair<KeyCode, std::string>> steps = {
      {KeyCode::Up, "second"},   {KeyCode::Up, "first"},   {KeyCode::Up, "first"},
      {KeyCode::Down, "second"}, {KeyCode::Down, "draft"}, {KeyCode::Down, "draft"}};
  for (const auto& [key, want] : steps) {
    press(line, key);
    EXPECT_EQ(line.text(), want);
    EXPECT_EQ(line.cursor(), want.size());
  }
  // Edits to a recalled entry are not kept when recall moves on.
  press(line, KeyCode::Up);
  type(line, U"!");
  press(line, KeyCode::Up);
  press(line, KeyCode::Down);
  EXPECT_EQ(line.text(), "second");
}

TEST(InputLine, PasteNormalisesLineEnds) {
  InputLine line;
  type(line, U"<>");
  press(line, KeyCode::Left);
  line.paste("a\r\nb\rc");
  EXPECT_EQ(line.text(), "<a\nb\nc>");
  EXPECT_EQ(rows(line.layout(20)), (std::vector<std::string>{"<a", "b", "c>"}));
}

TEST(InputLine, LayoutWrapsByCharacterAndPlacesTheCursor) {
  InputLine line;
  EXPECT_EQ(rows(line.layout(10)), std::vector<std::string>{""});
  type(line, U"abcd");
  InputLayout l = line.layout(4);
  // A full last row puts the cursor on a new empty row.
  EXPECT_EQ(rows(l), (std::vector<std::string>{"abcd", ""}));
  EXPECT_EQ(l.cursor_row, 1u);
  EXPECT_EQ(l.cursor_column, 0u);
  // Width 1 counts as 2.
  EXPECT_EQ(rows(line.layout(1)), (std::vector<std::string>{"ab", "cd", ""}));

  InputLine wide;
  type(wide, U"a世b");
  press(wide, KeyCode::Left);
  press(wide, KeyCode::Left);
  l = wide.layout(2);
  // The wide character never splits: it moves to the next row, and the cursor with it.
  EXPECT_EQ(rows(l), (std::vector<std::string>{"a", "世", "b"}));
  EXPECT_EQ(l.cursor_row, 1u);
  EXPECT_EQ(l.cursor_column, 0u);
  l = wide.layout(10);
  EXPECT_EQ(l.cursor_row, 0u);
  EXPECT_EQ(l.cursor_column, 1u);
}

TEST(InputLine, LayoutCountsCharactersAsTheyAreDrawn) {
  struct Case {
    std::u32string text;
    std::size_t left;  // Left presses after typing
    std::size_t width;
    std::vector<std::string> rows;
    std::size_t cursor_column, cursor_row;
  };
  const std::vector<Case> cases = {
      // A tab is drawn as four spaces: the cursor after it is four columns on.
      {U"a\tb", 0, 20, {"a    b"}, 6, 0},
      {U"a\tb", 1, 20, {"a    b"}, 5, 0},
      {U"a\tb", 2, 20, {"a    b"}, 1, 0},
      // The tab moves to the next row whole when its four columns do not fit.
      {U"abcd\tx", 0, 6, {"abcd", "    x"}, 5, 1},
      // A bidirectional control is drawn as its code point.
      {U"a\u202Eb", 0, 20, {"aU+202Eb"}, 8, 0},
  };
  for (const Case& c : cases) {
    InputLine line;
    type(line, c.text);
    for (std::size_t i = 0; i < c.left; ++i) press(line, KeyCode::Left);
    const InputLayout l = line.layout(c.width);
    const std::string name = text_of(c.text) + " left " + std::to_string(c.left);
    EXPECT_EQ(rows(l), c.rows) << name;
    EXPECT_EQ(l.cursor_column, c.cursor_column) << name;
    EXPECT_EQ(l.cursor_row, c.cursor_row) << name;
  }
}

TEST(InputLine, FirstShownRowKeepsTheCursorsRowInView) {
  InputLine line;
  line.paste("1\n2\n3\n4\n5\n6\n7\n8\n9\n10");
  InputLayout l = line.layout(20);
  ASSERT_EQ(l.cursor_row, 9u);
  EXPECT_EQ(first_shown_row(l, 6), 4u);
  EXPECT_EQ(first_shown_row(l, 10), 0u);
  EXPECT_EQ(first_shown_row(l, 40), 0u);
  EXPECT_EQ(first_shown_row(l, 0), 9u) << "at least the cursor's row";
  for (int i = 0; i < 7; ++i) press(line, KeyCode::Left);  // back to the end of row 6
  l = line.layout(20);
  ASSERT_EQ(l.cursor_row, 6u);
  EXPECT_EQ(first_shown_row(l, 6), 1u);
}

}  // namespace
}  // namespace zorvi::screen
