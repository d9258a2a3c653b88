// A coding session on a terminal mirrored to the fake platform's Terminal relay: what it posts,
// what the page's commands do to it, and `zorvi attach` following and steering it.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "os/files.h"
#include "testkit/fake_terminal.h"
#include "testkit/scoped_env.h"
#include "tests/e2e/piped_run.h"
#include "tests/e2e/project_session.h"

namespace zorvi::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

class RemoteSessionTest : public ProjectSessionTest {
 protected:
  // The session on a terminal, and the id of its terminal on the platform once it attached;
  // `extra_env` goes to zorvi besides the inline screen's (the full screen's with `full_screen`).
  TerminalRun start(const std::vector<std::string>& extra_env = {}, bool full_screen = false) {
    std::vector<std::string> env = inline_env();
    if (full_screen) std::erase(env, std::string("ZORVI_SCREEN=inline"));
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    TerminalRun run({}, project_, env);
    id_ = platform_.wait_terminal(wait_limit());
    EXPECT_FALSE(id_.empty()) << run.shown();
    return run;
  }
  void page(const json& command) { platform_.page_command(id_, command.dump()); }
  std::vector<json> entries() const {
    std::vector<json> out;
    for (const auto& text : platform_.terminal_entries(id_)) out.push_back(json::parse(text));
    return out;
  }
  // Waits until an entry equal to `wanted` was posted after the first `from` entries; its index.
  std::optional<std::size_t> posted(const json& wanted, std::size_t from = 0) const {
    const auto deadline = deadline_after(kWaitLimit);
    for (std::size_t n = 1;; n = platform_.terminal_entries(id_).size() + 1) {
      const auto texts = platform_.wait_terminal_entries(id_, n, 1s);
      for (std::size_t i = from; i < texts.size(); ++i) {
        if (json::parse(texts[i]) == wanted) return i;
      }
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    }
  }
  // The call id of the first question posted after the first `from` entries.
  std::optional<std::string> question(std::size_t from = 0) const {
    const auto deadline = deadline_after(kWaitLimit);
    while (std::chrono::steady_clock::now() < deadline) {
      const auto all = entries();
      for (std::size_t i = from; i < all.size(); ++i) {
        if (all[i]["kind"] == "ask") return all[i]["call"].get<std::string>();
      }
      platform_.wait_terminal_entries(id_, all.size() + 1, 1s);
    }
    return std::nullopt;
  }
  // /help typed in the terminal is answered there: the notes around its table reach the Terminal
  // page, as every note does, but its rows do not. A /help sent from the page is answered on the
  // page, rows and all.
  void expect_help_rows_only_on_the_page_that_asked(bool full_screen) {
    const json first_row = {{"kind", "note"},
                            {"text", "/agents   your agents; /agents help lists what it can do"}};
    TerminalRun run = start({}, full_screen);
    ASSERT_TRUE(platform_.wait_session(id_, 1, wait_limit()));
    if (full_screen) {
      ASSERT_TRUE(run.enter_at_full_screen_prompt("/help")) << run.shown();
    } else {
      ask(run, "/help");
    }
    const auto typed =
        posted({{"kind", "note"}, {"text", "and asks before editing files or running commands."}});
    ASSERT_TRUE(typed) << json(entries()).dump();
    page({{"kind", "message"}, {"text", "/help"}});
    const auto asked = posted({{"kind", "request"}, {"text", "/help"}}, *typed + 1);
    ASSERT_TRUE(asked) << json(entries()).dump();
    EXPECT_TRUE(posted(first_row, *asked)) << json(entries()).dump();
    const std::vector<json> all = entries();
    EXPECT_EQ(std::count(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(*asked), first_row),
              0)
        << json(all).dump();
    if (full_screen) {
      run.leave_full_screen();
    } else {
      run.leave();
    }
    EXPECT_EQ(run.wait_exit(), 0) << run.shown();
  }
  std::size_t attaches() const {
    std::size_t n = 0;
    for (const auto& r : platform_.requests()) n += r.path.ends_with("/attach");
    return n;
  }
  bool wait_attaches(std::size_t n) {
    const auto deadline = deadline_after(kWaitLimit);
    while (attaches() < n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      platform_.server().wait_for_requests(platform_.server().request_count() + 1, 1s);
    }
    return true;
  }
  std::string id_;
};

