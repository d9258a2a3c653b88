#include "acp/editor.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <system_error>
#include <thread>

#include "acp/editor_channel.h"
#include "base/json/reader.h"
#include "base/sync/channel.h"
#include "base/sync/oneshot.h"
#include "base/sync/task.h"
#include "remote/remote_entry.h"
#include "testkit/process_groups.h"
#include "testkit/temp_home.h"
#include "testkit/unprivileged.h"

namespace zorvi::acp {
namespace {

using Json = nlohmann::json;
using remote::RemoteEntry;
using remote::TerminalCommand;

constexpr std::string_view kSession = "zorvi-4242";

TerminalCommand decision(std::string call, bool allow) {
  return TerminalCommand{TerminalCommand::Decision{std::move(call), allow}};
}

std::string prompt_request(int id, std::string_view text) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"session/prompt","params":{"sessionId":"zorvi-4242","prompt":[{"type":"text","text":")" +
         std::string(text) + R"("}]}})";
}

// A session/new request for `cwd`; `id` is the id's JSON text.
std::string new_session_request(std::string_view id, const std::string& cwd) {
  return R"({"jsonrpc":"2.0","id":)" + std::string(id) +
         R"(,"method":"session/new","params":{"cwd":)" + Json(cwd).dump() + "}}";
}

std::string end_turn(int id) {
  return R"({"id":)" + std::to_string(id) +
         R"(,"jsonrpc":"2.0","result":{"stopReason":"end_turn"}})";
}

// How a started fake session ends: run on the session's own thread, as its last act.
using Ending = std::function<platform::ClientResult<void>()>;

// A coding session the test plays: it waits for `go` before it counts as started, records the
// commands it is given, shows the entries the test pushes and ends as `end` says.
struct FakeSession {
  base::Sender<platform::ClientResult<bool>> go;  // per start: true starts, false ends unstarted
  base::Sender<Ending> end;
  base::Receiver<TerminalCommand> commands;
  base::Sender<RemoteEntry> entries;
  std::vector<std::filesystem::path> folders;

  void show(RemoteEntry::Value value) { ASSERT_TRUE(entries.send(RemoteEntry{std::move(value)})); }
  TerminalCommand next_command() {
    auto command = commands.recv();
    EXPECT_TRUE(command.has_value());
    return command.value_or(TerminalCommand{TerminalCommand::Unknown{}});
  }
};

