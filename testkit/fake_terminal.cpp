/*
 * Plays a console for a screen under test, with written bytes going one way and input events the
 * other. write() records its bytes and hands them to play(), which interprets escape sequences and
 * passes characters to put(); that wraps and scrolls through line_feed(). Typed keys, pushed
 * events and resizes join one queue, which poll_event() empties from the front. Once the object is
 * built, one mutex guards this state and the helpers that change the model rely on their caller
 * holding it. One condition variable wakes both a waiting poll and wait_polls().
 */
#include "testkit/fake_terminal.h"

#include <algorithm>
#include <charconv>

#include "base/text/utf8.h"

namespace zorvi::testkit {

FakeTerminal::FakeTerminal(std::uint16_t columns, std::uint16_t rows,
                           std::function<unsigned(char32_t)> char_width)
    : columns_(columns), rows_(rows), char_width_(std::move(char_width)) {
  model_size();
}

// Blanks the whole model. Only the grid is capped: columns_ and rows_ keep the full size, so a
// console 65535 columns wide gets 4096 cells a row but still wraps at 65535.
void FakeTerminal::model_size() {
  grid_columns_ = std::min<std::size_t>(columns_, kModelColumns);
  grid_rows_ = std::min<std::size_t>(rows_, kModelRows);
  grid_.assign(grid_rows_, std::u32string(grid_columns_, U' '));
}

std::expected<os::TerminalSize, std::error_code> FakeTerminal::size() {
  // Runs before the lock is taken, because the hook may call type(), which locks the same
  // non-recursive mutex.
  if (on_size) on_size();
  std::lock_guard lock(mutex_);
  if (fail_size_) return std::unexpected(std::make_error_code(std::errc::not_a_stream));
  return os::TerminalSize{columns_, rows_};
}

std::expected<void, std::error_code> FakeTerminal::write(std::string_view bytes) {
  std::lock_guard lock(mutex_);
  // A failed write leaves no trace: nothing is recorded, counted or played.
  if (fail_writes_) return std::unexpected(std::make_error_code(std::errc::io_error));
  output_.append(bytes);
  ++writes_;
  play(bytes);
  cv_.notify_all();
  return {};
}

std::expected<std::optional<os::TerminalEvent>, std::error_code> FakeTerminal::poll_event(
    std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // Counted before the wait, and even if the poll is about to fail, so a test learns that the
  // screen thread has come back for more input while that thread is still waiting.
  if (timeout.count() > 0) {
    ++polls_;
    cv_.notify_all();
  }
  if (fail_polls_) return std::unexpected(std::make_error_code(std::errc::io_error));
  // The queue is checked before any waiting, so a poll with a zero timeout still gets an event
  // that is already there.
  cv_.wait_for(lock, timeout, [&] { return !events_.empty(); });
  if (events_.empty()) return std::optional<os::TerminalEvent>();
  os::TerminalEvent e = std::move(events_.front());
  events_.pop_front();
  return std::optional<os::TerminalEvent>(std::move(e));
}

std::vector<os::TerminalEvent> FakeTerminal::take_typed_ahead(os::TypedCtrlC ctrl_c) {
  std::lock_guard lock(mutex_);
  std::vector<os::TerminalEvent> taken;
  std::deque<os::TerminalEvent> left;
  // Splits the queue in one pass, so both the events taken and those left keep their order.
  for (os::TerminalEvent& e : events_) {
    const bool stays = std::holds_alternative<os::Resize>(e) ||
                       (ctrl_c == os::TypedCtrlC::Leave && os::is_ctrl_c(e));
    if (stays) {
      left.push_back(std::move(e));
    } else {
      taken.push_back(std::move(e));
    }
  }
  events_ = std::move(left);
  // What `type` fed is decoded already: the decoder holds at most a paste under way, which this
  // drops up to its end marker.
  for (os::TerminalEvent& e : decoder_.take_all(ctrl_c)) taken.push_back(std::move(e));
  return taken;
}

std::size_t FakeTerminal::take_typed_ahead_ctrl_c() {
  std::lock_guard lock(mutex_);
  return std::erase_if(events_, os::is_ctrl_c);
}

void FakeTerminal::type(std::string_view bytes) {
  std::lock_guard lock(mutex_);
  decoder_.feed(bytes);
  // Flushed on every call, so keys are ready as soon as type() returns; a key's byte sequence
  // should therefore be fed in one call.
  decoder_.flush();
  while (auto e = decoder_.next()) events_.push_back(std::move(*e));
  cv_.notify_all();
}

void FakeTerminal::push_event(os::TerminalEvent event) {
  std::lock_guard lock(mutex_);
  events_.push_back(std::move(event));
  cv_.notify_all();
}

// Size, model and event change under one lock, so a thread that receives the Resize event already
// gets the new size from size(). The picture is lost, while the scrollback stays.
void FakeTerminal::resize(std::uint16_t columns, std::uint16_t rows) {
  std::lock_guard lock(mutex_);
  columns_ = columns;
  rows_ = rows;
  model_size();
  x_ = y_ = 0;
  events_.push_back(os::Resize{{columns, rows}});
  cv_.notify_all();
}

void FakeTerminal::fail_size(bool fail) {
  std::lock_guard lock(mutex_);
  fail_size_ = fail;
}

void FakeTerminal::fail_writes(bool fail) {
  std::lock_guard lock(mutex_);
  fail_writes_ = fail;
}

void FakeTerminal::fail_polls(bool fail) {
  std::lock_guard lock(mutex_);
  fail_polls_ = fail;
}

std::string FakeTerminal::output() const {
  std::lock_guard lock(mutex_);
  return output_;
}

std::string FakeTerminal::take_output() {
  std::lock_guard lock(mutex_);
  // Only the offset moves on and output_ is never cut: after "abc", a take, and "de", the next
  // take gives "de" while output() gives "abcde".
  std::string out = output_.substr(taken_);
  taken_ = output_.size();
  return out;
}

std::size_t FakeTerminal::writes() const {
  std::lock_guard lock(mutex_);
  return writes_;
}

std::vector<std::string> FakeTerminal::screen() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& row : grid_) out.push_back(row_text(row));
  return out;
}