TEST_F(RemoteSessionTest, MirrorsTheSessionAndTakesThePagesDecisions) {
  platform_.script({kWork, kEdit, kDone});
  TerminalRun run = start();
  ASSERT_TRUE(platform_.wait_session(id_, 1, wait_limit()));
  ASSERT_TRUE(run.wait_shown("Remote control is on")) << run.shown();
  ask(run, "say goodbye instead");
  ASSERT_TRUE(run.wait_for("Allow this edit?")) << run.shown();

  // The question is on the page; the page allows it.
  const auto call = question();
  ASSERT_TRUE(call) << platform_.terminal_entries(id_).size();
  page({{"kind", "decision"}, {"call", *call}, {"allow", true}});
  ASSERT_TRUE(run.wait_for("The greeting is changed.")) << run.shown();
  EXPECT_EQ(notes(), "goodbye\n");

  // What the terminal showed reached the page in order.
  const auto request = posted({{"kind", "request"}, {"text", "say goodbye instead"}});
  ASSERT_TRUE(request);
  const auto busy = posted({{"kind", "busy"}, {"busy", true}}, *request);
  ASSERT_TRUE(busy);
  const auto answer = posted({{"kind", "answer"}, {"text", "The greeting is changed."}}, *busy);
  ASSERT_TRUE(answer) << json(entries()).dump();
  EXPECT_TRUE(posted({{"kind", "busy"}, {"busy", false}}, *answer));
  std::size_t asks = 0;
  for (std::size_t i = *busy; i < *answer; ++i) asks += entries()[i]["kind"] == "ask";
  EXPECT_EQ(asks, 1u) << json(entries()).dump();

  // A mode chosen on the page is taken between requests; the page's request runs meanwhile.
  page({{"kind", "mode"}, {"mode", "plan"}});
  page({{"kind", "message"}, {"text", "what is in notes.txt?"}});
  ASSERT_TRUE(run.wait_for("what is in notes.txt?")) << run.shown();
  ASSERT_TRUE(run.wait_for("Mode: Plan")) << run.shown();
  EXPECT_TRUE(posted({{"kind", "mode"}, {"mode", "plan"}}));
  run.leave();
  EXPECT_EQ(run.wait_exit(), 0) << run.shown();
}

TEST_F(RemoteSessionTest, HelpTypedOnTheInlineScreenStaysInTheTerminal) {
  expect_help_rows_only_on_the_page_that_asked(false);
}

TEST_F(RemoteSessionTest, HelpTypedOnTheFullScreenStaysInTheTerminal) {
  expect_help_rows_only_on_the_page_that_asked(true);
}

// A stop from the page while the question is open ends the turn as stopped, on its trace too: the
// turn's span ends cancelled, and nothing the page gets speaks of a run halted by policy.
TEST_F(RemoteSessionTest, AStopFromThePageStopsTheTurnButNotTheNextOne) {
  // The stopped turn takes the first two replies; the next turn is answered at once.
  platform_.script({kWork, kEdit, "Still here."});
  testkit::FakeOtlpCollector collector;
  TerminalRun run = start({"OTEL_EXPORTER_OTLP_ENDPOINT=" + collector.url("")});
  ASSERT_TRUE(platform_.wait_session(id_, 1, wait_limit()));
  ask(run, "say goodbye instead");
  ASSERT_TRUE(run.wait_for("Allow this edit?")) << run.shown();
  ASSERT_TRUE(question());
  // A stop while the question is open withdraws it and stops the turn.
  page({{"kind", "stop"}});
  ASSERT_TRUE(run.wait_for("Stopped.")) << run.shown();
  EXPECT_EQ(notes(), "hello\n");

  // A stop given while the session waits for a request is not kept for the next turn.
  const std::size_t before = platform_.terminal_entries(id_).size();
  page({{"kind", "stop"}});
  page({{"kind", "message"}, {"text", "are you there?"}});
  ASSERT_TRUE(run.wait_for("Still here.")) << run.shown();
  const auto answer = posted({{"kind", "answer"}, {"text", "Still here."}}, before);
  EXPECT_TRUE(answer) << json(entries()).dump();
  run.leave();
  EXPECT_EQ(run.wait_exit(), 0) << run.shown();
  EXPECT_EQ(run.shown().find("Stopped.", run.shown().find("are you there?")), std::string::npos)
      << run.shown();
  for (const auto& text : platform_.terminal_entries(id_)) {
    EXPECT_EQ(text.find("denied by policy"), std::string::npos) << text;
  }
  expect_turn_traced_as_stopped(collector, true);
}

