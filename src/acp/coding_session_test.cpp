#include "acp/coding_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/log/capture.h"
#include "base/sync/task.h"
#include "testkit/fake_platform.h"
#include "testkit/scripted_provider.h"
#include "testkit/temp_home.h"

namespace zorvi::acp {
namespace {

namespace fs = std::filesystem;
using remote::RemoteEntry;
using remote::TerminalCommand;

// Only keeps a broken test from hanging; every wait below ends on its event.
constexpr auto kBound = std::chrono::seconds(60);

// The direct-answer probe that comes before the tool loop.
bool is_probe(const model::ModelRequest& request) {
  return !request.messages.empty() &&
         request.messages.front().content.find("reply with the single word") != std::string::npos;
}

bool mentions(const model::ModelRequest& request, std::string_view text) {
  for (const auto& message : request.messages) {
    if (message.role == model::ChatRole::System) continue;
    if (message.content.find(text) != std::string::npos) return true;
  }
  return false;
}

// Things the scripted model saw, waited for by name.
class Seen {
 public:
  void mark(std::string what) {
    {
      std::lock_guard lock(mutex_);
      marks_.push_back(std::move(what));
    }
    cv_.notify_all();
  }
  bool wait(const std::string& what) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, kBound, [&] { return has(what); });
  }

 private:
  bool has(const std::string& what) const {
    return std::find(marks_.begin(), marks_.end(), what) != marks_.end();
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> marks_;
};

// Waits until the calling task is stopped, then counts it as `what`.
model::ProviderResult<model::ModelResponse> hold_until_stopped(Seen& seen, std::string what) {
  seen.mark(what + " asked");
  std::mutex mutex;
  std::condition_variable_any cv;
  std::unique_lock lock(mutex);
  cv.wait(lock, base::this_task::stop_token(), [] { return false; });
  seen.mark(what + " stopped");
  throw base::Cancelled{};
}

// An editor's session over a temporary project and the fake platform, its model answering with
// `answer` for every request; the test plays the editor through the handle.
class EditorSessionTest : public ::testing::Test {
 protected:
  using Answer =
      std::function<model::ProviderResult<model::ModelResponse>(const model::ModelRequest&)>;

  void start(Answer answer) {
    fs::create_directories(project_);
    options_.setup.history_sync = std::chrono::milliseconds(2000);
    options_.link.flush_limit = std::chrono::milliseconds(2000);
    options_.loop.provider = [this, answer](const session::SessionState&, const std::string&) {
      auto provider = std::make_shared<testkit::ScriptedProvider>();
      for (int i = 0; i < 16; ++i) provider->respond(answer);
      providers_.push_back(provider);
      return provider;
    };
    auto [ready, handle] = base::make_oneshot<EditorHandle>();
    session_ = base::Task("editor-session", [this, ready = std::move(ready)]() mutable {
      result_ = run_for_editor(project_, EditorStartRecord{"Ada", platform_.url(), "t", "coder"},
                               std::move(ready), options_);
    });
    auto got = handle.wait();
    ASSERT_TRUE(got.has_value());
    editor_ = std::move(*got);
  }

  // Sends `text` as the editor's prompt and gives the entries of its turn, busy marks left out:
  // from the session's busy mark to its next idle one.
  std::vector<RemoteEntry> prompt(std::string text) {
    editor_.commands(TerminalCommand{TerminalCommand::Message{std::move(text)}});
    return until_idle();
  }
  // Each question of the turn goes to `on_ask` as it comes; without it, questions stay open.
  std::vector<RemoteEntry> until_idle(
      const std::function<void(const RemoteEntry::Ask&)>& on_ask = {}) {
    std::vector<RemoteEntry> shown;
    bool busy = false;
    while (true) {
      auto entry = editor_.entries.recv_for(kBound);
      if (!entry) {
        ADD_FAILURE() << "the session went quiet";
        return shown;
      }
      if (const auto* mark = std::get_if<RemoteEntry::Busy>(&entry->value)) {
        if (mark->busy) busy = true;
        if (!mark->busy && busy) return shown;
        continue;
      }
      if (const auto* ask = std::get_if<RemoteEntry::Ask>(&entry->value); ask && on_ask) {
        on_ask(*ask);
      }
      shown.push_back(std::move(*entry));
    }
  }
  std::vector<RemoteEntry> prompt_allowing(std::string text) {
    editor_.commands(TerminalCommand{TerminalCommand::Message{std::move(text)}});
    return until_idle([this](const RemoteEntry::Ask& ask) {
      editor_.commands(TerminalCommand{TerminalCommand::Decision{ask.call, true}});
    });
  }

  // The kind words of the entries, in order.
  static std::vector<std::string> kinds(const std::vector<RemoteEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& entry : entries) out.emplace_back(entry.kind());
    return out;
  }

