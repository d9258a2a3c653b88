// `zorvi prompt` and `zorvi chat` against the fake platform, through pipes and a pseudo-terminal.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "testkit/child.h"
#include "tests/e2e/harness.h"

extern char** environ;

namespace zorvi::e2e {
namespace {

using testkit::PathMatch;

const PathMatch kPredict = PathMatch::regex("/api/v1/models/[^/]+/predict");

std::string dim(const std::string& text) { return "\x1b[2m" + text + "\x1b[0m"; }

const std::string kPasteOn = "\x1b[?2004h";
const std::string kPasteOff = "\x1b[?2004l";

std::string delta(const std::string& text) {
  return testkit::sse_event(nlohmann::json{{"delta", text}}.dump());
}

class PromptTest : public ZorviTest {
 protected:
  void SetUp() override { sign_in_config(""); }
  std::string sent_input(std::size_t i = 0) const {
    return nlohmann::json::parse(platform_.requests().at(i).body)["input"];
  }
};

// `prompt` reports an output it could not write as every other command does, and says nothing
// to a reader that went away.
TEST_F(PromptTest, AnOutputThatCannotBeWrittenFailsAsForEveryCommand) {
  platform_.script({"Hello there"});
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"prompt", "-i", "hi"},
           {"prompt", "--json", "-i", "hi"},
           {"prompt", "--stream", "-i", "hi"},
           {"prompt", "--stream", "--json", "-i", "hi"},
       }) {
    const std::string line = args[1] + " " + args[2];
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    const Result on_full = zorvi_writing_to(args, full);
    ::close(full);
    EXPECT_EQ(on_full.code, 1) << line;
    EXPECT_EQ(on_full.err, "zorvi: cannot write to standard output: No space left on device\n")
        << line;

    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ::close(fds[0]);
    const Result on_closed = zorvi_writing_to(args, fds[1]);
    ::close(fds[1]);
    EXPECT_EQ(on_closed.code, 1) << line;
    EXPECT_EQ(on_closed.err, "") << line;
  }
}

TEST_F(PromptTest, WholeAndStreamedAnswersLeaveTheReasoningOut) {
  platform_.script({"<think>plan it</think> Hello there"});
  expect_cases({
      {.args = {"prompt", "-i", "hi"}, .out = "Hello there\n"},
      {.args = {"prompt", "--stream", "-i", "hi"}, .out = " Hello there\n"},
      {.args = {"prompt", "--stream", "--json", "-i", "hi"},
       .out = R"({"output":"Hello there","processing_time_ms":12,"tokens_generated":4})"
              "\n"},
      {.args = {"prompt", "--json", "-i", "hi"},
       .out = R"({"output":"Hello there","processing_time_ms":12,"tokens_generated":4})"
              "\n"},
  });
  EXPECT_EQ(platform_.predict_calls().at(0).input, "<|im_start|>user\nhi<|im_end|>\n");
  EXPECT_EQ(platform_.requests().at(0).path, "/api/v1/me/models");  // the default model
  EXPECT_EQ(platform_.predict_calls().at(0).model, "zorvi-small");
}

TEST_F(PromptTest, ThePromptComesFromStandardInputWhenNotGiven) {
  platform_.script({"only answer\n"});
  expect_cases({
      {.args = {"prompt", "-m", "org/x:1", "--system", "Sys", "--top-k", "4"},
       .input = "from\nstdin\n",
       .out = "only answer\n"},
      {.args = {"prompt", "-m", "x", "--stream"}, .input = "", .out = "only answer\n"},
      {.args = {"prompt", "-m", "x"},
       .input = "\xff",
       .code = 1,
       .err = "zorvi: I/O error: stream did not contain valid UTF-8\n"},
  });
  const auto requests = platform_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/api/v1/models/org%2Fx%3A1/predict");
  EXPECT_EQ(requests[0].body,
            R"({"input":"<|im_start|>system\nSys<|im_end|>\n<|im_start|>user\nfrom\nstdin\n)"
            R"(<|im_end|>\n","parameters":{"max_tokens":null,"temperature":null,"top_k":4,)"
            R"("top_p":null},"stream":false,"cache":false})");
  EXPECT_EQ(sent_input(1), "<|im_start|>user\n<|im_end|>\n");
}