// A Ctrl-C stops the request typed in the terminal, and only that one: each request from the
// Terminal page after it starts a stop of its own, runs and reaches the model.
TEST_F(RemoteSessionTest, ACtrlCThatStoppedATypedRequestLeavesThePagesRequestsToRun) {
  const std::vector<std::string> from_page = {"first from the page", "second from the page"};
  // Whether the request the model is asked about (the last one the person made) holds `text`;
  // the stopped request stays in the conversation before it.
  const auto asked_for = [](const testkit::PredictCall& call, const std::string& text) {
    for (auto message = call.messages.rbegin(); message != call.messages.rend(); ++message) {
      if (message->role == "user") return message->content.find(text) != std::string::npos;
    }
    return false;
  };
  platform_.respond_with([=](const testkit::PredictCall& call) {
    for (const std::string& text : from_page) {
      if (asked_for(call, text)) return "Final Answer: Done: " + text + ".";
    }
    return std::string("Final Answer: Done: typed.");
  });
  // The typed request's turn works until it is stopped.
  struct Typed {
    std::mutex mutex;
    std::condition_variable asked;
    bool at_model = false;
  };
  auto typed = std::make_shared<Typed>();
  platform_.hold_answers([=](const testkit::PredictCall& call) {
    if (!asked_for(call, "typed here")) return false;
    std::lock_guard lock(typed->mutex);
    typed->at_model = true;
    typed->asked.notify_all();
    return true;
  });
  TerminalRun run = start();
  ASSERT_TRUE(platform_.wait_session(id_, 1, wait_limit()));
  ask(run, "typed here");
  {
    std::unique_lock lock(typed->mutex);
    ASSERT_TRUE(typed->asked.wait_for(lock, wait_limit(), [&] { return typed->at_model; }))
        << run.shown();
  }
  run.type("\x03");
  ASSERT_TRUE(run.wait_for("Stopped.")) << run.shown();
  for (const std::string& text : from_page) {
    SCOPED_TRACE(text);
    page({{"kind", "message"}, {"text", text}});
    EXPECT_TRUE(run.wait_for("Done: " + text + ".")) << run.shown();
  }
  EXPECT_EQ(platform_.predict_calls().size(), 3u);
  platform_.release_held();
  run.leave();
  EXPECT_EQ(run.wait_exit(), 0) << run.shown();
  EXPECT_EQ(run.shown().find("Stopped.", run.shown().find(from_page[0])), std::string::npos)
      << run.shown();
}

TEST_F(RemoteSessionTest, AttachFollowsAndSteersTheSessionUntilItEnds) {
  platform_.script({kWork, kEdit, kDone});
  TerminalRun session = start();
  ASSERT_TRUE(platform_.wait_session(id_, 1, wait_limit()));
  ASSERT_TRUE(session.wait_for_keys()) << session.shown();

  PipedRun attach({"attach"}, home_.home());
  ASSERT_TRUE(attach.wait_for("Following this session")) << attach.out;
  ASSERT_TRUE(attach.wait_for("/help  ·  /agents  ·  /model  ·  /clear  ·  /exit")) << attach.out;
  // A request typed in attach is the session's next request.
  attach.type("say goodbye instead\n");
  ASSERT_TRUE(session.wait_for("say goodbye instead")) << session.shown();
  ASSERT_TRUE(session.wait_for("Allow this edit?")) << session.shown();
  // Its question is answered in attach.
  ASSERT_TRUE(attach.wait_for("Allow this edit?")) << attach.out;
  ASSERT_TRUE(attach.wait_for("choose 1 or 2")) << attach.out;
  attach.type("1\n");
  ASSERT_TRUE(session.wait_for("The greeting is changed.")) << session.shown();
  ASSERT_TRUE(attach.wait_for("✓ allowed")) << attach.out;
  ASSERT_TRUE(attach.wait_for("The greeting is changed.")) << attach.out;
  EXPECT_EQ(notes(), "goodbye\n");

  // The session ends while attach follows it.
  session.leave();
  EXPECT_EQ(session.wait_exit(), 0) << session.shown();
  ASSERT_TRUE(attach.wait_for("The session ended.")) << attach.out;
  EXPECT_EQ(attach.finish(), 0) << attach.out;
}

