#include "screen/input_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "screen/text_width.h"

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
  ASSERT_EQ(line.layout(20).cursor_row, 9u);
  EXPECT_EQ(line.layout_window(20, 6).first_row, 4u);
  EXPECT_EQ(line.layout_window(20, 10).first_row, 0u);
  EXPECT_EQ(line.layout_window(20, 40).first_row, 0u);
  EXPECT_EQ(line.layout_window(20, 0).first_row, 9u) << "at least the cursor's row";
  for (int i = 0; i < 7; ++i) press(line, KeyCode::Left);  // back to the end of row 6
  ASSERT_EQ(line.layout(20).cursor_row, 6u);
  EXPECT_EQ(line.layout_window(20, 6).first_row, 1u);
}

// A character drawn wider than the row goes on over the next rows: no row is wider than the
// width, the rows hold all that is drawn, and the cursor on it stands where it begins.
TEST(InputLine, ACharacterWiderThanTheRowIsSplitAcrossRows) {
  struct Case {
    std::u32string text;
    std::size_t width;
    std::vector<std::string> rows;
  };
  const Case cases[] = {
      {U"a\u202Eb", 2, {"a", "U+", "20", "2E", "b"}},
      {U"a\u202Eb", 3, {"a", "U+2", "02E", "b"}},
      {U"a\u202Eb", 4, {"a", "U+20", "2Eb"}},
      {U"a\u202Eb", 5, {"a", "U+202", "Eb"}},
      {U"a\tb", 2, {"a", "  ", "  ", "b"}},
      {U"a\tb", 3, {"a", "   ", " b"}},
      {U"a\tb", 4, {"a", "    ", "b"}},
      {U"a\tb", 5, {"a    ", "b"}},
      {U"\u2066\t\u2069", 5, {"U+206", "6    ", "U+206", "9"}},
      {U"x\n\u202E\n", 4, {"x", "U+20", "2E", ""}},
  };
  for (const Case& c : cases) {
    const std::string name = text_of(c.text) + " at " + std::to_string(c.width);
    // What the whole text shows, and where each character's drawing begins in it.
    std::string drawn;
    std::vector<std::size_t> begins;
    for (char32_t ch : c.text) {
      begins.push_back(drawn.size());
      if (ch != U'\n') append_shown(drawn, ch);
    }
    begins.push_back(drawn.size());
    for (std::size_t cursor = 0; cursor <= c.text.size(); ++cursor) {
      InputLine line;
      line.insert(c.text);
      for (std::size_t i = cursor; i < c.text.size(); ++i) press(line, KeyCode::Left);
      const InputLayout l = line.layout(c.width);
      const std::vector<std::string> got = rows(l);
      if (cursor == c.text.size()) {
        EXPECT_EQ(got, c.rows) << name;
      }
      std::string joined;
      std::size_t cursor_at = std::string::npos;  // the cursor's place in what is drawn
      for (std::size_t r = 0; r < got.size(); ++r) {
        EXPECT_LE(display_width(got[r]), c.width) << name << " row " << r;
        if (r == l.cursor_row) cursor_at = joined.size() + l.cursor_column;
        joined += got[r];
      }
      EXPECT_EQ(joined, drawn) << name;
      EXPECT_EQ(cursor_at, begins[cursor]) << name << " cursor " << cursor;
    }
  }
}

TEST(InputLine, AWindowShowsTheRowsAroundTheCursor) {
  struct Case {
    std::u32string text;
    std::size_t back;  // Left presses after typing
    std::size_t width;
    std::size_t height;
    std::vector<std::string> rows;
    std::size_t first_row;
    std::size_t cursor_column;
    std::size_t cursor_row;
  };
  const Case cases[] = {
      // Five full rows: the cursor at the end is on a sixth, empty one.
      {U"abcdefghij", 0, 2, 3, {"gh", "ij", ""}, 3, 0, 5},
      {U"abcdefghij", 10, 2, 3, {"ab", "cd", "ef"}, 0, 0, 0},
      {U"abcdefghij", 3, 2, 3, {"cd", "ef", "gh"}, 1, 1, 3},
      {U"a\nb\nc\nd", 3, 9, 2, {"b", "c"}, 1, 0, 2},
      {U"a\nb\nc\nd", 4, 9, 2, {"a", "b"}, 0, 1, 1},  // on the line feed that ends "b"
      {U"abc", 0, 9, 6, {"abc"}, 0, 3, 0},
      {U"", 0, 9, 6, {""}, 0, 0, 0},
  };
  for (const Case& c : cases) {
    InputLine line;
    type(line, c.text);
    for (std::size_t i = 0; i < c.back; ++i) press(line, KeyCode::Left);
    const InputLayout l = line.layout_window(c.width, c.height);
    EXPECT_EQ(rows(l), c.rows) << c.back;
    EXPECT_EQ(l.first_row, c.first_row) << c.back;
    EXPECT_EQ(l.cursor_column, c.cursor_column) << c.back;
    EXPECT_EQ(l.cursor_row, c.cursor_row) << c.back;
  }
}