// The editor's side: writes lines to zorvi's input, reads zorvi's output lines. Every output line
// must be one JSON-RPC 2.0 object.
class EditorLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int in[2];
    int out[2];
    ASSERT_EQ(::pipe(in), 0);
    ASSERT_EQ(::pipe(out), 0);
    to_zorvi_ = in[1];
    zorvi_in_ = in[0];
    from_zorvi_ = out[0];
    zorvi_out_ = out[1];
    std::filesystem::create_directory(project_);
    std::filesystem::create_directory(other_project_);
    start_session();
  }

  void start_session() {
    auto [go, go_rx] = base::make_channel<platform::ClientResult<bool>>();
    auto [cmd_tx, cmd_rx] = base::make_channel<TerminalCommand>();
    auto [entry_tx, entry_rx] = base::make_channel<RemoteEntry>();
    auto [end_tx, end_rx] = base::make_channel<Ending>();
    session_.go = std::move(go);
    session_.end = std::move(end_tx);
    session_.commands = std::move(cmd_rx);
    session_.entries = entry_tx;
    starter_state_ = std::make_shared<StarterState>(
        StarterState{std::move(go_rx), std::move(end_rx), cmd_tx, std::move(entry_rx), {}});
  }

  // Serves with the fake session (or with `starter` instead, when given).
  void serve_in_background(EditorSessionStarter starter = {}) {
    if (!starter) starter = fake_starter();
    loop_ = std::thread([this, starter = std::move(starter)] {
      auto opened = EditorChannel::open(zorvi_in_, zorvi_out_);
      serve(opened.channel, std::move(opened.incoming), EditorStartRecord{"Ada", "s", "t", {}},
            starter, std::string(kSession));
    });
  }

  EditorSessionStarter fake_starter() {
    return [state = starter_state_](
               const std::filesystem::path& folder, const EditorStartRecord&,
               base::OneShotSender<EditorHandle> ready) -> platform::ClientResult<void> {
      state->folders.push_back(folder);
      auto go = state->go.recv();
      if (!go) return {};
      if (!*go) return std::unexpected(go->error());
      if (!**go) return {};
      auto commands = state->commands;
      (void)ready.send(
          EditorHandle{[commands](const TerminalCommand& c) mutable { (void)commands.send(c); },
                       std::move(state->entries)});
      // The session runs until the test ends it or the loop stops it.
      auto ending = state->end.recv();
      return ending ? (*ending)() : platform::ClientResult<void>{};
    };
  }

  // Waits for the loop to return; zorvi's output then ends.
  void join_loop() {
    if (loop_.joinable()) loop_.join();
    if (zorvi_out_ >= 0) ::close(zorvi_out_);
    zorvi_out_ = -1;
  }

  void TearDown() override {
    if (to_zorvi_ >= 0) ::close(to_zorvi_);
    to_zorvi_ = -1;
    join_loop();
    // Whatever is left must still be protocol messages.
    while (auto line = read_line()) check_message(*line);
    ::close(zorvi_in_);
    ::close(from_zorvi_);
  }

  void send(std::string_view line) {
    std::string text(line);
    text.push_back('\n');
    ASSERT_EQ(::write(to_zorvi_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void close_input() {
    ::close(to_zorvi_);
    to_zorvi_ = -1;
  }

  std::optional<std::string> read_line() {
    while (true) {
      if (auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      char chunk[4096];
      const ssize_t n = ::read(from_zorvi_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  static Json check_message(const std::string& line) {
    Json value;
    base::json::Reader reader(line);
    EXPECT_TRUE(reader.read_value(value) && reader.finish()) << line;
    EXPECT_TRUE(value.is_object()) << line;
    EXPECT_EQ(value.value("jsonrpc", ""), "2.0") << line;
    return value;
  }

  // The next output line, as written.
  std::string next_text() {
    auto line = read_line();
    EXPECT_TRUE(line.has_value()) << "zorvi's output ended";
    if (!line) return {};
    check_message(*line);
    return *line;
  }
  Json next() { return Json::parse(next_text()); }

  // Opens the session in `folder` (the fixture's project unless given), which the test's user
  // must be able to reach.
  void open_session(const std::filesystem::path& folder = {}) {
    send(new_session_request(R"("new")", (folder.empty() ? project_ : folder).string()));
    (void)session_.go.send(true);
    EXPECT_EQ(next_text(), R"({"id":"new","jsonrpc":"2.0","result":{"sessionId":"zorvi-4242"}})");
  }

  // Serves, opens the session and starts a turn whose question waits for the editor's answer.
  void open_question() {
    serve_in_background();
    open_session();
    send(prompt_request(1, "one"));
    EXPECT_EQ(session_.next_command(), TerminalCommand{TerminalCommand::Message{"one"}});
    session_.show(RemoteEntry::Busy{true});
    session_.show(RemoteEntry::Ask{"call-1", "Run this command?", "Run", "ls"});
    EXPECT_EQ(next()["method"], "session/request_permission");
  }

  struct StarterState {
    base::Receiver<platform::ClientResult<bool>> go;
    base::Receiver<Ending> end;
    base::Sender<TerminalCommand> commands;
    base::Receiver<RemoteEntry> entries;
    std::vector<std::filesystem::path> folders;
  };

  const testkit::TempDir projects_;
  const std::filesystem::path project_ = std::filesystem::canonical(projects_.path()) / "p";
  const std::filesystem::path other_project_ = std::filesystem::canonical(projects_.path()) / "q";
  int to_zorvi_ = -1;
  int zorvi_in_ = -1;
  int from_zorvi_ = -1;
  int zorvi_out_ = -1;
  std::string buffer_;
  FakeSession session_;
  std::shared_ptr<StarterState> starter_state_;
  std::thread loop_;
};

TEST_F(EditorLoopTest, MalformedInputIsAnsweredWithProtocolErrors) {
  serve_in_background();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"this is not json",
       R"({"error":{"code":-32700,"message":"parse error"},"id":null,"jsonrpc":"2.0"})"},
      {"", R"({"error":{"code":-32700,"message":"parse error"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize"} trailing)",
       R"({"error":{"code":-32700,"message":"parse error"},"id":null,"jsonrpc":"2.0"})"},
      {std::string(200, '[') + std::string(200, ']'),
       R"({"error":{"code":-32700,"message":"parse error"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":"a","method":"session/load","params":{}})",
       R"({"error":{"code":-32601,"message":"method not found"},"id":"a","jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":[1],"method":"session/cancel","params":{"sessionId":"zorvi-4242"}})",
       R"({"error":{"code":-32601,"message":"method not found"},"id":[1],"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":2,"method":"session/new","params":{"cwd":7}})",
       R"({"error":{"code":-32602,"message":"session/new needs cwd"},"id":2,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":3,"method":"session/new"})",
       R"({"error":{"code":-32602,"message":"session/new needs cwd"},"id":3,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":null,"method":"session/prompt","params":{"sessionId":"zorvi-4242","prompt":[]}})",
       R"({"error":{"code":-32602,"message":"no such session"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":4,"method":"initialize","params":"whatever"})",
       R"({"id":4,"jsonrpc":"2.0","result":{"agentCapabilities":{},"authMethods":[],"protocolVersion":1}})"},
  };
  // Silent: values that are not objects, answers nobody waits for, unknown notifications.
  for (const char* silent :
       {"[1,2]", "17", R"("text")", R"({"id":"zorvi-9","result":{}})", R"({"id":5})",
        R"({"jsonrpc":"2.0","method":"session/whatever"})",
        R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"zorvi-1"}})"}) {
    send(silent);
  }
  for (const auto& [input, answer] : cases) {
    send(input);
    EXPECT_EQ(next_text(), answer) << input;
  }
  close_input();
  join_loop();
  EXPECT_EQ(read_line(), std::nullopt);
}

