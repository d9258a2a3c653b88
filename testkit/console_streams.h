// Stand-ins for the person at the console, for code that reads standard input by descriptor.
//
// `InputPipe` is standard input redirected from a pipe: the test writes what is "typed" and may
// close it (end of input). `PseudoTerminal` is a real terminal: the code under test reads its
// terminal side (`fd()`), the test types into the other side and can see what the terminal
// showed and whether its echo is on. Both close their descriptors on destruction.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace zorvi::testkit {

class InputPipe {
 public:
  // An open pipe with nothing written yet.
  InputPipe();
  // A pipe holding `text`, closed for writing after it (the reader then sees the end of input).
  explicit InputPipe(std::string_view text);
  ~InputPipe();
  InputPipe(const InputPipe&) = delete;
  InputPipe& operator=(const InputPipe&) = delete;

  // The reading end: what the code under test reads as standard input.
  int fd() const { return read_; }
  void put(std::string_view text) const;
  void close_write();

 private:
  int read_ = -1;
  int write_ = -1;
};

class PseudoTerminal {
 public:
  PseudoTerminal();
  ~PseudoTerminal();
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;

  // The terminal side: what the code under test reads.
  int fd() const { return terminal_; }
  // Types `text` at the keyboard ("\n" is Enter, "\x03" Ctrl-C, "\x04" Ctrl-D).
  void type(std::string_view text) const;

  // Puts the terminal in raw mode, so that what is typed before its reader takes it raw too
  // reaches the reader unchanged.
  void make_raw() const;
  // Puts the terminal in raw mode and types `text` (at most 4095 bytes, what a raw terminal
  // holds) before its reader reads: returns true once all of it waits there, so the reader's
  // next read takes it in one piece; false when it does not arrive within a generous while.
  bool type_ahead(std::string_view text) const;
  // Waits until at least `bytes` bytes wait to be read at the terminal (whole lines are in by
  // then: the terminal hands out no part of one); false when they do not come within a generous
  // while.
  bool wait_holding(std::size_t bytes) const;
  // After type_ahead: waits until the reader has taken all that waits at the terminal, so that
  // what is typed next comes in a read of its own; false when that does not happen within a
  // generous while.
  bool wait_taken() const;

  // Fills what the terminal shows until it takes no more, as when the person's terminal stops
  // reading it: the test's side holds all it can unread (4095 bytes) and a write of the terminal
  // side would wait, for good. Written through a description of its own, so that the terminal
  // side's flags stay as they are. False when that does not happen within a generous while.
  bool stall_output() const;

  // Types `text`, which ends in a key that makes the terminal send a signal (Ctrl-C), and waits
  // until that signal waits for this process, blocked in every thread: a handler that runs late.
  // False when it does not come within a generous while.
  bool type_until_pending(std::string_view text, int signal_number) const;

  bool echo_on() const;
  // Waits until the echo is `on`; false when that does not happen within a generous while.
  bool wait_echo(bool on) const;
  // Waits until the terminal's interrupt character is `on` (the code under test took Ctrl-C as a
  // key, or left it); false when that does not happen within a generous while.
  bool wait_interrupt_key(bool on) const;
  // What the terminal has shown since the last call (its pending output).
  std::string shown() const;
  // The next line the terminal gives its reader, line feed included; none when no line comes
  // within `wait`.
  std::optional<std::string> next_line(std::chrono::milliseconds wait = std::chrono::seconds(5));

 private:
  int keyboard_ = -1;
  int terminal_ = -1;
};

}  // namespace zorvi::testkit
