/*
 * Holds the text being typed as decoded characters with a cursor, and turns key events into edits
 * or an outcome for the caller. Edits go through insert, remove, recall or a direct replacement of
 * the text, and each reports to edited the first character it changes. That drops the cached row
 * starts from there on; the layout calls find the missing ones again and draw from them. The cache
 * is mutable and refilled in const calls, so even two layouts at once would conflict.
 */
#include "screen/input_line.h"

#include <algorithm>
#include <limits>

#include "base/text/char_class.h"
#include "base/text/utf8.h"
#include "base/text/white_space.h"
#include "screen/text_width.h"

namespace zorvi::screen {

// Each step moves on by the bytes the decoder consumed, so that length must be at least 1 for the
// loop to end.
std::u32string chars_of(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const base::text::DecodedChar c = base::text::decode_char(text, i);
    out.push_back(c.value);
    i += c.length;
  }
  return out;
}

std::string text_of(std::u32string_view chars) {
  std::string out;
  out.reserve(chars.size());
  for (char32_t c : chars) base::text::append_utf8(out, c);
  return out;
}

std::string InputLine::text() const { return text_of(chars_); }

// The edit is reported at the old cursor, where the new characters go in, before the cursor moves
// past them.
void InputLine::insert(std::u32string_view chars) {
  edited(cursor_);
  chars_.insert(cursor_, chars);
  cursor_ += chars.size();
}

void InputLine::paste(std::string_view text) {
  std::string normalised;
  normalised.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      normalised.push_back('\n');
      // Skips the LF of a CR LF pair, so that "a\r\nb\rc" becomes "a\nb\nc" with no empty line
      // between a and b.
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      normalised.push_back(text[i]);
    }
  }
  insert(chars_of(normalised));
}

// Removes the characters in [from, to) and leaves the cursor alone, so a caller that deletes
// before the cursor must move it. It needs from <= to <= the text's length.
void InputLine::remove(std::size_t from, std::size_t to) {
  edited(from);
  chars_.erase(from, to - from);
}

void InputLine::recall(std::size_t position) {
  // Past the oldest entry nothing changes, so Up stops there; with an empty history, as on an
  // answer's line, it does nothing.
  if (position >= history_.size()) return;
  // Saved only on the first step into the history; later steps would overwrite the unsent text
  // with a recalled entry. Edits to a recalled entry change this copy alone and are lost on moving
  // to another.
  if (!recall_) unsent_ = chars_;
  recall_ = position;
  edited(0);
  chars_ = chars_of(history_[history_.size() - 1 - position]);
  cursor_ = chars_.size();
}

InputLine InputLine::for_answer() {
  InputLine line;
  line.answer_ = true;
  return line;
}

os::Key line_key(os::Key key) {
  // Control must be the sole modifier; with another one held the key passes unchanged.
  if (key.ctrl_char(U'j') && key.modifiers == os::kControl) {
    key.code = os::KeyCode::Enter;
    key.ch = 0;
    key.modifiers = 0;
  }
  return key;
}