TEST_F(EditorLoopTest, ASecondSessionIsRefusedWhileTheFirstStartsAndAfterIt) {
  serve_in_background();
  send(new_session_request("1", project_));
  send(new_session_request("2", other_project_));
  const std::string refused =
      R"({"error":{"code":-32000,"message":"this zorvi already runs a session; start another `zorvi acp` for a new one"},"id":2,"jsonrpc":"2.0"})";
  EXPECT_EQ(next_text(), refused);
  send(R"({"jsonrpc":"2.0","id":3,"method":"session/prompt","params":{"sessionId":"zorvi-4242"}})");
  EXPECT_EQ(next_text(),
            R"({"error":{"code":-32602,"message":"no such session"},"id":3,"jsonrpc":"2.0"})");
  // The cwd is looked at before the slot.
  send(R"({"jsonrpc":"2.0","id":4,"method":"session/new","params":{}})");
  EXPECT_EQ(next()["error"]["message"], "session/new needs cwd");
  (void)session_.go.send(true);
  EXPECT_EQ(next_text(), R"({"id":1,"jsonrpc":"2.0","result":{"sessionId":"zorvi-4242"}})");
  send(new_session_request("2", other_project_));
  EXPECT_EQ(next_text(), refused);
  EXPECT_EQ(starter_state_->folders, std::vector<std::filesystem::path>{project_});
}

// A cwd that cannot be the session's folder is refused and nothing starts: the system would read
// "{project}\0/etc" as the project folder, and a file would give a session whose every edit
// fails (invalid parameters, naming why); a folder the system cannot make canonical is an I/O
// error naming the cwd as sent. The slot stays free.
TEST_F(EditorLoopTest, ACwdThatIsNoFolderIsRefusedAndNothingStarts) {
  std::ofstream(project_ / "notes.txt") << "hi";
  const std::string project = project_.string();
  const struct {
    std::string cwd;
    std::int64_t code;
    std::string message;
  } cases[] = {
      {project + std::string("\0/etc", 5), -32602,
       "session/new cwd \"" + project + "\\0/etc\" cannot be used: the path holds a NUL character"},
      {project + "/notes.txt", -32602,
       "session/new cwd \"" + project + "/notes.txt\" cannot be used: Not a directory"},
      {project + "/missing", -32000,
       "I/O error: " + project + "/missing: No such file or directory"},
      {project + "/notes.txt/inner", -32000,
       "I/O error: " + project + "/notes.txt/inner: Not a directory"},
      {"", -32000, "I/O error: : Invalid argument"},
  };
  serve_in_background();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    send(new_session_request(std::to_string(i), cases[i].cwd));
  }
  // A folder after them starts: the slot stayed free.
  send(new_session_request(R"("new")", project_));
  (void)session_.go.send(true);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(next(), (Json{{"error", {{"code", cases[i].code}, {"message", cases[i].message}}},
                            {"id", i},
                            {"jsonrpc", "2.0"}}))
        << i;
  }
  EXPECT_EQ(next_text(), R"({"id":"new","jsonrpc":"2.0","result":{"sessionId":"zorvi-4242"}})");
  EXPECT_EQ(starter_state_->folders, std::vector<std::filesystem::path>{project_});
}

