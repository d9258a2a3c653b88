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
  std::size_t cursor_row = 0;
};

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
  // The text wrapped by character at `width` columns (at least 2), with the cursor's place.
  InputLayout layout(std::size_t width) const;

  std::string text() const;
  std::size_t cursor() const { return cursor_; }
  const std::vector<std::string>& history() const { return history_; }

 private:
  void remove(std::size_t from, std::size_t to);

  bool answer_ = false;
  std::u32string chars_;
  std::size_t cursor_ = 0;
  std::vector<std::string> history_;
  std::optional<std::size_t> recall_;
  std::u32string unsent_;
};

// The characters of `text` (ill-formed UTF-8 decoded lossily).
std::u32string chars_of(std::string_view text);
// `chars` as UTF-8.
std::string text_of(std::u32string_view chars);

}  // namespace zorvi::screen