TEST_F(PromptTest, StreamEventsAndTheirFailures) {
  struct Case {
    std::vector<std::string> events;
    testkit::ReplyEnd end = testkit::ReplyEnd::Complete;
    int code = 0;
    std::string out;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{testkit::sse_event("queued", "waiting"), delta("A"), testkit::sse_event("[DONE]"),
        "data: {\"delta\":\"B\\n\"}"},
       testkit::ReplyEnd::Complete,
       0,
       "AB\n",
       ""},
      {{delta("<think>only reasoning</think>")}, testkit::ReplyEnd::Complete, 0, "\n", ""},
      {{delta("partial "), testkit::sse_event("model crashed", "error"), delta("never")},
       testkit::ReplyEnd::Complete,
       1,
       "partial ",
       "zorvi: model crashed\n"},
      {{delta("cut "), "data: {\"delta\":\"half"}, testkit::ReplyEnd::Reset, 1, "cut ", ""},
      {{delta("big "), "data: " + std::string(8388608 + 1, 'x')},
       testkit::ReplyEnd::Complete,
       1,
       "big ",
       "zorvi: SSE event exceeded 8388608 bytes without a boundary\n"},
  };
  for (const Case& c : cases) {
    platform_.server().on("POST", kPredict, testkit::reply_sse(c.events).end(c.end));
    const Result r = zorvi({"prompt", "-m", "m", "--stream", "-i", "q"});
    EXPECT_EQ(r.code, c.code) << c.events.at(0);
    EXPECT_EQ(r.out, c.out) << c.events.at(0);
    if (c.err.empty() && c.code != 0) {
      EXPECT_TRUE(r.err.starts_with("zorvi: HTTP error: ")) << r.err;
    } else {
      EXPECT_EQ(r.err, c.err) << c.events.at(0);
    }
  }
}

TEST_F(PromptTest, AStreamAnsweredWholeIsPrintedOnce) {
  platform_.server().on(
      "POST", kPredict,
      testkit::reply_json(
          200, R"({"output":"<think>r</think>Whole answer","model_id":"m","model_version":"1",)"
               R"("processing_time_ms":5,"tokens_generated":2,"confidence":1,)"
               R"("finish_reason":"stop","cached":false,"request_id":"r"})"));
  expect_cases({
      {.args = {"prompt", "-m", "m", "--stream", "-i", "q"}, .out = "Whole answer\n"},
      {.args = {"prompt", "-m", "m", "--stream", "--json", "-i", "q"},
       .out = R"({"output":"Whole answer","processing_time_ms":5,"tokens_generated":2})"
              "\n"},
  });
  // A refused request prints no JSON line.
  platform_.server().on("POST", kPredict, testkit::reply(503, "busy"));
  expect_cases({{.args = {"prompt", "-m", "m", "--json", "-i", "q"},
                 .code = 1,
                 .err = "zorvi: Server error 503: busy\n"}});
}

TEST_F(PromptTest, NoModelRunningEndsBeforeAnyPrompt) {
  platform_.server().on("GET", "/api/v1/me/models",
                        testkit::reply_json(200, R"({"models":[],"default":null})"));
  expect_cases({{.args = {"prompt", "-i", "hi"},
                 .code = 1,
                 .err = "zorvi: no model is running right now — start one, or name it with "
                        "--model\n"}});
  EXPECT_TRUE(platform_.predict_calls().empty());
}

class ChatPipeTest : public PromptTest {};