// A folder behind one its user may not enter cannot be made canonical: an I/O error naming the
// cwd, and nothing starts. File modes do not bind root, so the loop runs as a user without
// privileges.
TEST_F(EditorLoopTest, ACwdOutOfReachIsAnIoError) {
  const testkit::TempDir tree;
  const std::string outcome = testkit::run_unprivileged(tree.path(), [&]() -> std::string {
    const std::filesystem::path locked = tree.path() / "locked";
    std::filesystem::create_directories(locked / "inner");
    std::filesystem::permissions(locked, std::filesystem::perms::none);
    serve_in_background();
    const std::string cwd = (locked / "inner").string();
    send(new_session_request("1", cwd));
    EXPECT_EQ(next(),
              (Json{{"error",
                     {{"code", -32000}, {"message", "I/O error: " + cwd + ": Permission denied"}}},
                    {"id", 1},
                    {"jsonrpc", "2.0"}}));
    EXPECT_TRUE(starter_state_->folders.empty());
    std::filesystem::permissions(locked, std::filesystem::perms::owner_all);
    return HasFailure() ? "failed (above)" : "answered";
  });
  EXPECT_EQ(outcome, "answered");
}

TEST_F(EditorLoopTest, AFailedStartIsAnsweredAndFreesTheSlot) {
  serve_in_background();
  send(new_session_request("1", project_));
  (void)session_.go.send(std::unexpected(platform::ClientError::io("/nowhere: gone")));
  EXPECT_EQ(
      next_text(),
      R"({"error":{"code":-32000,"message":"I/O error: /nowhere: gone"},"id":1,"jsonrpc":"2.0"})");
  send(new_session_request("2", project_));
  (void)session_.go.send(false);
  EXPECT_EQ(next()["error"]["message"], "the session could not start");
  open_session();
}

// A session that breaks off before it is ready, as one that cannot start a thread of its own
// does: the editor is told why, not only that the start failed.
TEST_F(EditorLoopTest, AStartThatBreaksOffIsAnsweredWithTheCause) {
  const base::CrashHandler quiet = [](std::string_view, std::string_view) {};
  const base::CrashHandler previous = base::set_crash_handler(quiet);
  serve_in_background([](const std::filesystem::path&, const EditorStartRecord&,
                         base::OneShotSender<EditorHandle>) -> platform::ClientResult<void> {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  });
  send(new_session_request("1", project_));
  EXPECT_EQ(
      next_text(),
      R"({"error":{"code":-32000,"message":"the session could not start: Resource temporarily unavailable"},"id":1,"jsonrpc":"2.0"})");
  close_input();
  join_loop();
  (void)base::set_crash_handler(previous);
}