InputOutcome InputLine::handle_key(const os::Key& key) {
  using os::KeyCode;
  if (key.kind == os::KeyKind::Release) return {InputOutcome::Continue{}};
  if (key.ctrl() && key.code == KeyCode::Char) {
    switch (key.ch) {
      case U'a':
        cursor_ = 0;
        break;
      case U'e':
        cursor_ = chars_.size();
        break;
      case U'k':
        remove(cursor_, chars_.size());
        break;
      case U'u':
        remove(0, cursor_);
        cursor_ = 0;
        break;
      case U'w': {
        // Spaces before the cursor go first, then the word before them: "ab cd  " with the cursor
        // at its end becomes "ab ".
        std::size_t start = cursor_;
        while (start > 0 && chars_[start - 1] == U' ') --start;
        while (start > 0 && chars_[start - 1] != U' ') --start;
        remove(start, cursor_);
        cursor_ = start;
        break;
      }
      case U'd':
        if (chars_.empty()) return {InputOutcome::Eof{}};
        if (cursor_ < chars_.size()) remove(cursor_, cursor_ + 1);
        break;
      case U'c':
        if (chars_.empty() || answer_) return {InputOutcome::Interrupted{}};
        edited(0);
        chars_.clear();
        cursor_ = 0;
        break;
      default:
        break;
    }
    return {InputOutcome::Continue{}};
  }
  switch (key.code) {
    case KeyCode::Char:
      insert(std::u32string_view(&key.ch, 1));
      break;
    case KeyCode::Backspace:
      if (cursor_ > 0) {
        remove(cursor_ - 1, cursor_);
        --cursor_;
      }
      break;
    case KeyCode::Enter: {
      std::string text = text_of(chars_);
      edited(0);
      chars_.clear();
      cursor_ = 0;
      recall_.reset();
      // Blank text and a repeat of the newest entry are still submitted but not stored; a repeat
      // of an older entry is stored again.
      if (!answer_ && !base::text::is_blank(text) &&
          (history_.empty() || history_.back() != text)) {
        history_.push_back(text);
      }
      return {InputOutcome::Submitted{std::move(text)}};
    }
    case KeyCode::Left:
      if (cursor_ > 0) --cursor_;
      break;
    case KeyCode::Right:
      if (cursor_ < chars_.size()) ++cursor_;
      break;
    case KeyCode::Up:
      recall(recall_ ? *recall_ + 1 : 0);
      break;
    case KeyCode::Down:
      if (!recall_) break;
      if (*recall_ > 0) {
        recall(*recall_ - 1);
      } else {
        // Down from the newest entry leaves the history and brings back the text saved by the
        // first Up.
        recall_.reset();
        edited(0);
        chars_ = std::move(unsent_);
        unsent_.clear();
        cursor_ = chars_.size();
      }
      break;
    case KeyCode::Home:
      cursor_ = 0;
      break;
    case KeyCode::End:
      cursor_ = chars_.size();
      break;
    case KeyCode::Delete:
      if (cursor_ < chars_.size()) remove(cursor_, cursor_ + 1);
      break;
    default:
      break;
  }
  return {InputOutcome::Continue{}};
}

InputLayout InputLine::layout(std::size_t width) const {
  return layout_window(width, std::numeric_limits<std::size_t>::max());
}

// A start at `from` itself goes too, since the width of the character there helped decide whether
// it began a new row. The first start, {0, 0}, always stays: row_of and find_rows rely on the list
// never being empty.
void InputLine::edited(std::size_t from) {
  // A row's start depends only on the characters up to it, so the rows before `from` stay.
  while (row_starts_.size() > 1 && row_starts_.back().index >= from) row_starts_.pop_back();
  rows_complete_ = false;
}

void InputLine::find_rows(std::size_t w, std::size_t past, std::size_t rows) const {
  if (rows_width_ != w) {
    rows_width_ = w;
    row_starts_.assign(1, RowStart{});
    rows_complete_ = false;
  }
  const std::size_t most_chars = base::text::most_chars_in_columns(w);
  const RowStart cursor{past, 0};
  // Every row begins at column 0, so the search goes on from the last row found.
  RowStart at = row_starts_.back();
  std::size_t column = 0;
  std::size_t chars = 0;
  const auto begin_row = [&](RowStart start) {
    row_starts_.push_back(start);
    at = start;
    column = 0;
    chars = 0;
  };
  while (!rows_complete_ && (row_starts_.back() <= cursor || row_starts_.size() < rows)) {
    if (at.index == chars_.size()) {
      rows_complete_ = true;
      break;
    }
    const char32_t c = chars_[at.index];
    // Tested before the width, so a line feed after a full row ends that row instead of adding an
    // empty one: "ab\n" at width 2 has starts 0 and 3.
    if (c == U'\n') {
      begin_row(RowStart{at.index + 1, 0});
      continue;
    }
    // Counted as drawn: a tab shows as four spaces.
    const std::size_t cw = shown_width(c) - at.skip;
    // The test for column > 0 lets a character too wide for any row reach the split below; without
    // it, such a character would begin new rows forever.
    if (chars == most_chars || (column > 0 && column + cw > w)) {
      begin_row(at);
      continue;
    }
    // A tab at width 3 gives the starts {i, 0} and {i, 3}: three columns on the first row, then
    // the one that is left.
    if (cw > w) {
      // Alone wider than the row: what fits here, the rest from the next row on. Only a tab and
      // a control drawn as its code point are that wide, and both are drawn in ASCII.
      begin_row(RowStart{at.index, at.skip + w});
      continue;
    }
    column += cw;
    ++chars;
    at = RowStart{at.index + 1, 0};
  }
}