TEST_F(ChatPipeTest, SavesAndResumesAConversation) {
  platform_.script({"<think>why</think>First answer", "Second answer"});
  const Result first = zorvi({"chat", "--stream", "--system", "Sys"},
                             "hello\n/save saved/chat.json\n/exit\nnot sent\n");
  EXPECT_EQ(first.code, 0) << first.err;
  EXPECT_NE(first.out.find("\n\x1b[2m[thinking]\nwhy\x1b[0m\n\nFirst answer\n"), std::string::npos)
      << first.out;
  EXPECT_NE(first.out.find(dim("saved to saved/chat.json") + "\n"), std::string::npos);
  EXPECT_TRUE(first.out.ends_with("\nSession ended.\n"));
  EXPECT_EQ(testkit::read_file(home_.home() / "saved" / "chat.json"),
            "[\n  {\n    \"role\": \"system\",\n    \"text\": \"Sys\"\n  },\n"
            "  {\n    \"role\": \"user\",\n    \"text\": \"hello\"\n  },\n"
            "  {\n    \"role\": \"assistant\",\n    \"text\": \"First answer\"\n  }\n]");

  const Result second =
      zorvi({"chat", "-m", "zorvi-large", "--resume", "saved/chat.json"}, "/system\nmore\n");
  EXPECT_EQ(second.code, 0) << second.err;
  EXPECT_NE(second.out.find(dim("system: Sys")), std::string::npos);
  EXPECT_NE(second.out.find("Second answer\n\n"), std::string::npos);
  const auto calls = platform_.predict_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].model, "zorvi-large");
  EXPECT_EQ(calls[1].input,
            "<|im_start|>system\nSys<|im_end|>\n<|im_start|>user\nhello<|im_end|>\n"
            "<|im_start|>assistant\nFirst answer<|im_end|>\n<|im_start|>user\nmore<|im_end|>\n");
}

TEST_F(ChatPipeTest, SavingOntoAFifoIsRefusedAndLeavesIt) {
  const std::filesystem::path fifo = home_.home() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const Result r = zorvi({"chat", "-m", "m"}, "/save fifo\n");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, dim("save failed: I/O error: not a regular file") + "\n");
  EXPECT_EQ(r.out.find("saved to"), std::string::npos) << r.out;
  EXPECT_TRUE(std::filesystem::is_fifo(fifo));
}

TEST_F(ChatPipeTest, ACorruptChatFileIsReportedAndTheChatGoesOn) {
  std::ofstream(home_.home() / "bad.json") << "[{\"role\":\"user\",\"text\":\"a\"},{\"role\":1}]";
  const Result r =
      zorvi({"chat", "-m", "m", "--resume", "bad.json", "--system", "Sys"}, "/load bad.json\nhi\n");
  EXPECT_EQ(r.code, 0);
  const std::string error =
      "I/O error: invalid type: integer `1`, expected a string at line 1 column 37";
  EXPECT_EQ(r.err,
            dim("could not load bad.json: " + error) + "\n" + dim("load failed: " + error) + "\n");
  EXPECT_EQ(platform_.predict_calls().at(0).input,
            "<|im_start|>system\nSys<|im_end|>\n<|im_start|>user\nhi<|im_end|>\n");
}

TEST_F(ChatPipeTest, AFailedStreamIsReportedAndLeavesNoTrace) {
  platform_.server().on_sequence(
      "POST", kPredict,
      {testkit::reply_sse({delta("<think>cut "), "data: {\"delta\":\"half"})
           .end(testkit::ReplyEnd::Reset),
       testkit::reply_sse({delta("big "), "data: " + std::string(8388608 + 1, 'x')}),
       testkit::reply_sse({delta("fine")})});
  const Result r = zorvi({"chat", "--stream", "-m", "m"}, "one\ntwo\nthree\n");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.err.starts_with("\x1b[2mError: HTTP error: ")) << r.err;
  EXPECT_TRUE(
      r.err.ends_with(dim("Error: SSE event exceeded 8388608 bytes without a boundary") + "\n\n"))
      << r.err;
  // What was shown stays; the reasoning block cut short gets no reset of its own.
  EXPECT_NE(r.out.find("\n\x1b[2m[thinking]\ncut big fine\n"), std::string::npos) << r.out;
  const auto requests = platform_.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(nlohmann::json::parse(requests[2].body)["input"],
            "<|im_start|>user\nthree<|im_end|>\n");
}