TEST_F(EditorLoopTest, ATurnRelaysEntriesAndPutsQuestionsToTheEditor) {
  serve_in_background();
  open_session();
  send(
      R"({"jsonrpc":"2.0","id":5,"method":"session/prompt","params":{"sessionId":"zorvi-4242","prompt":[{"type":"text","text":"fix it"},{"type":"resource_link","name":"a.txt","uri":"file:///a.txt"}]}})");
  EXPECT_EQ(session_.next_command(), TerminalCommand{TerminalCommand::Message{"fix it\n@a.txt"}});
  session_.show(RemoteEntry::Busy{false});  // not this turn's: ignored
  session_.show(RemoteEntry::Busy{true});
  session_.show(RemoteEntry::Step{"Edit", "a.txt", ""});
  session_.show(RemoteEntry::Diff{1, {"x"}, {"y"}});
  session_.show(RemoteEntry::Ask{"call-1", "Allow this edit?", "Edit", "a.txt"});
  EXPECT_EQ(
      next_text(),
      R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"zorvi-4242","update":{"kind":"edit","sessionUpdate":"tool_call","status":"in_progress","title":"Edit a.txt","toolCallId":"step-1"}}})");
  EXPECT_EQ(next()["params"]["update"]["content"][0]["content"]["text"], "@@ line 1 @@\n-x\n+y");
  EXPECT_EQ(
      next_text(),
      R"({"id":"zorvi-1","jsonrpc":"2.0","method":"session/request_permission","params":{"options":[{"kind":"allow_once","name":"Allow","optionId":"allow"},{"kind":"reject_once","name":"Refuse","optionId":"refuse"}],"sessionId":"zorvi-4242","toolCall":{"kind":"edit","title":"Allow this edit? Edit a.txt","toolCallId":"step-1"}}})");
  send(
      R"({"jsonrpc":"2.0","id":"zorvi-1","result":{"outcome":{"outcome":"selected","optionId":"allow"}}})");
  EXPECT_EQ(session_.next_command(), decision("call-1", true));

  session_.show(RemoteEntry::Result{"edited", false});
  session_.show(RemoteEntry::Step{"Run", "rm -rf build", ""});
  session_.show(RemoteEntry::Ask{"call-2", "Run this command?", "Run", "rm -rf build"});
  EXPECT_EQ(next()["params"]["update"]["status"], "completed");
  EXPECT_EQ(next()["params"]["update"]["toolCallId"], "step-2");
  const Json ask = next();
  EXPECT_EQ(ask["id"], "zorvi-2");
  EXPECT_EQ(ask["params"]["toolCall"]["kind"], "execute");
  // An error answer refuses.
  send(R"({"jsonrpc":"2.0","id":"zorvi-2","error":{"code":-1,"message":"no"}})");
  EXPECT_EQ(session_.next_command(), decision("call-2", false));
  session_.show(RemoteEntry::Ask{"call-3", "Run this command?", "Run", "ls"});
  EXPECT_EQ(next()["id"], "zorvi-3");
  send(
      R"({"jsonrpc":"2.0","id":"zorvi-3","result":{"outcome":{"outcome":"selected","optionId":"refuse"}}})");
  EXPECT_EQ(session_.next_command(), decision("call-3", false));
  session_.show(RemoteEntry::Answer{"Done."});
  session_.show(RemoteEntry::Busy{false});
  EXPECT_EQ(next()["params"]["update"]["content"]["text"], "Done.");
  EXPECT_EQ(next_text(), R"({"id":5,"jsonrpc":"2.0","result":{"stopReason":"end_turn"}})");
}

TEST_F(EditorLoopTest, ACancelCountsForTheTurnItStoppedEvenWhenAPromptFollows) {
  serve_in_background();
  open_session();
  send(
      R"({"jsonrpc":"2.0","id":1,"method":"session/prompt","params":{"sessionId":"zorvi-4242","prompt":[{"type":"text","text":"one"}]}})");
  EXPECT_EQ(session_.next_command(), TerminalCommand{TerminalCommand::Message{"one"}});
  session_.show(RemoteEntry::Busy{true});
  // A cancel naming another session changes nothing.
  send(R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"zorvi-1"}})");
  send(R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"zorvi-4242"}})");
  EXPECT_EQ(session_.next_command(), TerminalCommand{TerminalCommand::Stop{}});
  send(
      R"({"jsonrpc":"2.0","id":2,"method":"session/prompt","params":{"sessionId":"zorvi-4242","prompt":[{"type":"text","text":"two"}]}})");
  send(R"({"jsonrpc":"2.0","id":3,"method":"initialize"})");
  EXPECT_EQ(next()["id"], 3);  // the second prompt's turn has been started by now
  session_.show(RemoteEntry::Problem{"Stopped."});
  session_.show(RemoteEntry::Busy{false});
  EXPECT_EQ(next()["params"]["update"]["content"]["text"], "Stopped.");
  EXPECT_EQ(next_text(), R"({"id":1,"jsonrpc":"2.0","result":{"stopReason":"cancelled"}})");
  EXPECT_EQ(session_.next_command(), TerminalCommand{TerminalCommand::Message{"two"}});
  session_.show(RemoteEntry::Busy{true});
  session_.show(RemoteEntry::Busy{false});
  EXPECT_EQ(next_text(), R"({"id":2,"jsonrpc":"2.0","result":{"stopReason":"end_turn"}})");
}