std::size_t InputLine::row_of(std::size_t index) const {
  // The first start after {index, 0}, less one. For a character split as {5, 0} and {5, 3}, index
  // 5 gives the row of {5, 0}.
  const auto after = std::upper_bound(row_starts_.begin(), row_starts_.end(), RowStart{index, 0});
  return static_cast<std::size_t>(after - row_starts_.begin() - 1);
}

InputLayout InputLine::layout_window(std::size_t width, std::size_t height) const {
  constexpr std::size_t kAll = std::numeric_limits<std::size_t>::max();
  // Two columns let a double-width character fit whole, so that only characters drawn in ASCII are
  // ever split.
  const std::size_t w = std::max<std::size_t>(width, 2);
  const std::size_t h = std::max<std::size_t>(height, 1);
  InputLayout out;
  find_rows(w, cursor_, 0);
  out.cursor_row = row_of(cursor_);
  const RowStart row = row_starts_[out.cursor_row];
  for (std::size_t i = row.index; i < cursor_; ++i) out.cursor_column += shown_width(chars_[i]);
  // The sum counted a split character in full; the columns drawn on earlier rows come off. The
  // minimum keeps the unsigned value from wrapping.
  out.cursor_column -= std::min(out.cursor_column, row.skip);
  // A cursor after a full last row stands on a row of its own.
  std::size_t added_rows = 0;
  if (cursor_ == chars_.size() && out.cursor_column >= w) {
    ++out.cursor_row;
    out.cursor_column = 0;
    added_rows = 1;
  }
  // With height 5 and the cursor on row 7, the box begins at row 3 and `end` is 8. `end` stays at
  // the maximum when adding the height would overflow.
  out.first_row = out.cursor_row + 1 < h ? 0 : out.cursor_row + 1 - h;
  const std::size_t end = h < kAll - out.first_row ? out.first_row + h : kAll;
  // One start more than the rows shown, because a row's end is known from the start of the next.
  find_rows(w, cursor_, end < kAll ? end + 1 : kAll);
  // Without the end of the text, the last start found begins a row whose end is not known yet.
  const std::size_t known =
      rows_complete_ ? row_starts_.size() + added_rows : row_starts_.size() - 1;
  const RowStart text_end{chars_.size(), 0};
  for (std::size_t r = out.first_row; r < std::min(end, known); ++r) {
    const RowStart from = r < row_starts_.size() ? row_starts_[r] : text_end;
    const RowStart to = r + 1 < row_starts_.size() ? row_starts_[r + 1] : text_end;
    // The row as drawn; a character split between rows gives each its columns (drawn in ASCII).
    std::string shown;
    const std::size_t last = to.skip > 0 ? to.index + 1 : to.index;
    for (std::size_t i = from.index; i < last; ++i) {
      if (chars_[i] == U'\n') break;  // only ever a row's last character
      const std::size_t begun = shown.size();
      append_shown(shown, chars_[i]);
      // The tail is cut before the head, as both skips count from the character's first column.
      // For a six-column character from skip 2 to skip 4, it keeps four and then drops two.
      if (i == to.index) shown.resize(begun + to.skip);
      if (i == from.index) shown.erase(begun, from.skip);
    }
    out.rows.push_back(StyledLine::single(shown, 0));
  }
  return out;
}

}  // namespace zorvi::screen