// A row ends after four characters to a column even when they take no column, so that a long
// run of combining marks is laid out and drawn a few rows at a time.
TEST(InputLine, ZeroWidthCharactersFillRowsToo) {
  InputLine line;
  line.insert(U"e" + std::u32string(999, U'\u0301'));
  std::u32string forty(39, U'\u0301');
  const std::string first = text_of(U"e" + forty);
  const std::string marks = text_of(forty + U'\u0301');
  InputLayout l = line.layout_window(10, 6);
  EXPECT_EQ(rows(l), std::vector<std::string>(6, marks));
  EXPECT_EQ(l.first_row, 19u);
  EXPECT_EQ(l.cursor_row, 24u);
  EXPECT_EQ(l.cursor_column, 0u);
  press(line, KeyCode::Home);
  l = line.layout_window(10, 2);
  EXPECT_EQ(rows(l), (std::vector<std::string>{first, marks}));
  EXPECT_EQ(l.cursor_row, 0u);
  EXPECT_EQ(l.cursor_column, 0u);
  EXPECT_EQ(line.layout(10).rows.size(), 25u);
}

// The window of a line that was laid out before it was edited is that of a line typed afresh
// with the same text and cursor: no edit leaves rows of the old text behind.
TEST(InputLine, AWindowAfterEditsIsThatOfTheSameTextTypedAfresh) {
  const auto fresh_window = [](const InputLine& edited, std::size_t width) {
    InputLine fresh;
    fresh.insert(chars_of(edited.text()));
    for (std::size_t i = edited.cursor(); i < chars_of(edited.text()).size(); ++i) {
      press(fresh, KeyCode::Left);
    }
    return fresh.layout_window(width, 6);
  };
  const auto expect_same = [&](const InputLine& edited, const std::string& step) {
    for (const std::size_t width : {std::size_t{3}, std::size_t{7}}) {
      const InputLayout got = edited.layout_window(width, 6);
      const InputLayout want = fresh_window(edited, width);
      EXPECT_EQ(rows(got), rows(want)) << step << " at " << width;
      EXPECT_EQ(got.first_row, want.first_row) << step << " at " << width;
      EXPECT_EQ(got.cursor_column, want.cursor_column) << step << " at " << width;
      EXPECT_EQ(got.cursor_row, want.cursor_row) << step << " at " << width;
    }
  };
  InputLine line;
  line.paste("the first line\nsecond 世界 line\tthat\u202E wraps\n\nla" +
             text_of(std::u32string(30, U'\u0301')) + "st");
  expect_same(line, "paste");
  for (int i = 0; i < 20; ++i) press(line, KeyCode::Left);
  expect_same(line, "left");
  type(line, U"世x");
  expect_same(line, "typed in the middle");
  press(line, KeyCode::Backspace);
  press(line, KeyCode::Backspace);
  press(line, KeyCode::Backspace);
  expect_same(line, "backspace");
  press(line, KeyCode::Delete);
  expect_same(line, "delete");
  ctrl(line, U'w');
  expect_same(line, "word removed");
  ctrl(line, U'k');
  expect_same(line, "rest removed");
  press(line, KeyCode::Home);
  line.paste("a\nb");
  expect_same(line, "paste at the start");
  ctrl(line, U'u');
  expect_same(line, "start removed");
  ctrl(line, U'e');
  ctrl(line, U'd');
  expect_same(line, "at the end");
  type(line, U"abc");
  line.handle_key(Key::of(KeyCode::Enter));
  type(line, U"new");
  expect_same(line, "a new request");
  press(line, KeyCode::Up);
  expect_same(line, "recalled");
  press(line, KeyCode::Down);
  expect_same(line, "back to the new one");
  ctrl(line, U'c');
  expect_same(line, "cleared");
}

}  // namespace
}  // namespace zorvi::screen