// A cancel while a question waits for the editor: the editor then answers the question
// "cancelled". The stop goes to the session and no refusal after it, so the turn cannot read the
// answer as a "no" and go on before the stop reaches it.
TEST_F(EditorLoopTest, AQuestionOfACancelledTurnIsLeftToTheStop) {
  serve_in_background();
  open_session();
  send(
      R"({"jsonrpc":"2.0","id":1,"method":"session/prompt","params":{"sessionId":"zorvi-4242","prompt":[{"type":"text","text":"one"}]}})");
  EXPECT_EQ(session_.next_command(), TerminalCommand{TerminalCommand::Message{"one"}});
  session_.show(RemoteEntry::Busy{true});
  session_.show(RemoteEntry::Ask{"call-1", "Run this command?", "Run", "ls"});
  EXPECT_EQ(next()["method"], "session/request_permission");
  send(R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"zorvi-4242"}})");
  EXPECT_EQ(session_.next_command(), TerminalCommand{TerminalCommand::Stop{}});
  send(R"({"jsonrpc":"2.0","id":"zorvi-1","result":{"outcome":{"outcome":"cancelled"}}})");
  session_.show(RemoteEntry::Problem{"Stopped."});
  session_.show(RemoteEntry::Busy{false});
  EXPECT_EQ(next()["params"]["update"]["content"]["text"], "Stopped.");
  EXPECT_EQ(next_text(), R"({"id":1,"jsonrpc":"2.0","result":{"stopReason":"cancelled"}})");
  send(
      R"({"jsonrpc":"2.0","id":2,"method":"session/prompt","params":{"sessionId":"zorvi-4242","prompt":[{"type":"text","text":"two"}]}})");
  // The next command is the next turn's: no decision came between.
  EXPECT_EQ(session_.next_command(), TerminalCommand{TerminalCommand::Message{"two"}});
  session_.show(RemoteEntry::Busy{true});
  session_.show(RemoteEntry::Busy{false});
  EXPECT_EQ(next_text(), R"({"id":2,"jsonrpc":"2.0","result":{"stopReason":"end_turn"}})");
}

TEST_F(EditorLoopTest, TurnsEndWhenTheSessionEnds) {
  serve_in_background();
  open_session();
  send(
      R"({"jsonrpc":"2.0","id":1,"method":"session/prompt","params":{"sessionId":"zorvi-4242","prompt":"not an array"}})");
  EXPECT_EQ(session_.next_command(), TerminalCommand{TerminalCommand::Message{""}});
  session_.entries = {};  // the session's stream ends
  (void)session_.end.send([] { return platform::ClientResult<void>{}; });  // by itself
  EXPECT_EQ(next_text(), R"({"id":1,"jsonrpc":"2.0","result":{"stopReason":"end_turn"}})");
  send(R"({"jsonrpc":"2.0","id":2,"method":"session/prompt","params":{"sessionId":"zorvi-4242"}})");
  EXPECT_EQ(next_text(), R"({"id":2,"jsonrpc":"2.0","result":{"stopReason":"end_turn"}})");
}

// A session that breaks off after its start (a thread it cannot start, an error) answers the
// prompt that was running and every later one with the cause, never with "end_turn". Its entry
// stream ends before its task has finished, as when a crash unwinds through the relay.
struct BreakOff {
  std::string name;
  Ending ending;
  std::string error;  // the answer's "error" value
  std::string crash;  // what the crash report says; empty for none
};

void PrintTo(const BreakOff& c, std::ostream* out) { *out << c.name; }

class BrokenSessionTest : public EditorLoopTest, public ::testing::WithParamInterface<BreakOff> {};

