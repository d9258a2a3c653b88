// The one-line-at-a-time editor in which the person types requests and typed answers.
//
// Both screens feed it key events: the full screen's thread and the inline screen's request
// prompt. It keeps a history of submitted requests for Up and Down, takes bracketed pastes (which
// may hold line feeds), and lays its text out in rows for drawing. Not thread-safe; each screen
// keeps one for the whole session, so the history lasts as long as the session.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "os/terminal.h"
#include "screen/styled_line.h"

namespace zorvi::screen {

struct InputOutcome {
  struct Continue {};
  struct Submitted {
    std::string text;  // what was in the line, as typed (may be blank)
  };
  struct Interrupted {};  // Ctrl-C on an empty line (on an answer's line: on any line)
  struct Eof {};          // Ctrl-D on an empty line
  std::variant<Continue, Submitted, Interrupted, Eof> value;
};

struct InputLayout {
  std::vector<StyledLine> rows;  // at least one
  std::size_t cursor_column = 0;
  std::size_t cursor_row = 0;  // counted from the text's first row
  std::size_t first_row = 0;   // the row that `rows` begin with
};

// The key the input line takes for `key`. A terminal in its own mode makes a line feed of Enter,
// and the keys typed then (before the screen takes the terminal, before a prompt opens, or as a
// turn ends) reach the line as typed: the line feed comes as Ctrl-J. Ctrl-J does nothing in the
// line, so it is Enter, whenever and however it was typed, on both screens.
os::Key line_key(os::Key key);

class InputLine {
 public:
  // A request line: Enter adds what was submitted to the history, and Ctrl-C empties a line
  // that holds text.
  InputLine() = default;
  // A typed answer's line: nothing enters a history, and Ctrl-C answers Interrupted whatever the
  // line holds.
  static InputLine for_answer();

  InputOutcome handle_key(const os::Key& key);
  // Inserts `chars` at the cursor and moves the cursor past them.
  void insert(std::u32string_view chars);
  // A bracketed paste: CR LF and lone CR become LF, then the text is inserted.
  void paste(std::string_view text);
  // Shows the history entry `position` counted from the newest (0); see the key Up.
  void recall(std::size_t position);
  // The text wrapped by character at `width` columns (at least 2), with the cursor's place. Each
  // character counts the columns it is drawn in (a tab four, a bidirectional control six); one
  // that does not fit on a row of its own goes on over the next rows, so that no row is wider
  // than the width. A row also ends after `base::text::most_chars_in_columns` characters, which
  // a long run of zero-width characters reaches. The cursor on a character stands where the
  // character begins.
  InputLayout layout(std::size_t width) const;
  // The rows of `layout(width)` that a box `height` rows high shows: from the first row while
  // the cursor's row is among the first `height`, else ending with the cursor's row (the
  // cursor's row is always among them). Costs time in the rows shown, not in the length of the
  // text, except for the first layout after an edit far before the cursor (the rows before an
  // edit are kept from one layout to the next).
  InputLayout layout_window(std::size_t width, std::size_t height) const;

  bool empty() const { return chars_.empty(); }
  std::string text() const;
  std::size_t cursor() const { return cursor_; }
  const std::vector<std::string>& history() const { return history_; }

 private:
  void remove(std::size_t from, std::size_t to);
  // Drops the rows found for the text from `from` on, where the characters changed.
  void edited(std::size_t from);
  // Finds row starts at width `w` until the row after the one holding character `past` has
  // begun and there are `rows` starts, or the text ends.
  void find_rows(std::size_t w, std::size_t past, std::size_t rows) const;

  bool answer_ = false;
  std::u32string chars_;
  std::size_t cursor_ = 0;
  std::vector<std::string> history_;
  std::optional<std::size_t> recall_;
  std::u32string unsent_;
  // Where a row begins: at character `index`, of which the first `skip` columns as drawn are
  // on the rows before (a character wider than the row).
  struct RowStart {
    std::size_t index = 0;
    std::size_t skip = 0;
    auto operator<=>(const RowStart&) const = default;
  };
  // The row holding the cursor on character `index`: the one its drawing begins on.
  std::size_t row_of(std::size_t index) const;

  // Where the rows of the text begin at `rows_width_`, as far as a layout has needed them;
  // `rows_complete_` once they reach the end of the text.
  mutable std::size_t rows_width_ = 0;
  mutable std::vector<RowStart> row_starts_{RowStart{}};
  mutable bool rows_complete_ = false;
};

// The characters of `text` (ill-formed UTF-8 decoded lossily).
std::u32string chars_of(std::string_view text);
// `chars` as UTF-8.
std::string text_of(std::u32string_view chars);

}  // namespace zorvi::screen