std::vector<std::string> FakeTerminal::scrollback() const {
  std::lock_guard lock(mutex_);
  return scrollback_;
}

std::pair<std::size_t, std::size_t> FakeTerminal::cursor() const {
  std::lock_guard lock(mutex_);
  return {x_, y_};
}

bool FakeTerminal::cursor_visible() const {
  std::lock_guard lock(mutex_);
  return cursor_visible_;
}

// `count` is a total since construction, so to wait for a further poll a test adds to what polls()
// returned.
bool FakeTerminal::wait_polls(std::size_t count) const {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return polls_ >= count; });
}

std::size_t FakeTerminal::polls() const {
  std::lock_guard lock(mutex_);
  return polls_;
}

std::string FakeTerminal::row_text(const std::u32string& row) {
  // Trailing spaces dropped before the rest is encoded: most of a large console is blank.
  const std::size_t end = row.find_last_not_of(U' ') + 1;  // 0 when blank
  std::string line;
  for (std::size_t i = 0; i < end; ++i) {
    // A zero cell is the right half of a two-column character, whose code point stands in the cell
    // before it.
    if (row[i] != 0) base::text::append_utf8(line, row[i]);
  }
  return line;
}

void FakeTerminal::line_feed() {
  x_ = 0;  // output newline translation is on
  // Compares with the console's rows, not the model's, so on a console taller than the model the
  // cursor can move on below the grid without scrolling it.
  if (y_ + 1 < rows_) {
    ++y_;
  } else if (!grid_.empty()) {
    scrollback_.push_back(row_text(grid_.front()));
    grid_.erase(grid_.begin());
    grid_.emplace_back(grid_columns_, U' ');
  }
}

// With 10 columns and the cursor at 9, a two-column character does not fit (9 + 2 > 10): it goes
// to the next row, takes cells 0 and 1 and leaves the cursor at 2.
void FakeTerminal::put(char32_t c) {
  if (c == '\n') {
    line_feed();
    return;
  }
  if (c == '\r') {
    x_ = 0;
    return;
  }
  const unsigned w = char_width_ ? char_width_(c) : 1;
  // A character of no width, such as a combining mark, is neither stored nor moves the cursor.
  if (w == 0) return;
  // A character past the right edge goes to the next row, as on a terminal that wraps lines.
  // The cursor stays past the last column until then, so a line that ends exactly at the edge
  // takes no further row.
  if (x_ + w > columns_) line_feed();
  if (x_ + w > columns_) return;  // wider than the whole console
  // Outside the model the character is not stored, but the cursor still advances below, so lines
  // wrap where the full-size console would wrap them.
  if (y_ < grid_rows_ && x_ < grid_columns_) {
    grid_[y_][x_] = c;
    if (w == 2 && x_ + 1 < grid_columns_) grid_[y_][x_ + 1] = 0;
  }
  x_ += w;
}