TEST_P(BrokenSessionTest, PromptsAreAnsweredWithTheCause) {
  std::vector<std::string> crashes;
  auto previous =
      base::set_crash_handler([&crashes](std::string_view task, std::string_view message) {
        crashes.push_back(std::string(task) + ": " + std::string(message));
      });
  serve_in_background();
  open_session();
  send(prompt_request(1, "one"));
  EXPECT_EQ(session_.next_command(), TerminalCommand{TerminalCommand::Message{"one"}});
  session_.show(RemoteEntry::Busy{true});
  session_.show(RemoteEntry::Answer{"half"});
  EXPECT_EQ(next()["params"]["update"]["content"]["text"], "half");
  session_.entries = {};
  (void)session_.end.send(GetParam().ending);
  const auto answer = [](int id) {
    return R"({"error":)" + GetParam().error + R"(,"id":)" + std::to_string(id) +
           R"(,"jsonrpc":"2.0"})";
  };
  EXPECT_EQ(next_text(), answer(1));
  send(prompt_request(2, "two"));
  EXPECT_EQ(next_text(), answer(2));
  close_input();
  join_loop();  // the session's task has been joined: its crash is reported by now
  base::set_crash_handler(previous);
  EXPECT_EQ(crashes, GetParam().crash.empty() ? std::vector<std::string>{}
                                              : std::vector<std::string>{GetParam().crash});
}

INSTANTIATE_TEST_SUITE_P(
    Causes, BrokenSessionTest,
    ::testing::Values(
        BreakOff{
            "NoThread",
            []() -> platform::ClientResult<void> {
              throw std::system_error(
                  std::make_error_code(std::errc::resource_unavailable_try_again));
            },
            R"({"code":-32000,"message":"the session broke off: Resource temporarily unavailable"})",
            "acp-session: Resource temporarily unavailable"},
        BreakOff{"Error",
                 [] {
                   return platform::ClientResult<void>(
                       std::unexpected(platform::ClientError::io("disk gone")));
                 },
                 R"({"code":-32000,"message":"the session broke off: I/O error: disk gone"})", ""},
        BreakOff{"NotAnException", []() -> platform::ClientResult<void> { throw 7; },
                 R"({"code":-32000,"message":"the session broke off: unknown exception"})",
                 "acp-session: unknown exception"}),
    [](const ::testing::TestParamInfo<BreakOff>& info) { return info.param.name; });

TEST_F(EditorLoopTest, ClosingTheInputDuringATurnEndsTheLoop) {
  open_question();
  close_input();
  join_loop();  // returns although the turn still waited for an answer
}

// The input ends while a question is open and the turn has been cancelled: the question is never
// decided for the editor that left, so the turn cannot go on to answer its prompt; the loop ends
// and writes nothing more.
TEST_F(EditorLoopTest, AfterTheInputEndsAnOpenQuestionIsNeverDecidedNorThePromptAnswered) {
  open_question();
  send(R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"zorvi-4242"}})");
  EXPECT_EQ(session_.next_command(), TerminalCommand{TerminalCommand::Stop{}});
  close_input();
  join_loop();                                             // every turn has been stopped and joined
  EXPECT_FALSE(session_.commands.try_recv().has_value());  // no decision, nor anything else
  EXPECT_EQ(read_line(), std::nullopt);
}

TEST_F(EditorLoopTest, PromptsSentDuringATurnWaitInLineOnTheSessionsOneTurnThread) {
  serve_in_background();
  open_session();
  send(prompt_request(0, "first"));
  EXPECT_EQ(session_.next_command(), TerminalCommand{TerminalCommand::Message{"first"}});
  session_.show(RemoteEntry::Busy{true});
  const std::size_t threads = testkit::threads_of_this_process();
  constexpr int kBurst = 300;
  for (int i = 1; i <= kBurst; ++i) send(prompt_request(i, "p" + std::to_string(i)));
  send(R"({"jsonrpc":"2.0","id":"after","method":"initialize"})");
  EXPECT_EQ(next()["id"], "after");  // the loop has taken every prompt by now
  EXPECT_LE(testkit::threads_of_this_process(), threads);
  session_.show(RemoteEntry::Busy{false});
  EXPECT_EQ(next_text(), end_turn(0));
  for (int i = 1; i <= kBurst; ++i) {
    ASSERT_EQ(session_.next_command(),
              TerminalCommand{TerminalCommand::Message{"p" + std::to_string(i)}});
    session_.show(RemoteEntry::Busy{true});
    session_.show(RemoteEntry::Busy{false});
    ASSERT_EQ(next_text(), end_turn(i));
  }
}

