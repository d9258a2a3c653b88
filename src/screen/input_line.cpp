#include "screen/input_line.h"

#include "base/text/utf8.h"
#include "base/text/white_space.h"
#include "screen/text_width.h"

namespace zorvi::screen {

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

void InputLine::insert(std::u32string_view chars) {
  chars_.insert(cursor_, chars);
  cursor_ += chars.size();
}

void InputLine::paste(std::string_view text) {
  std::string normalised;
  normalised.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      normalised.push_back('\n');
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      normalised.push_back(text[i]);
    }
  }
  insert(chars_of(normalised));
}

void InputLine::remove(std::size_t from, std::size_t to) { chars_.erase(from, to - from); }

void InputLine::recall(std::size_t position) {
  if (position >= history_.size()) return;
  if (!recall_) unsent_ = chars_;
  recall_ = position;
  chars_ = chars_of(history_[history_.size() - 1 - position]);
  cursor_ = chars_.size();
}

InputLine InputLine::for_answer() {
  InputLine line;
  line.answer_ = true;
  return line;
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
      chars_.clear();
      cursor_ = 0;
      recall_.reset();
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
        recall_.reset();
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
  const std::size_t w = std::max<std::size_t>(width, 2);
  std::vector<std::u32string> rows(1);
  std::size_t column = 0;
  InputLayout out;
  bool cursor_placed = false;
  for (std::size_t i = 0; i < chars_.size(); ++i) {
    const char32_t c = chars_[i];
    const bool at_cursor = i == cursor_;
    if (c == U'\n') {
      if (at_cursor) {
        out.cursor_column = column;
        out.cursor_row = rows.size() - 1;
        cursor_placed = true;
      }
      rows.emplace_back();
      column = 0;
      continue;
    }
    const std::size_t cw = char_width(c);
    if (column + cw > w) {
      rows.emplace_back();
      column = 0;
    }
    if (at_cursor) {
      out.cursor_column = column;
      out.cursor_row = rows.size() - 1;
      cursor_placed = true;
    }
    rows.back().push_back(c);
    column += cw;
  }
  if (!cursor_placed) {
    if (column >= w) {
      rows.emplace_back();
      column = 0;
    }
    out.cursor_column = column;
    out.cursor_row = rows.size() - 1;
  }
  for (const std::u32string& row : rows) out.rows.push_back(StyledLine::single(text_of(row), 0));
  return out;
}

}  // namespace zorvi::screen