void FakeTerminal::play(std::string_view bytes) {
  // Puts what the last write left unfinished in front: "ESC[3" followed by "1mX" is read as one
  // colour sequence and an X.
  std::string data = pending_ + std::string(bytes);
  pending_.clear();
  std::size_t i = 0;
  while (i < data.size()) {
    const auto b = static_cast<unsigned char>(data[i]);
    if (b == 0x1B) {
      if (i + 1 >= data.size()) {
        pending_ = data.substr(i);
        return;
      }
      if (data[i + 1] != '[') {
        i += 2;
        continue;
      }
      std::size_t j = i + 2;
      while (j < data.size() && !(data[j] >= 0x40 && data[j] <= 0x7E)) ++j;
      if (j >= data.size()) {
        pending_ = data.substr(i);
        return;
      }
      const std::string_view params(data.data() + i + 2, j - i - 2);
      const char final = data[j];
      std::vector<std::size_t> nums;
      std::size_t p = 0;
      const bool priv = !params.empty() && params[0] == '?';
      if (priv) p = 1;
      // Runs once even without parameters, so nums gets at least one entry. "2;5" gives 2 and 5;
      // an empty field gives 0, as from_chars then leaves v untouched.
      while (p <= params.size()) {
        std::size_t q = params.find(';', p);
        if (q == std::string_view::npos) q = params.size();
        std::size_t v = 0;
        std::from_chars(params.data() + p, params.data() + q, v);
        nums.push_back(v);
        p = q + 1;
      }
      // Zero counts as not given. With a default of 1 the result is at least 1, so the "- 1" in
      // the cursor moves cannot wrap around.
      auto num = [&](std::size_t k, std::size_t def) {
        return k < nums.size() && nums[k] != 0 ? nums[k] : def;
      };
      if (priv) {
        if (num(0, 0) == 25) cursor_visible_ = final == 'h';
      } else if (final == 'H') {
        // Positions are counted from 1 in the sequence and from 0 here: "ESC[3;5H" sets row 2,
        // column 4. The column may equal columns_, the place the cursor has after a full line.
        y_ = std::min<std::size_t>(num(0, 1) - 1, rows_ ? rows_ - 1 : 0);
        x_ = std::min<std::size_t>(num(1, 1) - 1, columns_);
      } else if (final == 'J') {
        // Mode 2 blanks every row; mode 0, also meant when no number is given, blanks from the
        // cursor to the end. Neither moves the cursor.
        const std::size_t mode = nums.empty() ? 0 : nums[0];
        if (mode == 2) {
          for (auto& row : grid_) row.assign(grid_columns_, U' ');
        } else if (y_ < grid_rows_) {
          for (std::size_t c = x_; c < grid_columns_; ++c) grid_[y_][c] = U' ';
          for (std::size_t r = y_ + 1; r < grid_rows_; ++r) grid_[r].assign(grid_columns_, U' ');
        }
      } else if (final == 'A') {
        y_ -= std::min(y_, num(0, 1));
        // A cursor resting past the last column is brought back onto it when it moves up.
        if (columns_ > 0) x_ = std::min<std::size_t>(x_, columns_ - 1);
      } else if (final == 'G') {
        x_ = std::min<std::size_t>(num(0, 1) - 1, columns_);
      }
      // Sequences not handled above, such as colours, are skipped whole and leave the model as it
      // was.
      i = j + 1;
      continue;
    }
    if (b >= 0x80) {
      const auto d = base::text::decode_char(data, i);
      // An invalid character that reaches the end of the data with fewer than four bytes, the
      // longest UTF-8 form, may only be cut off, so it waits for the next write.
      if (!d.valid && i + d.length >= data.size() && data.size() - i < 4) {
        pending_ = data.substr(i);
        return;
      }
      put(d.value);
      i += d.length;
      continue;
    }
    put(b);
    ++i;
  }
}

}  // namespace zorvi::testkit
