// A console for the inline screen's tests: the fake terminal's screen model for what is written,
// events fed by the test, plain lines queued for reads without raw mode, and a count of raw
// mode entries that are still open. It can hold a real interrupt watch and act at each point where
// raw mode is left, so that a test can raise SIGINT exactly there.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/sync/task.h"
#include "screen/inline_screen.h"
#include "screen/text_width.h"
#include "testkit/fake_terminal.h"

namespace zorvi::screen::testing {

struct ConsoleScript {
  explicit ConsoleScript(std::uint16_t columns = 60, std::uint16_t rows = 20)
      : terminal(columns, rows, [](char32_t c) { return char_width(c); }) {}

  testkit::FakeTerminal terminal;
  std::atomic<bool> interactive{true};
  // Standard output is a file while standard input stays a terminal (`zorvi > log`): no raw mode
  // (plain lines are read), yet what is typed ahead is still a terminal's.
  std::atomic<bool> output_to_file{false};
  std::atomic<bool> raw_available{true};
  std::atomic<int> raw_open{0};   // raw modes entered and not yet left
  std::atomic<int> raw_taken{0};  // raw modes entered in all
  std::optional<std::string> columns;
  std::mutex lines_mutex;
  // For reads without raw mode; none after the last. While a line mode lives, a line ending in
  // "\x03" stands for one ended by Ctrl-C.
  std::deque<std::string> lines;
  // A read without a terminal waits for a line (until its task is stopped) instead of answering
  // none when there is none.
  bool lines_wait = false;
  std::atomic<int> plain_reads{0};  // reads without raw mode begun
  std::atomic<int> line_modes{0};   // line modes entered in all
  // Called as a line mode is entered, with the number of that entry (from 1), on the reading
  // thread.
  std::function<void(int entry)> on_line_mode;
  // Set before the screen is made: the console then gives it a real os::InterruptWatch, `watch`
  // when one was made beforehand.
  bool watches_interrupts = false;
  std::unique_ptr<os::InterruptWatch> watch;
  // Called as raw mode is left, with the number of that leave (from 1), on the reading thread.
  std::function<void(int leave)> on_leave;
  std::atomic<int> raw_left{0};
  // Set before the screen is made: a read in raw mode takes every key that waits in the terminal
  // (as a real console's read takes what waits, up to its buffer), unless the screen turns reading
  // ahead off; the keys it took and did not hand out are then no longer in the terminal. Looking
  // for the Ctrl-C typed ahead takes every key that waits too, whatever the screen said, as a real
  // console's look reads all it holds.
  bool reads_ahead = false;

  void add_line(std::string line) {
    std::lock_guard lock(lines_mutex);
    lines.push_back(std::move(line));
  }
};

class TestConsole final : public InlineConsole {
 public:
  explicit TestConsole(std::shared_ptr<ConsoleScript> script) : script_(std::move(script)) {}

  class Raw final : public RawMode {
   public:
    explicit Raw(TestConsole& console) : console_(console), s_(*console.script_) {
      ++s_.raw_open;
      ++s_.raw_taken;
    }
    ~Raw() override {
      --s_.raw_open;
      const int leave = ++s_.raw_left;
      if (s_.on_leave) s_.on_leave(leave);
    }
    std::uint64_t hand_ctrl_c_to_signals() override { return console_.take_typed_ahead_ctrl_c(); }

   private:
    TestConsole& console_;
    ConsoleScript& s_;
  };

