// A console for screen tests: a fixed size, every byte written recorded, keys fed by the test.
//
// Written bytes are also played on a small model of a terminal (cursor moves, clearing, text
// that wraps at the right edge, rows scrolled off the top kept as scrollback; colours are
// ignored), so a test can compare what the console shows with a golden picture. The model holds
// at most kModelColumns × kModelRows cells: of a larger console (up to the 65535 × 65535 a
// terminal can report) it shows the top left part, larger than any frame a screen draws.
// Keys go through the real key decoder when fed as bytes. Safe to use from the test thread while
// the screen thread polls it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "os/terminal.h"

namespace zorvi::testkit {

class FakeTerminal final : public os::Terminal {
 public:
  static constexpr std::size_t kModelColumns = 4096;
  static constexpr std::size_t kModelRows = 2048;

  // `char_width` tells the model how many columns a character takes (the screen's own rule).
  FakeTerminal(std::uint16_t columns, std::uint16_t rows,
               std::function<unsigned(char32_t)> char_width);

  std::expected<os::TerminalSize, std::error_code> size() override;
  std::expected<void, std::error_code> write(std::string_view bytes) override;
  std::expected<std::optional<os::TerminalEvent>, std::error_code> poll_event(
      std::chrono::milliseconds timeout) override;
  // Takes the typed events the screen has not polled yet (a resize is no key: it stays), and
  // drops the rest of a paste under way.
  std::vector<os::TerminalEvent> take_typed_ahead(os::TypedCtrlC ctrl_c) override;
  // Takes the Ctrl-C keys out of the typed events the screen has not polled yet.
  std::size_t take_typed_ahead_ctrl_c() override;

  // Called as the console is asked its size, as a screen does when it lays out what it draws (set
  // before the screen runs): what it types arrives before what is being laid out shows.
  std::function<void()> on_size;

  // Typed bytes, decoded into events as a real terminal's would be.
  void type(std::string_view bytes);
  void push_event(os::TerminalEvent event);
  // A new size, reported as a Resize event.
  void resize(std::uint16_t columns, std::uint16_t rows);
  // Makes size() fail (the screen then assumes 80×24).
  void fail_size(bool fail);
  // Makes every later write fail.
  void fail_writes(bool fail);
  // Makes every later poll fail.
  void fail_polls(bool fail);

  // Everything written so far.
  std::string output() const;
  // What was written since the last call.
  std::string take_output();
  std::size_t writes() const;
  // The modelled screen, one text per row, trailing spaces dropped (at most kModelRows rows).
  std::vector<std::string> screen() const;
  // The rows scrolled off the top of the modelled screen, oldest first, as screen() gives rows.
  std::vector<std::string> scrollback() const;
  // The cursor's place in the model and whether it is shown.
  std::pair<std::size_t, std::size_t> cursor() const;
  bool cursor_visible() const;
  // Waits until the screen thread has polled `count` times in all (so everything fed before
  // has been seen, and drawn where the screen draws before it waits); false when that takes
  // longer than a generous while. A poll with no time to wait, which takes what was fed already,
  // is not counted.
  bool wait_polls(std::size_t count) const;
  std::size_t polls() const;

 private:
  static std::string row_text(const std::u32string& row);
  void play(std::string_view bytes);
  void line_feed();
  void put(char32_t c);
  // The modelled part of the console.
  void model_size();

  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::uint16_t columns_;
  std::uint16_t rows_;
  std::function<unsigned(char32_t)> char_width_;
  bool fail_size_ = false;
  bool fail_writes_ = false;
  bool fail_polls_ = false;
  std::string output_;
  std::size_t taken_ = 0;
  std::size_t writes_ = 0;
  std::size_t polls_ = 0;
  os::KeyDecoder decoder_;
  std::deque<os::TerminalEvent> events_;

  // The model: grid_columns_ × grid_rows_ cells, the top left part of the console.
  std::size_t grid_columns_ = 0;
  std::size_t grid_rows_ = 0;
  std::vector<std::u32string> grid_;
  std::vector<std::string> scrollback_;
  std::size_t x_ = 0;
  std::size_t y_ = 0;
  bool cursor_visible_ = true;
  std::string pending_;  // an escape sequence or UTF-8 character cut between writes
};

}  // namespace zorvi::testkit