// The same under the system's limit on threads, as a session meets it: with its turn thread
// running, the session cannot start the thread for a request and breaks off. The limit binds
// everyone but root, so the scenario runs in a child that, as root, becomes nobody; a limit of 0
// binds however many threads that user has elsewhere.
TEST_F(EditorLoopTest, ASessionThatFindsNoThreadAnswersItsPromptsWithTheCause) {
  const testkit::TempDir tree;
  const std::string outcome = testkit::run_unprivileged(tree.path(), [&]() -> std::string {
    (void)base::set_crash_handler([](std::string_view, std::string_view) {});
    serve_in_background();
    open_session(tree.path());
    send(prompt_request(1, "one"));
    EXPECT_EQ(session_.next_command(), TerminalCommand{TerminalCommand::Message{"one"}});
    session_.show(RemoteEntry::Busy{true});
    session_.show(RemoteEntry::Busy{false});
    EXPECT_EQ(next_text(), end_turn(1));

    EXPECT_TRUE(testkit::limit_threads(0));
    send(prompt_request(2, "two"));
    EXPECT_EQ(session_.next_command(), TerminalCommand{TerminalCommand::Message{"two"}});
    // The session's crash unwinds through what holds its entry stream.
    (void)session_.end.send(
        [entries = std::move(session_.entries)]() -> platform::ClientResult<void> {
          base::Task request("zorvi-event", [] {});
          return {};
        });
    const std::string broke_off =
        R"({"error":{"code":-32000,"message":"the session broke off: Resource temporarily unavailable"},"id":)";
    EXPECT_EQ(next_text(), broke_off + R"(2,"jsonrpc":"2.0"})");
    send(prompt_request(3, "three"));
    EXPECT_EQ(next_text(), broke_off + R"(3,"jsonrpc":"2.0"})");
    return HasFailure() ? "failed (above)" : "answered";
  });
  EXPECT_EQ(outcome, "answered");
}

// Under the system's limit on threads: a request whose thread cannot be started is answered with
// the reason, the loop goes on, and a burst of prompts needs no thread of its own. The limit binds
// everyone but root, so the scenario runs in a child that, as root, becomes a user of its own.
TEST_F(EditorLoopTest, RequestsThatFindNoThreadAreAnsweredAndABurstFitsUnderALowLimit) {
  const testkit::TempDir tree;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (const std::string dropped =
            testkit::become_unprivileged(tree.path(), testkit::UnprivilegedUser::OfItsOwn);
        !dropped.empty()) {
      ADD_FAILURE() << dropped;
      std::_Exit(3);
    }
    serve_in_background();
    send(R"({"jsonrpc":"2.0","id":0,"method":"initialize"})");
    EXPECT_EQ(next()["id"], 0);  // the channel's own threads run
    const std::string no_thread =
        R"({"error":{"code":-32000,"message":"could not start a thread: Resource temporarily unavailable"},"id":)";

    EXPECT_TRUE(testkit::allow_threads(0));
    send(new_session_request("1", tree.path()));
    EXPECT_EQ(next_text(), no_thread + R"(1,"jsonrpc":"2.0"})");
    EXPECT_TRUE(testkit::allow_any_threads());
    open_session(tree.path());

    EXPECT_TRUE(testkit::allow_threads(0));
    send(prompt_request(2, "no room"));
    EXPECT_EQ(next_text(), no_thread + R"(2,"jsonrpc":"2.0"})");
    EXPECT_TRUE(testkit::allow_threads(1));
    send(prompt_request(3, "three"));
    EXPECT_EQ(session_.next_command(), TerminalCommand{TerminalCommand::Message{"three"}});
    session_.show(RemoteEntry::Busy{true});
    constexpr int kBurst = 100;
    for (int i = 4; i < 4 + kBurst; ++i) send(prompt_request(i, "p" + std::to_string(i)));
    session_.show(RemoteEntry::Busy{false});
    EXPECT_EQ(next_text(), end_turn(3));
    for (int i = 4; i < 4 + kBurst; ++i) {
      EXPECT_EQ(session_.next_command(),
                TerminalCommand{TerminalCommand::Message{"p" + std::to_string(i)}});
      session_.show(RemoteEntry::Busy{true});
      session_.show(RemoteEntry::Busy{false});
      EXPECT_EQ(next_text(), end_turn(i));
    }
    std::_Exit(HasFailure() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
}

}  // namespace
}  // namespace zorvi::acp