TEST_F(RemoteSessionTest, AttachDrivesAPlacedSessionUntilThePageEndsIt) {
  platform_.script({"Hi from the node."});
  PipedRun placed({"--remote"}, project_);
  placed.type(R"({"server":")" + platform_.url() +
              R"(","token":"placed-token","terminal":"node-7","mode":"auto",)"
              R"("idle_minutes":5,"confine":false,"model":"zorvi-small"})"
              "\n");
  ASSERT_TRUE(placed.wait_for("attached\n")) << placed.out;

  PipedRun attach({"attach"}, home_.home());
  ASSERT_TRUE(attach.wait_for("Following this session")) << attach.out;
  ASSERT_TRUE(attach.wait_for("/help  ·  /agents  ·  /model  ·  /clear  ·  /exit")) << attach.out;
  attach.type("say hi\n");
  ASSERT_TRUE(attach.wait_for("Hi from the node.")) << attach.out;

  platform_.page_command("node-7", R"({"kind":"end","run":"any"})");
  EXPECT_EQ(placed.finish(), 0) << placed.out;
  EXPECT_EQ(placed.out, "attached\n");
  ASSERT_TRUE(attach.wait_for("The session ended.")) << attach.out;
  EXPECT_EQ(attach.finish(), 0) << attach.out;
}

TEST_F(RemoteSessionTest, AQuestionAnsweredInTheSessionIsWithdrawnFromAttach) {
  platform_.script({kWork, kEdit, kDone});
  TerminalRun session = start();
  ASSERT_TRUE(platform_.wait_session(id_, 1, wait_limit()));
  PipedRun attach({"attach"}, home_.home());
  ASSERT_TRUE(attach.wait_for("Following this session")) << attach.out;
  ask(session, "say goodbye instead");
  ASSERT_TRUE(attach.wait_for("choose 1 or 2")) << attach.out;
  ASSERT_TRUE(session.wait_for("Allow this edit?")) << session.shown();
  ASSERT_TRUE(session.wait_for_keys()) << session.shown();
  session.type("1");
  ASSERT_TRUE(attach.wait_for("✓ allowed elsewhere")) << attach.out;
  ASSERT_TRUE(attach.wait_for("The greeting is changed.")) << attach.out;
  EXPECT_EQ(notes(), "goodbye\n");
  session.leave();
  EXPECT_EQ(session.wait_exit(), 0) << session.shown();
  ASSERT_TRUE(attach.wait_for("The session ended.")) << attach.out;
  EXPECT_EQ(attach.finish(), 0) << attach.out;
  // Nothing was decided from attach.
  for (const auto& r : platform_.requests()) {
    EXPECT_EQ(r.body.find("\"decision\""), std::string::npos) << r.path << " " << r.body;
  }
}

TEST_F(RemoteSessionTest, ThePageCanPauseSharingAndTakeItBack) {
  platform_.script({"Private."});
  TerminalRun run = start();
  ASSERT_TRUE(platform_.wait_session(id_, 1, wait_limit()));
  ASSERT_TRUE(run.wait_shown("Remote control is on")) << run.shown();
  page({{"kind", "local"}});
  ASSERT_TRUE(
      run.wait_shown("Sharing paused from the browser: it sees nothing until it switches "
                     "back to Remote."))
      << run.shown();
  ASSERT_TRUE(posted({{"kind", "sharing"}, {"on", false}}));
  ask(run, "keep this here");
  ASSERT_TRUE(run.wait_for("Private.")) << run.shown();
  page({{"kind", "remote"}});
  ASSERT_TRUE(run.wait_for("Sharing with the browser again.")) << run.shown();
  const auto back = posted({{"kind", "sharing"}, {"on", true}});
  ASSERT_TRUE(back);
  EXPECT_TRUE(posted({{"kind", "busy"}, {"busy", false}}, *back));
  for (const auto& text : platform_.terminal_entries(id_)) {
    EXPECT_EQ(text.find("keep this here"), std::string::npos) << text;
    EXPECT_EQ(text.find("Private."), std::string::npos) << text;
  }
  run.leave();
  EXPECT_EQ(run.wait_exit(), 0) << run.shown();
}