TEST_F(ChatPipeTest, EndsWithTheInputAndFailsOnBadBytes) {
  expect_cases({
      {.args = {"chat", "-m", "m"},
       .input = "",
       .out = "\x1b[1mChatting with m\x1b[0m — type `/help` for commands, `/exit` or Ctrl-D to "
              "quit.\n\n" +
              dim("Reasoning models: thinking traces shown dimmed.") + "\n\n\nSession ended.\n"},
      {.args = {"chat", "-m", "m"},
       .input = "\xc3\n",
       .code = 1,
       .out = "\x1b[1mChatting with m\x1b[0m — type `/help` for commands, `/exit` or Ctrl-D to "
              "quit.\n\n" +
              dim("Reasoning models: thinking traces shown dimmed.") + "\n\n",
       .err = "zorvi: I/O error: the line editor: stream did not contain valid UTF-8\n"},
  });
}

// ---- On a terminal ----------------------------------------------------------------------------

// zorvi with a pseudo-terminal as its standard input, output and error, like a person's console,
// of type `term`. With `output`, standard output goes to that file instead (`zorvi > file`).
class TerminalRun {
 public:
  TerminalRun(const std::vector<std::string>& args, const std::filesystem::path& folder,
              const std::string& term = "xterm", const std::filesystem::path& output = {}) {
    if (openpty(&keyboard_, &terminal_, nullptr, nullptr, nullptr) != 0)
      throw std::runtime_error("openpty");
    fcntl(keyboard_, F_SETFD, FD_CLOEXEC);
    std::vector<std::string> argv = {ZORVI_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env = {"TERM=" + term, "LC_ALL=C.UTF-8", "BROWSER=true"};
    for (char** e = environ; *e; ++e) {
      if (std::strncmp(*e, "TERM=", 5) != 0 && std::strncmp(*e, "LC_ALL=", 7) != 0)
        env.push_back(*e);
    }
    std::vector<char*> argp, envp;
    for (auto& a : argv) argp.push_back(a.data());
    argp.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string dir = folder.string();
    const std::string output_path = output.string();
    pid_ = fork();
    if (pid_ == 0) {
      setsid();
      ioctl(terminal_, TIOCSCTTY, 0);
      dup2(terminal_, 0);
      dup2(terminal_, 1);
      dup2(terminal_, 2);
      if (!output_path.empty()) {
        const int file = open(output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (file < 0 || dup2(file, 1) < 0) _exit(125);
        if (file > 2) close(file);
      }
      if (chdir(dir.c_str()) != 0) _exit(126);
      testkit::reset_signals_for_exec();
      execve(argp[0], argp.data(), envp.data());
      _exit(127);
    }
  }
  ~TerminalRun() {
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(keyboard_);
    close(terminal_);
  }

  void type(const std::string& keys) const {
    ASSERT_EQ(write(keyboard_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }
  // Waits until the line editor has the terminal raw (echo off), or it is back to normal.
  bool wait_raw(bool raw) const {
    const auto deadline = deadline_after(kWaitLimit);
    while (std::chrono::steady_clock::now() < deadline) {
      termios t{};
      tcgetattr(terminal_, &t);
      if (((t.c_lflag & ECHO) == 0) == raw) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  // Waits until zorvi reads a line with Ctrl-C as one of its keys (the terminal's interrupt
  // character off), or has given it back; false when that does not happen in time.
  bool wait_ctrl_c_as_key(bool taken) const {
    const auto deadline = deadline_after(kWaitLimit);
    while (std::chrono::steady_clock::now() < deadline) {
      termios t{};
      tcgetattr(terminal_, &t);
      if ((t.c_cc[VINTR] == _POSIX_VDISABLE) == taken) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  // What the terminal showed, read until it holds `marker` `times` times; when the wait limit
  // passes first, where zorvi's threads stood is printed.
  std::string shown_until(const std::string& marker, std::size_t times = 1) {
    const auto deadline = deadline_after(kWaitLimit);
    while (occurrences(marker) < times) {
      if (std::chrono::steady_clock::now() >= deadline) {
        std::fprintf(stderr, "zorvi did not show \"%s\" in time\n%s\n", marker.c_str(),
                     thread_stacks(pid_).c_str());
        break;
      }
      pollfd p{keyboard_, POLLIN, 0};
      if (poll(&p, 1, 100) != 1) continue;
      char buffer[4096];
      const ssize_t n = read(keyboard_, buffer, sizeof buffer);
      if (n > 0) shown_.append(buffer, static_cast<std::size_t>(n));
    }
    return shown_;
  }
  std::size_t occurrences(const std::string& marker) const {
    std::size_t count = 0;
    for (std::size_t at = shown_.find(marker); at != std::string::npos;
         at = shown_.find(marker, at + marker.size())) {
      ++count;
    }
    return count;
  }
  void signal(int number) const { kill(pid_, number); }
  // The exit status once the process has ended.
  int wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    status_ = status;
    return status;
  }

 private:
  int keyboard_ = -1;
  int terminal_ = -1;
  pid_t pid_ = -1;
  std::string shown_;
  std::optional<int> status_;
};

class ChatTerminalTest : public PromptTest {};

TEST_F(ChatTerminalTest, EditsLinesAndShowsAnswersNeutralised) {
  platform_.script({"<think>think \x1b[31mhard</think> Hi \x1b]0;owned\x07 there"});
  TerminalRun run({"chat", "--stream", "-m", "zorvi-small"}, home_.home());
  ASSERT_TRUE(run.wait_raw(true));
  run.type("hellx\x7fo\r");
  run.shown_until("\r> \x1b[K", 2);
  ASSERT_TRUE(run.wait_raw(true));
  run.type("\x1b[A!\r");  // the last line again, with one more character
  // The third empty prompt: the line editor waits again after the second answer.
  run.shown_until("\r> \x1b[K", 3);
  ASSERT_TRUE(run.wait_raw(true));
  run.type("\x04");
  const std::string shown = run.shown_until("Session ended.");
  EXPECT_TRUE(WIFEXITED(run.wait()));

  EXPECT_NE(shown.find("\x1b[1mChatting with zorvi-small\x1b[0m"), std::string::npos);
  EXPECT_NE(shown.find("\x1b[2m[thinking]\r\nthink U+001B[31mhard\x1b[0m\r\n\r\n"),
            std::string::npos)
      << shown;
  EXPECT_NE(shown.find(" Hi U+001B]0;ownedU+0007 there"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("\x1b]0;"), std::string::npos);
  const auto calls = platform_.predict_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_NE(calls[0].input.find("user\nhello<|im_end|>"), std::string::npos);
  EXPECT_NE(calls[1].input.find("user\nhello!<|im_end|>"), std::string::npos);
}

// Ctrl-C at the prompt ends the chat with its closing words and success on every terminal: one
// whose type the line editor does not support, where the line is read plainly after the prompt,
// and one whose output goes to a file, as on one where the line is edited. It does so at a later
// prompt too, and the terminal's own Ctrl-C is back afterwards.
TEST_F(ChatTerminalTest, CtrlCAtThePromptEndsTheChatOnEveryTerminal) {
  struct Case {
    std::string name;
    std::string term;
    bool to_file;
    bool edited;  // the line editor edits the line (raw mode)
  };
  const Case cases[] = {
      {"a capable terminal", "xterm", false, true},
      {"TERM=dumb", "dumb", false, false},
      {"output to a file", "xterm", true, false},
      {"TERM=dumb, output to a file", "dumb", true, false},
  };
  platform_.script({"Noted."});
  std::size_t calls = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path file =
        c.to_file ? home_.home() / "chat.out" : std::filesystem::path();
    TerminalRun run({"chat", "-m", "m"}, home_.home(), c.term, file);
    const auto written = [&] {
      std::ifstream in(file, std::ios::binary);
      return std::string(std::istreambuf_iterator<char>(in), {});
    };
    // Until the read of the `n`th prompt's line has begun.
    const auto wait_prompt = [&](std::size_t n) {
      if (c.edited) {
        if (n > 1) run.shown_until("\r> \x1b[K", n);
        return run.wait_raw(true);
      }
      if (c.to_file) {
        const auto deadline = deadline_after(kWaitLimit);
        while (n > 1 && written().find("Noted.") == std::string::npos &&
               std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
      } else {
        run.shown_until("> ", n);
      }
      return run.wait_ctrl_c_as_key(true);
    };
    const bool first = wait_prompt(1);
    EXPECT_TRUE(first);
    run.type("hello\r");
    const bool second = wait_prompt(2);
    EXPECT_TRUE(second);
    run.type("half a line\x03");
    // The old way, Ctrl-C ends zorvi by SIGINT; a line the read ends with either way otherwise.
    if (!first || !second) run.type("\r\x04");
    const int status = run.wait();
    // Standard output is the terminal: read up to the closing words, which came before the end.
    const std::string shown = c.to_file ? "" : run.shown_until("Session ended.\r\n");
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status) << "\n" << shown;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const std::string out = c.to_file ? written() : shown;
    EXPECT_NE(out.find("Noted."), std::string::npos) << out;
    EXPECT_TRUE(out.ends_with(c.to_file ? "\nSession ended.\n" : "\r\nSession ended.\r\n")) << out;
    if (!c.to_file && !c.edited) {
      EXPECT_NE(shown.find("> hello\r\n"), std::string::npos) << shown;
    }
    EXPECT_EQ(platform_.predict_calls().size(), ++calls);
    EXPECT_TRUE(run.wait_ctrl_c_as_key(false));
    EXPECT_TRUE(run.wait_raw(false));
  }
}

TEST_F(ChatTerminalTest, HiddenReasoningOfAPromptOnATerminal) {
  platform_.script({"<think>secret</think>Visible \x1b[2Jtext"});
  TerminalRun run({"prompt", "--stream", "-m", "m", "-i", "q"}, home_.home());
  const std::string shown = run.shown_until("text");
  const int status = run.wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(shown.find("secret"), std::string::npos);
  EXPECT_NE(shown.find("Visible U+001B[2Jtext"), std::string::npos) << shown;
}

TEST_F(ChatTerminalTest, AnEndingSignalPutsTheTerminalBack) {
  TerminalRun run({"chat", "-m", "m"}, home_.home());
  ASSERT_TRUE(run.wait_raw(true));
  run.type("half a line");
  run.shown_until("half a line");
  // SIGTERM ends the program the default way, but only after the terminal is whole again.
  run.signal(SIGTERM);
  const int status = run.wait();
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  EXPECT_TRUE(run.wait_raw(false));
  // Bracketed paste is off again too: the last thing written.
  const std::string shown = run.shown_until(kPasteOff);
  EXPECT_TRUE(shown.ends_with(kPasteOff)) << shown;
}

// A paste at the prompt is the text of the message: a Ctrl-C in it does not end the
// conversation, its line breaks and tab reach the model, its escape sequences do not, and
// bracketed paste is on only while the prompt reads.
TEST_F(ChatTerminalTest, APasteIsTheTextOfTheMessage) {
  platform_.script({"Noted."});
  TerminalRun run({"chat", "-m", "m"}, home_.home());
  ASSERT_TRUE(run.wait_raw(true));
  run.type("\x1b[200~first\x03\r\nsecond\x1b[2J \x1b]0;T\x07third\tend\x1b[201~\r");
  run.shown_until("\r> \x1b[K", 2);
  ASSERT_TRUE(run.wait_raw(true));
  run.type("\x04");
  const std::string shown = run.shown_until("Session ended.");
  const int status = run.wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  const auto calls = platform_.predict_calls();
  ASSERT_EQ(calls.size(), 1u) << shown;
  EXPECT_NE(calls[0].input.find("user\nfirst\nsecond third\tend<|im_end|>"), std::string::npos)
      << calls[0].input;
  EXPECT_NE(shown.find("> first↵second third    end"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("0;T"), std::string::npos) << shown;

  // On at each of the two prompts, off after each before anything else is shown: before the
  // answer and before the closing words.
  const std::size_t answer = shown.find("Noted.");
  const std::size_t ended = shown.find("Session ended.");
  std::vector<std::size_t> on, off;
  for (std::size_t at = shown.find(kPasteOn); at != std::string::npos;
       at = shown.find(kPasteOn, at + 1)) {
    on.push_back(at);
  }
  for (std::size_t at = shown.find(kPasteOff); at != std::string::npos;
       at = shown.find(kPasteOff, at + 1)) {
    off.push_back(at);
  }
  ASSERT_EQ(on.size(), 2u) << shown;
  ASSERT_EQ(off.size(), 2u) << shown;
  EXPECT_LT(on[0], off[0]);
  EXPECT_LT(off[0], answer);
  EXPECT_LT(answer, on[1]);
  EXPECT_LT(on[1], off[1]);
  EXPECT_LT(off[1], ended);
}

// A paste over the 4 MiB cap, of text whose characters take three bytes, the cap falling inside
// one: the message sent holds the paste up to the last whole character before the cap, never a
// U+FFFD that was not pasted, and the person is told above the line that it was cut and where.
TEST_F(ChatTerminalTest, APasteOverTheCapIsCutOnACharacterBoundaryAndSaysSo) {
  constexpr std::size_t kCap = 4 * 1024 * 1024;
  std::string body;
  for (int n = 0; body.size() < 5 * 1024 * 1024; ++n) {
    body += "Zeile " + std::to_string(n) + ": ";
    for (int i = 0; i < 20; ++i) body += "€";
    body += "\n";
  }
  std::size_t kept = kCap;
  while ((static_cast<unsigned char>(body[kept]) & 0xC0) == 0x80) --kept;
  ASSERT_NE(kept, kCap) << "the cap must fall inside a character";
  ASSERT_NE(body[kept - 1], '\n') << "the cut must fall inside a line";

  platform_.script({"Noted."});
  TerminalRun run({"chat", "-m", "m"}, home_.home());
  ASSERT_TRUE(run.wait_raw(true));
  run.type("\x1b[200~" + body + "\x1b[201~");
  const std::string note = "Paste cut to its first " + std::to_string(kept) + " of " +
                           std::to_string(body.size()) + " bytes.";
  std::string shown = run.shown_until(note);
  ASSERT_NE(shown.find(note), std::string::npos) << shown.substr(0, 2000);
  run.type("\r");
  run.shown_until("\r> \x1b[K", 2);
  ASSERT_TRUE(run.wait_raw(true));
  run.type("\x04");
  shown = run.shown_until("Session ended.");
  EXPECT_TRUE(WIFEXITED(run.wait()));

  const auto calls = platform_.predict_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_NE(calls[0].input.find("user\n" + body.substr(0, kept) + "<|im_end|>"), std::string::npos);
  EXPECT_EQ(calls[0].input.find("\uFFFD"), std::string::npos);
  // The note stands on its own row, dimmed, and the line is drawn again below it.
  const std::size_t at = shown.find("\r\x1b[K\x1b[2m" + note + "\x1b[0m\r");
  ASSERT_NE(at, std::string::npos) << shown.substr(0, 2000);
  EXPECT_EQ(shown.find("\n\r> ", at), shown.find('\n', at)) << shown.substr(0, 2000);
}

}  // namespace
}  // namespace zorvi::e2e
