// Keys that wait to be taken (decoded and not yet handed out, or waiting for a prompt), kept as
// compactly as they were typed.
//
// A paste the terminal does not mark comes as one key per character, and a start held by a slow
// check, or a turn during which the lines typed were taken, can gather megabytes of them: each key
// is kept in the bytes it was typed in (a character as its UTF-8, Enter as one byte) and only other
// keys and pastes take a few bytes more, so what waits costs memory in proportion to what was
// typed. Keys are taken from the front without moving the rest; the space they took is given back
// as the queue drains.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include "os/terminal.h"

namespace zorvi::os {

class HeldKeys {
 public:
  void push(const TerminalEvent& event);
  bool empty() const { return front_ == bytes_.size(); }
  // The oldest event held; none when nothing is.
  std::optional<TerminalEvent> front() const;
  // Drops the oldest event held (nothing when empty).
  void pop();
  // Takes the oldest event held.
  std::optional<TerminalEvent> take();
  // Takes every Ctrl-C key out of the events held and answers how many there were; the others
  // stay, in order, where they are: nothing is held anew, and nothing is looked through when no
  // Ctrl-C is held, so a prompt that opens on megabytes of keys costs neither memory nor time.
  std::size_t take_ctrl_c();

  // The bytes the held events take.
  std::size_t bytes() const { return bytes_.size() - front_; }
  // Every byte ever held, taken or not: each event is held once, however many prompts open.
  std::size_t written() const { return written_; }

 private:
  // The event at byte `at` and the bytes it takes.
  std::pair<TerminalEvent, std::size_t> decode(std::size_t at) const;
  // Steps past the oldest event, `size` bytes.
  void advance(std::size_t size);

  std::string bytes_;
  std::size_t front_ = 0;  // the bytes before it were taken
  std::size_t written_ = 0;
  std::size_t ctrl_c_ = 0;  // Ctrl-C keys held
};

}  // namespace zorvi::os