// The first screen of a session on a console of a usual size shows every word of its hints: the
// sidebar's, and the note that remote control is on, each wrapped at a word where it is too long.
TEST_F(RemoteSessionTest, TheFirstScreenShowsItsHintsWhole) {
  platform_.server().on("GET", "/api/v1/me/agents/bar",
                        testkit::reply_json(200, R"({"revision": 1, "agents": []})"));
  // The inline screen takes its own default width, whatever COLUMNS the tests run with.
  const testkit::ScopedEnv columns("COLUMNS", std::nullopt);
  struct Case {
    std::string screen;
    unsigned short columns;
    std::vector<std::string> rows;  // each shown whole on a row
  };
  const std::vector<Case> cases = {
      {"full",
       120,
       {"│ No open tasks. /agents add", "│ <what>",
        "│ Remote control is on: this session is live on the portal's Terminal page.",
        "│ /remote off keeps it to this terminal."}},
      {"inline",
       100,
       {"Remote control is on: this session is live on the portal's Terminal page. /remote off",
        "keeps it to this terminal."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.screen);
    TerminalSetup size;
    size.columns = c.columns;
    std::vector<std::string> env = {"NO_COLOR=1", "LC_ALL=C.UTF-8", "TERM=xterm",
                                    "BROWSER=" + browser_};
    if (c.screen == "inline") env.push_back("ZORVI_SCREEN=inline");
    TerminalRun run({}, project_, env, {}, RLIM_INFINITY, size);
    // What a terminal of that size shows of what zorvi wrote (each character here one column).
    auto screen = [&] {
      testkit::FakeTerminal terminal(size.columns, size.rows, [](char32_t) { return 1u; });
      (void)terminal.write(run.shown());
      std::string rows;
      for (const std::string& row : terminal.screen()) rows += row + "\n";
      return rows;
    };
    const bool whole = run.wait_until([&] {
      const std::string shown = screen();
      return std::all_of(c.rows.begin(), c.rows.end(), [&](const std::string& row) {
        return shown.find(row) != std::string::npos;
      });
    });
    EXPECT_TRUE(whole) << screen();
    if (c.screen == "full") {
      run.leave_full_screen();
    } else {
      run.leave();
    }
    EXPECT_EQ(run.wait_exit(), 0) << screen();
  }
}

TEST_F(RemoteSessionTest, AnEndFromThePageClosesAnIdleSession) {
  TerminalRun run = start();
  ASSERT_TRUE(platform_.wait_session(id_, 1, wait_limit()));
  ASSERT_TRUE(run.wait_for_keys()) << run.shown();
  page({{"kind", "end"}, {"run", "any"}});
  EXPECT_TRUE(run.wait_for("Closed from the Terminal page: this session ends here."))
      << run.shown();
  EXPECT_EQ(run.wait_exit(), 0) << run.shown();
}

// A 401 on the command stream closes the link for good; a session waiting for its next request
// ends as when the page ends it, whether a person or a session host started it.
TEST_F(RemoteSessionTest, ARefusedStreamEndsAnIdleSession) {
  TerminalRun run = start();
  ASSERT_TRUE(platform_.wait_session(id_, 1, wait_limit()));
  ASSERT_TRUE(run.wait_shown("Remote control is on")) << run.shown();
  platform_.next_session_answers(id_, {testkit::reply(401, "token revoked")});
  platform_.drop_session(id_);
  ASSERT_TRUE(run.wait_shown("Remote control is offline (")) << run.shown();
  EXPECT_TRUE(run.wait_for("Closed from the Terminal page: this session ends here."))
      << run.shown();
  EXPECT_EQ(run.wait_exit(), 0) << run.shown();
  EXPECT_EQ(attaches(), 2u);
}

}  // namespace
}  // namespace zorvi::e2e