  template <class E>
  static std::vector<std::string> texts(const std::vector<RemoteEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& entry : entries) {
      if (const auto* e = std::get_if<E>(&entry.value)) out.push_back(e->text);
    }
    return out;
  }

  std::size_t model_calls() const {
    std::size_t n = 0;
    for (const auto& provider : providers_) n += provider->call_count();
    return n;
  }

  testkit::TempHome home_;
  testkit::FakePlatform platform_;
  fs::path project_ = home_.root() / "project";
  EditorSessionOptions options_;
  std::vector<std::shared_ptr<testkit::ScriptedProvider>> providers_;
  std::optional<platform::ClientResult<void>> result_;
  EditorHandle editor_;
  base::Task session_;
};

TEST_F(EditorSessionTest, SlashCommandsAreTheSessionsOwnAndExitEndsIt) {
  start([](const model::ModelRequest& request) -> model::ProviderResult<model::ModelResponse> {
    if (is_probe(request)) return model::ModelResponse::text("WORK");
    if (mentions(request, "Observation")) return model::ModelResponse::text("Final Answer: made");
    return model::ModelResponse::text(
        "Action: write_file\nAction Input: {\"path\": \"new.txt\", \"content\": \"made\"}");
  });

  const auto mode = prompt("/mode auto");
  EXPECT_EQ(texts<RemoteEntry::Note>(mode),
            std::vector<std::string>{
                "Mode: Auto \xE2\x80\x94 ZORVI works without asking, except before risky actions"});
  EXPECT_EQ(model_calls(), 0u);
  // The relay is all the editor has of the session: it stays on.
  prompt("/remote off");
  EXPECT_EQ(model_calls(), 0u);

  // In Auto the write is not put to the editor.
  const auto turn = prompt("make a file");
  for (const auto& entry : turn) {
    EXPECT_FALSE(std::holds_alternative<RemoteEntry::Ask>(entry.value)) << entry.to_value();
  }
  EXPECT_EQ(texts<RemoteEntry::Answer>(turn), std::vector<std::string>{"made"});
  std::ifstream written(project_ / "new.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), "made");

  editor_.commands(TerminalCommand{TerminalCommand::Message{"/exit"}});
  while (editor_.entries.recv_for(kBound)) {
  }
  session_.join();
  ASSERT_TRUE(result_.has_value());
  EXPECT_TRUE(result_->has_value());
  for (const auto& provider : providers_) {
    for (const auto& call : provider->calls()) {
      EXPECT_FALSE(mentions(call.request, "/mode")) << "a slash command reached the model";
    }
  }
}

model::ProviderResult<model::ModelResponse> edit_notes(const model::ModelRequest& request) {
  if (is_probe(request)) return model::ModelResponse::text("WORK");
  if (mentions(request, "Observation")) return model::ModelResponse::text("Final Answer: made");
  return model::ModelResponse::text(
      "Action: edit_file\nAction Input: {\"path\": \"notes.txt\", \"old_text\": \"hello\", "
      "\"new_text\": \"hello\"}");
}

// Like any screen without a terminal, the editor's starts with verbose off: a question comes with
// its diff but without its step; "/verbose" brings the steps.
TEST_F(EditorSessionTest, StepsReachTheEditorOnceItAsksForThem) {
  start(edit_notes);
  std::ofstream(project_ / "notes.txt") << "hello\n";

  const auto quiet = prompt_allowing("change the notes");
  const auto quiet_kinds = kinds(quiet);
  EXPECT_EQ(std::count(quiet_kinds.begin(), quiet_kinds.end(), "step"), 0) << quiet_kinds.size();
  EXPECT_EQ(std::count(quiet_kinds.begin(), quiet_kinds.end(), "result"), 0);
  const auto diff = std::find(quiet_kinds.begin(), quiet_kinds.end(), "diff");
  const auto ask = std::find(quiet_kinds.begin(), quiet_kinds.end(), "ask");
  ASSERT_NE(ask, quiet_kinds.end());
  EXPECT_LT(diff, ask) << "the question came without its diff";
  EXPECT_EQ(texts<RemoteEntry::Answer>(quiet), std::vector<std::string>{"made"});

  EXPECT_EQ(
      texts<RemoteEntry::Note>(prompt("/verbose")),
      std::vector<std::string>{"Verbose: the plan and each step are shown. /verbose hides them."});
  const auto loud = prompt_allowing("change them again");
  const auto loud_kinds = kinds(loud);
  const auto step = std::find(loud_kinds.begin(), loud_kinds.end(), "step");
  ASSERT_NE(step, loud_kinds.end());
  EXPECT_LT(step, std::find(loud_kinds.begin(), loud_kinds.end(), "ask"));
  EXPECT_EQ(std::get<RemoteEntry::Step>(loud[step - loud_kinds.begin()].value).label, "Edit");
}

// The relay carries the run journal as the Terminal page's link does: the history deletions the
// editor passes on reach the journal files.
TEST_F(EditorSessionTest, HistoryDeletionsReachTheRunJournal) {
  start(edit_notes);
  const fs::path runs = home_.home() / ".zorvi" / "runs";
  fs::create_directories(runs);
  std::ofstream(runs / "old-run.jsonl") << "{}\n";
  std::ofstream(runs / "kept.jsonl") << "{}\n";

  editor_.commands(TerminalCommand{TerminalCommand::ForgetHistory{false, {"old-run"}}});
  EXPECT_FALSE(fs::exists(runs / "old-run.jsonl"));
  EXPECT_TRUE(fs::exists(runs / "kept.jsonl"));
  editor_.commands(TerminalCommand{TerminalCommand::ForgetHistory{true, {}}});
  EXPECT_FALSE(fs::exists(runs / "kept.jsonl"));
}

TEST_F(EditorSessionTest, AStopEndsTheTurnAndTheBackgroundSubagentsItStarted) {
  Seen seen;
  start([&seen](const model::ModelRequest& request) -> model::ProviderResult<model::ModelResponse> {
    if (is_probe(request)) return model::ModelResponse::text("WORK");
    // The sub-agent is asked its task alone; the turn holds the whole request.
    if (!mentions(request, "start a helper")) return hold_until_stopped(seen, "helper");
    if (mentions(request, "Observation")) return hold_until_stopped(seen, "turn");
    return model::ModelResponse::text(
        "Plan: look after the logs\n- watch the logs\n- read what the helper found\n- tidy "
        "up\nAction: task\nAction Input: {\"task\": \"watch the logs\", \"background\": true}");
  });

  editor_.commands(TerminalCommand{TerminalCommand::Message{"start a helper"}});
  ASSERT_TRUE(seen.wait("helper asked"));
  ASSERT_TRUE(seen.wait("turn asked"));
  editor_.commands(TerminalCommand{TerminalCommand::Stop{}});
  const auto turn = until_idle();

  EXPECT_TRUE(seen.wait("turn stopped"));
  EXPECT_EQ(texts<RemoteEntry::Problem>(turn),
            std::vector<std::string>{"Stopped. Anything ZORVI already changed stays changed."});
  EXPECT_TRUE(seen.wait("helper stopped")) << "the background sub-agent outlived the stop";
}

// The editor's cancel is a stop through the relay. One that comes while a question is open ends
// the turn as stopped, whichever run asked (the turn's own, or a background sub-agent it started):
// the turn's span says cancelled, no run is halted by policy, and the editor sees the stop, never
// a refusal by policy.
TEST_F(EditorSessionTest, ACancelAtAnOpenQuestionEndsTheTurnAsCancelledNotHalted) {
  Seen seen;
  start([&seen](const model::ModelRequest& request) -> model::ProviderResult<model::ModelResponse> {
    if (is_probe(request)) return model::ModelResponse::text("WORK");
    if (mentions(request, "start a helper")) {
      if (mentions(request, "Observation")) return hold_until_stopped(seen, "turn");
      return model::ModelResponse::text(
          "Plan: tidy up\n- tidy the notes\n- read what the helper did\nAction: task\nAction "
          "Input: {\"task\": \"tidy the notes\", \"background\": true}");
    }
    // The turn of "change the notes", and the helper, given its task alone.
    return model::ModelResponse::text(
        "Action: edit_file\nAction Input: {\"path\": \"notes.txt\", \"old_text\": \"hello\", "
        "\"new_text\": \"goodbye\"}");
  });
  std::ofstream(project_ / "notes.txt") << "hello\n";
  const auto cancel_at_question = [this](const RemoteEntry::Ask&) {
    editor_.commands(TerminalCommand{TerminalCommand::Stop{}});
  };
  for (const std::string request : {"change the notes", "start a helper"}) {
    SCOPED_TRACE(request);
    base::log::Capture capture;
    editor_.commands(TerminalCommand{TerminalCommand::Message{request}});
    const auto turn = until_idle(cancel_at_question);
    EXPECT_EQ(kinds(turn).back(), "problem");
    EXPECT_EQ(texts<RemoteEntry::Problem>(turn),
              std::vector<std::string>{"Stopped. Anything ZORVI already changed stays changed."});
    for (const auto& entry : turn) {
      EXPECT_EQ(entry.to_value().dump().find("denied by policy"), std::string::npos)
          << entry.to_value().dump();
    }
    const auto span = capture.span("invoke_agent");
    ASSERT_TRUE(span);
    EXPECT_EQ(span->field("error.type").to_string(), "cancelled");
    EXPECT_TRUE(capture.events_with_message("tool call denied by policy; halting the run").empty());
  }
  EXPECT_TRUE(seen.wait("turn stopped"));
  EXPECT_EQ(testkit::read_file(project_ / "notes.txt"), "hello\n");
}

}  // namespace
}  // namespace zorvi::acp
