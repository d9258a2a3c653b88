// zorvi on a pseudo-terminal, for the end-to-end tests of the coding session.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "testkit/child.h"
#include "testkit/unprivileged.h"
#include "tests/e2e/harness.h"

extern char** environ;

namespace zorvi::e2e {

// How the pseudo-terminal of a TerminalRun is set up beyond its defaults.
struct TerminalSetup {
  // The terminal keeps what was typed when Ctrl-C interrupts (`stty noflsh`).
  bool keeps_input_at_interrupt = false;
  // The person's own line end (`stty eol`); none when 0.
  char eol = 0;
  // Typed at the terminal in its own mode before zorvi starts (printable ASCII, Enter as "\r"):
  // zorvi starts once the terminal has echoed all of it, so that it holds what it keeps of it.
  std::string typed_before_start{};
  // Typed while the shell's line editor has the terminal, just before it starts zorvi, as lines
  // pasted into the shell arrive with the one that starts it: out of its own mode, an Enter left
  // a carriage return ("\r") as it is. The shell then puts the terminal's own mode back, holding
  // them, and starts zorvi.
  std::string typed_as_shell_edits{};
  // When set (a test's temporary folder, the home among it), zorvi runs as a user who cannot open
  // the terminal by its name, as after `su` or `sudo -u`: the terminal belongs to root alone, and
  // zorvi (a copy made in this folder) runs as nobody, to whom the folder is handed (see
  // testkit::become_unprivileged). Only a test running as root can set this up.
  std::filesystem::path other_user_tree{};
  // zorvi runs under a shell that, once zorvi has ended, reads a line from the terminal and
  // shows it as "the shell read: {line}", as the shell zorvi was started from reads what is typed
  // after it.
  bool shell_reads_after = false;
  // The terminal's size.
  unsigned short columns = 100;
  unsigned short rows = 30;
};

// zorvi running on a pseudo-terminal (its standard input, output and error; 100 x 30 unless `setup`
// says otherwise), in its own session with the terminal as its controlling terminal. With
// `output`, standard output goes to that file instead (`zorvi > file`), created or emptied. With
// `file_size_limit`, no file zorvi writes can grow past that many bytes (RLIMIT_FSIZE), as on a
// full disk: a write that would cross the limit takes what fits and the next fails (zorvi ignores
// SIGXFSZ itself, so that is a failure, not the end of zorvi). `setup` sets the terminal up
// further.
class TerminalRun {
 public:
  TerminalRun(const std::vector<std::string>& args, const std::filesystem::path& folder,
              const std::vector<std::string>& extra_env, const std::filesystem::path& output = {},
              rlim_t file_size_limit = RLIM_INFINITY, const TerminalSetup& setup = {}) {
    winsize size{};
    size.ws_row = setup.rows;
    size.ws_col = setup.columns;
    int terminal = -1;
    if (::openpty(&main_, &terminal, nullptr, nullptr, &size) != 0) {
      throw std::runtime_error("openpty");
    }
    ::fcntl(main_, F_SETFD, FD_CLOEXEC);
    if (setup.keeps_input_at_interrupt || setup.eol != 0) {
      termios settings{};
      ::tcgetattr(terminal, &settings);
      if (setup.keeps_input_at_interrupt) settings.c_lflag |= NOFLSH;
      if (setup.eol != 0) settings.c_cc[VEOL] = static_cast<cc_t>(setup.eol);
      ::tcsetattr(terminal, TCSANOW, &settings);
    }
    if (!setup.typed_before_start.empty()) {
      // An Enter is echoed as two bytes, every other key as one.
      const std::string& keys = setup.typed_before_start;
      const std::size_t echo = keys.size() + std::count(keys.begin(), keys.end(), '\r');
      const auto deadline = deadline_after(kWaitLimit);
      if (!type_while_reading(keys)) throw std::runtime_error("typing before the start");
      while (shown_.size() < echo) {
        if (!read_some(deadline)) throw std::runtime_error("no echo of what was typed");
      }
    }
    if (!setup.typed_as_shell_edits.empty()) {
      termios own{};
      ::tcgetattr(terminal, &own);
      termios editing = own;
      editing.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
      editing.c_iflag &= ~static_cast<tcflag_t>(ICRNL);
      ::tcsetattr(terminal, TCSANOW, &editing);
      type(setup.typed_as_shell_edits);
      // Once the terminal holds every key, as the shell's line editor had not read them yet.
      const auto deadline = deadline_after(kWaitLimit);
      for (int held = 0; held < static_cast<int>(setup.typed_as_shell_edits.size());) {
        if (std::chrono::steady_clock::now() > deadline ||
            ::ioctl(terminal, FIONREAD, &held) != 0) {
          throw std::runtime_error("the terminal took no keys");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      ::tcsetattr(terminal, TCSANOW, &own);
    }
    std::string program = ZORVI_BINARY;
    const std::filesystem::path& tree = setup.other_user_tree;
    if (!tree.empty()) {
      if (::geteuid() != 0) throw std::runtime_error("only root can hand the terminal to root");
      if (::fchown(terminal, 0, 0) != 0 || ::fchmod(terminal, 0600) != 0) {
        throw std::runtime_error("the terminal stays open to others");
      }
      // Reachable by the other user wherever the build lives, and handed over with the tree.
      const std::filesystem::path copy = tree / ".programs" / "zorvi";
      std::filesystem::create_directories(copy.parent_path());
      std::filesystem::copy_file(ZORVI_BINARY, copy,
                                 std::filesystem::copy_options::overwrite_existing);
      program = copy.string();
    }
    std::vector<std::string> argv_text = {program};
    if (setup.shell_reads_after) {
      argv_text = {"/bin/sh", "-c",
                   "\"$0\" \"$@\"; IFS= read -r line; printf 'the shell read: %s\\n' \"$line\"",
                   program};
    }
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
    env_text.insert(env_text.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string where = folder.string();
    const std::string output_path = output.string();
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      ::setsid();
      ::ioctl(terminal, TIOCSCTTY, 0);
      ::dup2(terminal, 0);
      ::dup2(terminal, 1);
      ::dup2(terminal, 2);
      if (terminal > 2) ::close(terminal);
      if (!output_path.empty()) {
        const int file = ::open(output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (file < 0 || ::dup2(file, 1) < 0) ::_exit(125);
        if (file > 2) ::close(file);
      }
      // Nothing else of the test process goes along: a connection it holds (its own platform
      // clients, the fake server's side) must end when the test closes it, not live on here.
      ::close_range(3, ~0U, 0);
      if (!tree.empty() && !testkit::become_unprivileged(tree).empty()) ::_exit(124);
      if (::chdir(where.c_str()) != 0) ::_exit(126);
      if (file_size_limit != RLIM_INFINITY) {
        const rlimit fsize{file_size_limit, file_size_limit};
        if (::setrlimit(RLIMIT_FSIZE, &fsize) != 0) ::_exit(125);
      }
      // As a shell starts a job in the foreground: the terminal's signals act, even where the
      // tests themselves run in the background or under a shell that ignores some of them.
      testkit::reset_signals_for_exec();
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(terminal);
  }
  ~TerminalRun() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(main_);
  }

  // The waits below read what the terminal shows until what they wait for has come (true), zorvi
  // stops writing, or their limit (scaled, see harness.h) passes. A wait that fails prints where
  // zorvi stood into the test's output: the scheduler's account of the wait, and its threads'
  // stacks the first time.

  // Until `text` appears after what earlier waits found.
  bool wait_for(std::string_view text, std::chrono::milliseconds limit = kWaitLimit) {
    return reported(find_after(text, start_wait(limit)), "\"" + std::string(text) + "\"");
  }
  // Like wait_for, for a text that may rightly not come: `limit` holds as it stands, and its
  // passing is no stall.
  bool check_for(std::string_view text, std::chrono::milliseconds limit) {
    return find_after(text, std::chrono::steady_clock::now() + limit);
  }
  // Until `text` appears anywhere in what the terminal showed, without moving the place later
  // waits start from: for lines that may come before or after the request prompt opens.
  bool wait_shown(std::string_view text, std::chrono::milliseconds limit = kWaitLimit) {
    const auto deadline = start_wait(limit);
    bool found = true;
    while (found && shown_.find(text) == std::string::npos) found = read_some(deadline);
    return reported(found, "\"" + std::string(text) + "\"");
  }
  // Until `done()` holds: for effects outside the terminal, such as a file zorvi writes, which may
  // come after the text that announces them is drawn.
  bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = kWaitLimit) {
    const auto deadline = start_wait(limit);
    while (!done()) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return reported(false, "a condition");
      const auto slice = std::min(deadline, now + std::chrono::milliseconds(20));
      if (!read_some(slice) && std::chrono::steady_clock::now() < slice) {
        return reported(done(), "a condition");
      }
    }
    return true;
  }
  // The inline screen (and the line editors of other commands): waits until a read of keys has
  // begun, the request prompt's or a question's; each turns bracketed paste on as it starts
  // reading, but for a request prompt that goes on in the raw mode of the line before it (one that
  // made no work, such as /mode or /help): that one shows as its hint line, then the empty input.
  // On the full screen this tells nothing of its prompts: it turns bracketed paste on once, as it
  // takes the terminal, well before its first prompt opens (see wait_for_full_screen_prompt).
  bool wait_for_inline_keys(std::chrono::milliseconds limit = kWaitLimit) {
    constexpr std::string_view kPasteOn = "\x1b[?2004h";
    constexpr std::string_view kHint = "/help  ·  /agents  ·  /model  ·  /clear  ·  /exit";
    constexpr std::string_view kEmptyInput = "› \x1b[3G";
    const auto deadline = start_wait(limit);
    for (;;) {
      std::size_t end = shown_.find(kPasteOn, from_);
      if (end != std::string::npos) end += kPasteOn.size();
      if (const std::size_t hint = shown_.find(kHint, from_); hint != std::string::npos) {
        if (const std::size_t input = shown_.find(kEmptyInput, hint); input != std::string::npos) {
          end = std::min(end, input + kEmptyInput.size());
        }
      }
      if (end != std::string::npos) {
        from_ = end;
        return true;
      }
      if (!read_some(deadline)) return reported(false, "a read of keys");
    }
  }
  // The inline screen's wait_for_inline_keys, by its older name.
  bool wait_for_keys() { return wait_for_inline_keys(); }
  // The full screen: waits until its request prompt is open. Its input box then reads the
  // prompt's own placeholder, drawn only while the request prompt is open on an empty line;
  // before (the session starting, or taking up a line) it reads "Message zorvi…", while ZORVI
  // works "ZORVI is working — type ahead if you like".
  bool wait_for_full_screen_prompt(std::chrono::milliseconds limit = kWaitLimit) {
    return wait_for(kFullScreenPrompt, limit);
  }
  // The full screen: types `text` at its request prompt once that is open, and Enter once the
  // input box shows the text (as the tests run it, with NO_COLOR: the box's mark and the text
  // then come in one piece). The box that showed the text is drawn anew with the placeholder when
  // the prompt opens again, which a later wait_for_full_screen_prompt waits for; a line sent and
  // taken up between two frames would otherwise leave the box as it was, the placeholder not
  // drawn again. False when the prompt or the text did not show in time.
  bool enter_at_full_screen_prompt(std::string_view text) {
    if (!wait_for_full_screen_prompt()) return false;
    type(text);
    if (!wait_for("› " + std::string(text))) return false;
    type("\r");
    return true;
  }
  void type(std::string_view keys) const {
    if (::write(main_, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size())) {
      throw std::runtime_error("typing");
    }
  }
  // Types `keys` while reading what the terminal shows, for keys more than the terminal holds
  // typed at a zorvi that draws as it reads them: neither side waits on the other. True once all
  // of them are typed; false when the limit (scaled) passes first or the terminal fails.
  bool type_while_reading(std::string_view keys, std::chrono::milliseconds limit = kWaitLimit) {
    const auto deadline = start_wait(limit);
    const int flags = ::fcntl(main_, F_GETFL);
    ::fcntl(main_, F_SETFL, flags | O_NONBLOCK);
    while (!keys.empty()) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd fd{main_, POLLIN | POLLOUT, 0};
      if (left <= std::chrono::milliseconds(0) ||
          ::poll(&fd, 1, static_cast<int>(left.count())) <= 0) {
        break;
      }
      if ((fd.revents & POLLIN) != 0) {
        char buffer[4096];
        const ssize_t n = ::read(main_, buffer, sizeof buffer);
        if (n > 0) shown_.append(buffer, static_cast<std::size_t>(n));
      }
      if ((fd.revents & POLLOUT) != 0) {
        const ssize_t n = ::write(main_, keys.data(), keys.size());
        if (n > 0) keys.remove_prefix(static_cast<std::size_t>(n));
        if (n < 0 && errno != EAGAIN && errno != EINTR) break;
      }
      if ((fd.revents & (POLLIN | POLLOUT)) == 0) break;  // hung up or failed
    }
    ::fcntl(main_, F_SETFL, flags);
    return reported(keys.empty(), "the terminal to take every key typed");
  }
  // Reads to the end and answers the exit code (-1 when zorvi did not end in time). A wait that
  // fails prints what the terminal showed, so that a stall shows where it stood.
  int wait_exit(std::chrono::milliseconds limit = kWaitLimit) {
    const auto deadline = start_wait(limit);
    while (read_some(deadline)) {
    }
    // Its output ended before the limit: zorvi is ending. Otherwise it has had its time.
    const bool ending = std::chrono::steady_clock::now() < deadline;
    int status = 0;
    if (::waitpid(pid_, &status, ending ? 0 : WNOHANG) != pid_) {
      std::fprintf(stderr, "zorvi did not end within %lld ms; the terminal showed:\n%s\n",
                   static_cast<long long>(scaled(limit).count()), shown_.c_str());
      (void)reported(false, "the end of zorvi");
      return -1;
    }
    exited_ = true;
    end_signal_ = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // The signal that ended zorvi (0: it exited), once `wait_exit` has seen it end.
  int end_signal() const { return end_signal_; }
  // Sends `signal_number` to zorvi.
  void signal(int signal_number) const { ::kill(pid_, signal_number); }
  // Waits until no `signal_number` sent to zorvi as a whole (as the terminal sends its signals)
  // waits to be taken: a handler of it has started by then. False when one still waits after
  // `limit`, or zorvi's state cannot be read.
  bool wait_signal_taken(int signal_number, std::chrono::milliseconds limit = kWaitLimit) const {
    const auto deadline = deadline_after(limit);
    const unsigned long long bit = 1ULL << (signal_number - 1);
    for (;;) {
      std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
      std::string line;
      bool read = false;
      while (std::getline(status, line)) {
        if (!line.starts_with("ShdPnd:")) continue;
        read = true;
        if ((std::stoull(line.substr(7), nullptr, 16) & bit) == 0) return true;
      }
      if (!read || std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // The terminal's settings as zorvi left them (both sides of a pseudo-terminal share them).
  termios settings() const {
    termios now{};
    ::tcgetattr(main_, &now);
    return now;
  }
  const std::string& shown() const { return shown_; }
  // Resizes the terminal, as a person resizing its window does: zorvi hears of it as the terminal
  // tells its foreground group.
  void resize(unsigned short columns, unsigned short rows) const {
    winsize size{};
    size.ws_row = rows;
    size.ws_col = columns;
    if (::ioctl(main_, TIOCSWINSZ, &size) != 0) throw std::runtime_error("resizing");
  }
  // Leaves the session at the inline screen's request prompt.
  void leave() {
    wait_for_inline_keys();
    type("/exit\r");
  }
  // Leaves the session at the full screen's request prompt.
  void leave_full_screen() { enter_at_full_screen_prompt("/exit"); }

  // What the full screen's input box reads while the request prompt is open on an empty line.
  static constexpr std::string_view kFullScreenPrompt =
      "Describe what you want done, or type /help";

 private:
  // Reads until `text` appears after what earlier waits found; false when zorvi stops writing or
  // the deadline passes first.
  bool find_after(std::string_view text, std::chrono::steady_clock::time_point deadline) {
    std::size_t at;
    while ((at = shown_.find(text, from_)) == std::string::npos) {
      if (!read_some(deadline)) return false;
    }
    from_ = at + text.size();
    return true;
  }
  // The deadline of a wait of `limit` (scaled) that starts now, noting the scheduler's account of
  // zorvi at its start.
  std::chrono::steady_clock::time_point start_wait(std::chrono::milliseconds limit) {
    wait_start_ = sample_scheduler(exited_ ? -1 : pid_);
    return deadline_after(limit);
  }
  // `found`; when false, prints what the wait was for, the terminal's last lines, the scheduler's
  // account of the wait and, for the first failed wait of this run, where zorvi's threads stood.
  bool reported(bool found, const std::string& awaited) {
    if (found) return true;
    constexpr std::size_t kTail = 2000;
    std::fprintf(stderr, "A wait for %s failed; the terminal's last bytes were:\n%s\n",
                 awaited.c_str(),
                 shown_.substr(shown_.size() - std::min(shown_.size(), kTail)).c_str());
    if (exited_) {
      std::fprintf(stderr, "zorvi had already ended.\n");
      return false;
    }
    std::fprintf(stderr, "%s", scheduler_report(pid_, wait_start_).c_str());
    if (!stacks_shown_) {
      stacks_shown_ = true;
      std::fprintf(stderr, "%s\n", thread_stacks(pid_).c_str());
    }
    return false;
  }
  // False at the end of output or at the deadline.
  bool read_some(std::chrono::steady_clock::time_point deadline) {
    // Rounded up: a poll cut short of the deadline would look like the end of output.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds(0)) return false;
    pollfd fd{main_, POLLIN, 0};
    const int ready = ::poll(&fd, 1, static_cast<int>(left.count()));
    if (ready <= 0) return false;
    char buffer[4096];
    const ssize_t n = ::read(main_, buffer, sizeof buffer);
    if (n <= 0) return false;  // EIO: every holder of the terminal side has closed it
    shown_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  int main_ = -1;
  pid_t pid_ = -1;
  bool exited_ = false;
  bool stacks_shown_ = false;
  SchedulerSample wait_start_{};
  int end_signal_ = 0;
  std::string shown_;
  std::size_t from_ = 0;
};

// Whether `settings` are a terminal's normal ones (lines and echo), as zorvi must leave them.
inline bool cooked(const termios& settings) {
  return (settings.c_lflag & ICANON) != 0 && (settings.c_lflag & ECHO) != 0;
}

}  // namespace zorvi::e2e