  bool interactive() override {
    return script_->interactive.load() && !script_->output_to_file.load();
  }
  bool input_is_terminal() override { return script_->interactive.load(); }
  std::optional<os::TerminalSize> size() override {
    auto s = script_->terminal.size();
    if (!s) return std::nullopt;
    return *s;
  }
  bool write(std::string_view bytes) override { return script_->terminal.write(bytes).has_value(); }
  std::unique_ptr<RawMode> enter_raw() override {
    if (!script_->raw_available.load()) return nullptr;
    read_ahead_ = true;
    return std::make_unique<Raw>(*this);
  }
  void read_ahead(bool on) override { read_ahead_ = on; }
  std::expected<std::optional<os::TerminalEvent>, std::error_code> poll_event(
      std::chrono::milliseconds timeout) override {
    {
      std::lock_guard lock(read_mutex_);
      if (!read_.empty()) {
        os::TerminalEvent next = std::move(read_.front());
        read_.pop_front();
        return next;
      }
    }
    auto event = script_->terminal.poll_event(timeout);
    if (!event || !*event || !script_->reads_ahead || !read_ahead_) return event;
    std::lock_guard lock(read_mutex_);
    read_waiting_locked();
    return event;
  }
  // The keys not yet polled, and the lines queued (they stand for lines typed at a terminal that
  // is read without raw mode).
  std::vector<os::TerminalEvent> take_typed_ahead() override {
    std::vector<os::TerminalEvent> typed;
    std::deque<os::TerminalEvent> left;
    std::lock_guard read_lock(read_mutex_);
    for (os::TerminalEvent& e : read_) {
      if (os::is_ctrl_c(e)) {
        left.push_back(std::move(e));
      } else {
        typed.push_back(std::move(e));
      }
    }
    read_ = std::move(left);
    for (os::TerminalEvent& e : script_->terminal.take_typed_ahead(os::TypedCtrlC::Leave)) {
      typed.push_back(std::move(e));
    }
    std::lock_guard lock(script_->lines_mutex);
    script_->lines.clear();
    return typed;
  }
  std::uint64_t take_typed_ahead_ctrl_c() override {
    std::lock_guard lock(read_mutex_);
    if (script_->reads_ahead) read_waiting_locked();
    return std::erase_if(read_, os::is_ctrl_c) + script_->terminal.take_typed_ahead_ctrl_c();
  }
  // Entered where standard input is a terminal.
  std::unique_ptr<LineMode> enter_line_mode() override {
    if (!script_->interactive.load()) return nullptr;
    return std::make_unique<Lines>(*this);
  }
  std::optional<os::TypedLine> read_plain_line() override {
    ++script_->plain_reads;
    while (true) {
      {
        std::lock_guard lock(script_->lines_mutex);
        if (!script_->lines.empty()) {
          os::TypedLine line{.end = os::TypedLine::End::Enter,
                             .text = std::move(script_->lines.front())};
          script_->lines.pop_front();
          if (line_mode_ && line.text.ends_with('\x03')) {
            line.end = os::TypedLine::End::CtrlC;
            line.text.pop_back();
          }
          line.at_limit = line_mode_ && line.text.size() >= os::kTerminalLineLimit;
          return line;
        }
        if (!script_->lines_wait) return std::nullopt;
      }
      base::sleep_for(std::chrono::milliseconds(1));
    }
  }
  std::optional<std::string> columns_variable() override { return script_->columns; }
  std::unique_ptr<os::InterruptWatch> watch_interrupts() override {
    if (!script_->watches_interrupts) return nullptr;
    if (script_->watch) return std::move(script_->watch);
    return std::make_unique<os::InterruptWatch>();
  }

 private:
  // Takes the lines ended by Ctrl-C out of those queued as it hands Ctrl-C to signals.
  class Lines final : public LineMode {
   public:
    explicit Lines(TestConsole& console) : console_(console) {
      const int entry = ++console_.script_->line_modes;
      console_.line_mode_ = true;
      if (console_.script_->on_line_mode) console_.script_->on_line_mode(entry);
    }
    ~Lines() override { console_.line_mode_ = false; }
    std::uint64_t hand_ctrl_c_to_signals() override {
      ConsoleScript& s = *console_.script_;
      std::lock_guard lock(s.lines_mutex);
      const auto ctrl_c =
          std::erase_if(s.lines, [](const std::string& line) { return line.ends_with('\x03'); });
      return ctrl_c;
    }

   private:
    TestConsole& console_;
  };

  // Takes every key that waits in the terminal into read_ (read_mutex_ held).
  void read_waiting_locked() {
    while (true) {
      auto more = script_->terminal.poll_event(std::chrono::milliseconds(0));
      if (!more || !*more) break;
      read_.push_back(std::move(**more));
    }
  }

  std::shared_ptr<ConsoleScript> script_;
  std::atomic<bool> line_mode_{false};
  std::mutex read_mutex_;  // guards read_
  // Read from the terminal ahead of the keys handed out (ConsoleScript::reads_ahead).
  std::deque<os::TerminalEvent> read_;
  std::atomic<bool> read_ahead_{true};
};

// Runs `scenario`, then ends the process: 0 when none of its checks failed. For scenarios that
// raise SIGINT, called in a death test's child (EXPECT_EXIT with exit code 0), so that a SIGINT
// which ends the program fails that one test, not the whole test binary.
[[noreturn]] inline void run_then_exit(const std::function<void()>& scenario) {
  scenario();
  std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
}

// Runs `ask` (a question) on a thread of its own and types `keys` once it reads keys: a question
// drops what was typed before it opened.
template <class Ask>
inline auto answer_typed(ConsoleScript& s, std::string_view keys, Ask ask) {
  decltype(ask()) got;
  const std::size_t polls = s.terminal.polls();
  std::thread asking([&] { got = ask(); });
  EXPECT_TRUE(s.terminal.wait_polls(polls + 1));
  s.terminal.type(keys);
  asking.join();
  return got;
}

inline std::shared_ptr<InlineScreen> make_inline(
    std::shared_ptr<ConsoleScript> script, std::optional<Theme> theme = std::nullopt,
    InlineTimings timings = {std::chrono::milliseconds(2), std::chrono::milliseconds(5)}) {
  return std::make_shared<InlineScreen>(std::move(theme), std::make_unique<TestConsole>(script),
                                        timings);
}

}  // namespace zorvi::screen::testing
