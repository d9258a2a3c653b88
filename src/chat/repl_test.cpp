// The chat loop against the fake platform, with piped input.
#include "chat/repl.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testkit/console_streams.h"
#include "testkit/fake_platform.h"
#include "testkit/temp_home.h"

namespace zorvi::chat::repl {
namespace {

using testkit::FakePlatform;
using testkit::PathMatch;

// Wraps the text in the codes for dim and reset without a line feed, so expectations add their
// own.
std::string dimmed(const std::string& text) { return "\x1b[2m" + text + "\x1b[0m"; }

// The styling codes are expected even though `out_` does not stand for a terminal by default.
const std::string kBanner =
    "\x1b[1mChatting with zorvi-small\x1b[0m — type `/help` for commands, `/exit` or Ctrl-D to "
    "quit.\n\n" +
    dimmed("Reasoning models: thinking traces shown dimmed.") + "\n\n";
// Differs from kBanner only by the streaming line, which comes before the one on reasoning.
const std::string kStreamBanner =
    "\x1b[1mChatting with zorvi-small\x1b[0m — type `/help` for commands, `/exit` or Ctrl-D to "
    "quit.\n\n" +
    dimmed("Streaming: on (falls back if server returns JSON).") + "\n" +
    dimmed("Reasoning models: thinking traces shown dimmed.") + "\n\n";
// The model must fill exactly one path segment, so a name with a slash matches only once the slash
// is percent-encoded.
const PathMatch kPredict = PathMatch::regex("/api/v1/models/[^/]+/predict");

// Dumping the output as JSON escapes quotes and control characters in it. The fixed 5 ms and 2
// tokens show up as "5ms · 2 tokens" in the statistics line.
std::string whole_answer(const std::string& output) {
  return R"({"output":)" + nlohmann::json(output).dump() +
         R"(,"model_id":"m","model_version":"1","processing_time_ms":5,"tokens_generated":2,)"
         R"("confidence":1,"finish_reason":"stop","cached":false,"request_id":"r"})";
}

// Each chat() is a conversation of its own with a fresh history and a copy of the settings, so
// changes made by typed commands do not reach the next one. The captured text and the platform's
// recorded requests do accumulate; tests that chat twice clear the streams or index the later
// call.
class ReplTest : public ::testing::Test {
 protected:
  // Runs the conversation over `typed` (then the end of input).
  platform::ClientResult<void> chat(const std::string& typed) {
    // The pipe has to live until run returns, since the streams hold just its descriptor.
    testkit::InputPipe input(typed);
    ChatStreams streams{
        .input = input.fd(), .out = &out_, .err = &err_, .out_terminal = out_terminal_};
    return run(settings_, client_, streams);
  }
  std::vector<testkit::PredictCall> calls() const { return platform_.predict_calls(); }

  // Declared before the client and the settings because their initializers ask it for its URL;
  // members are initialized in declaration order.
  FakePlatform platform_;
  platform::HttpClient client_{platform_.url(), std::string("zorvi_pat_t")};
  // The fake platform plays the daemon too, so daemon requests land in the same record. The URL's
  // trailing slash must not show up doubled in their paths.
  ChatSettings settings_{.model = "zorvi-small", .daemon_url = platform_.url() + "/"};
  std::ostringstream out_;
  std::ostringstream err_;
  bool out_terminal_ = false;  // whether `out_` stands for a terminal
};

TEST_F(ReplTest, WholeAnswersBuildTheConversation) {
  platform_.script({"<think>plan</think>Hello", "Second"});
  settings_.system_prompt = "Be brief.";
  // Five lines are typed, but only "hi" and "again" are messages; the empty line, the blank one
  // and the command must send nothing.
  ASSERT_TRUE(chat("  hi  \n\n   \n/params\nagain\n"));
  // Only the first answer has a thinking block, so "[thinking]" appears once and "Second" follows
  // the /params line directly.
  EXPECT_EQ(out_.str(), kBanner + "\n\x1b[2m[thinking]\nplan\x1b[0m\n\nHello\n\n" +
                            dimmed("12ms · 1 tokens") + "\n" +
                            dimmed("model=zorvi-small stream=false temp=None top_p=None top_k=None "
                                   "max_tokens=None") +
                            "\nSecond\n\n" + dimmed("12ms · 1 tokens") + "\n\nSession ended.\n");
  EXPECT_EQ(err_.str(), "");
  const auto sent = calls();
  ASSERT_EQ(sent.size(), 2u);
  // The spaces around "hi" are trimmed before it is sent.
  EXPECT_EQ(sent[0].input,
            "<|im_start|>system\nBe brief.<|im_end|>\n<|im_start|>user\nhi<|im_end|>\n");
  // The history keeps the visible answer only.
  EXPECT_EQ(sent[1].input,
            "<|im_start|>system\nBe brief.<|im_end|>\n<|im_start|>user\nhi<|im_end|>\n"
            "<|im_start|>assistant\nHello<|im_end|>\n<|im_start|>user\nagain<|im_end|>\n");
  EXPECT_FALSE(sent[0].stream);
}

// The model's name and the run id are one line each: on a terminal a line feed in them shows as
// a control instead of starting a line of its own.
TEST_F(ReplTest, TheModelNameAndRunIdKeepToTheirLineOnATerminal) {
  settings_.stream = true;
  out_terminal_ = true;
  // The raw string leaves the escapes to the JSON parser, so the run id becomes r, line feed, 1,
  // tab. On a terminal the two controls must show as U+000A and U+0009, both times the id is
  // printed.
  platform_.server().on(
      "POST", kPredict,
      testkit::reply_sse({testkit::sse_event(R"({"delta":"hi"})"),
                          testkit::sse_event(R"({"done":{"processing_time_ms":1,)"
                                             R"("tokens_generated":1,"run_id":"r\n1\t"}})"),
                          testkit::sse_event("[DONE]")}));
  ASSERT_TRUE(chat("go\n"));
  EXPECT_NE(out_.str().find(dimmed("run rU+000A1U+0009 · feedback: zorvi feedback rU+000A1U+0009")),
            std::string::npos)
      << out_.str() << err_.str();

  // With no input the second conversation prints just the banner and the ending, which is enough
  // to check the model's name.
  out_.str("");
  settings_.model = "zorvi-small\nforged";
  ASSERT_TRUE(chat(""));
  EXPECT_TRUE(out_.str().starts_with("\x1b[1mChatting with zorvi-smallU+000Aforged\x1b[0m — "))
      << out_.str();
}

TEST_F(ReplTest, AFailedRequestLeavesNoTrace) {
  // The replies are used in order: the first line fails with a 500, the second gets an answer.
  platform_.server().on_sequence(
      "POST", kPredict,
      {testkit::reply(500, "model \x1b[31mbroke"), testkit::reply_json(200, whole_answer("fine"))});
  ASSERT_TRUE(chat("lost line\nkept line\n"));
  // The escape code in the server's message is expected unchanged, since the error stream is not
  // marked as a terminal here.
  EXPECT_EQ(err_.str(), dimmed("Error: Server error 500: model \x1b[31mbroke") + "\n\n");
  const auto requests = platform_.requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto second = nlohmann::json::parse(requests[1].body);
  // Neither the lost line nor its error may reach the transcript of the next request.
  EXPECT_EQ(second["input"], "<|im_start|>user\nkept line<|im_end|>\n");
  // Compares the exact bytes, so the order of the keys counts. With no parameter set, "parameters"
  // is left out altogether.
  EXPECT_EQ(requests[1].body,
            R"({"input":"<|im_start|>user\nkept line<|im_end|>\n","stream":false,)"
            R"("cache":false})");
}

TEST_F(ReplTest, StreamedAnswersShowReasoningStatisticsAndTheRunLine) {
  settings_.stream = true;
  // One set parameter is enough to bring the whole parameters object into the request.
  settings_.top_k = 40;
  platform_.script({"<think>hmm</think>Streamed reply"});
  ASSERT_TRUE(chat("go\n"));
  // Here one line feed separates the reply from the statistics, where a whole answer has an empty
  // line between them. The run line appears only when the stream names a run.
  EXPECT_EQ(out_.str(), kStreamBanner + "\n\x1b[2m[thinking]\nhmm\x1b[0m\n\nStreamed reply\n" +
                            dimmed("12ms · 2 tokens") + "\n" +
                            dimmed("run run-1 · feedback: zorvi feedback run-1") + "\n" +
                            "\nSession ended.\n");
  const auto requests = platform_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Accept"), "text/event-stream");
  EXPECT_EQ(requests[0].path, "/api/v1/models/zorvi-small/predict");
  // The three parameters left unset are sent as null beside top_k 40.
  EXPECT_NE(requests[0].body.find(
                R"("parameters":{"max_tokens":null,"temperature":null,"top_k":40,"top_p":null},)"
                R"("stream":true)"),
            std::string::npos)
      << requests[0].body;
}

TEST_F(ReplTest, AStreamedRequestAnsweredWholeIsPrintedThroughThePrinter) {
  settings_.stream = true;
  settings_.model = "org/m:7b";
  // The request asks for a stream, but the reply is plain JSON.
  platform_.server().on("POST", kPredict, testkit::reply_json(200, whole_answer("Whole")));
  ASSERT_TRUE(chat("go\n"));
  // The single line feed after "Whole" shows that the streaming printer was used; the
  // non-streaming path would leave an empty line. No run line follows, as this reply has no run
  // id.
  EXPECT_TRUE(out_.str().ends_with("Whole\n" + dimmed("5ms · 2 tokens") + "\n\nSession ended.\n"))
      << out_.str();
  // The slash becomes %2F and the colon %3A, which keeps the name in one segment.
  EXPECT_EQ(platform_.requests().at(0).path, "/api/v1/models/org%2Fm%3A7b/predict");
}

TEST_F(ReplTest, AStreamCutMidWayOrTooLargeIsReportedAndTheChatGoesOn) {
  settings_.stream = true;
  // The first stream is reset after one piece. The second sends a single event whose data alone is
  // one byte over the limit of 8388608, with no boundary before it. The third is a complete event.
  platform_.server().on_sequence(
      "POST", kPredict,
      {testkit::reply_sse({testkit::sse_event(R"({"delta":"partial "})")})
           .end(testkit::ReplyEnd::Reset),
       testkit::reply_sse({"data: " + std::string(base::sse::kMaxUndelivered + 1, 'x')}),
       testkit::reply_sse({testkit::sse_event(R"({"delta":"third"})")})});
  ASSERT_TRUE(chat("one\ntwo\nthree\n"));
  const std::string err = err_.str();
  // Only the start is compared, because the rest describes the connection's failure in words that
  // may vary by system.
  EXPECT_TRUE(err.starts_with("\x1b[2mError: HTTP error: ")) << err;
  EXPECT_NE(err.find(dimmed("Error: SSE event exceeded 8388608 bytes without a boundary") + "\n\n"),
            std::string::npos);
  // Text printed before the break is not taken back, although the exchange counts as failed.
  EXPECT_NE(out_.str().find("partial "), std::string::npos);
  const auto requests = platform_.requests();
  ASSERT_EQ(requests.size(), 3u);
  // Two failures in a row leave nothing behind: the third request starts a conversation with its
  // own line.
  EXPECT_EQ(nlohmann::json::parse(requests[2].body)["input"],
            "<|im_start|>user\nthree<|im_end|>\n");
}

TEST_F(ReplTest, BudgetWarningsGoToStandardError) {
  struct Case {
    std::optional<std::string> state;
    std::optional<std::string> fraction;
    std::string warning;
  };
  // A fraction of 0.125 is 12.5 percent and is shown as 13. A missing or infinite fraction counts
  // as 100 percent for "over". The state is matched by case, so "Warn" gives no warning, and
  // neither does a fraction without a state.
  const std::vector<Case> cases = {
      {"warn", "0.125", dimmed("warning: budget warn — 13% of this month's cap is spent") + "\n"},
      {"over", std::nullopt,
       dimmed("warning: budget over — 100% of this month's cap is spent; a hard cap answers 402") +
           "\n"},
      {"over", "inf",
       dimmed("warning: budget over — 100% of this month's cap is spent; a hard cap answers 402") +
           "\n"},
      {"Warn", "0.5", ""},
      {std::nullopt, "0.5", ""},
  };
  for (const Case& c : cases) {
    platform_.budget_headers(c.state, c.fraction);
    // Cleared in each round, as the warnings of earlier cases would otherwise still be in it.
    err_.str("");
    ASSERT_TRUE(chat("hi\n"));
    EXPECT_EQ(err_.str(), c.warning) << c.state.value_or("-");
  }
}

TEST_F(ReplTest, ResumingAFileSetsTheSystemPromptFromIt) {
  testkit::TempDir dir;
  const auto path = dir.path() / "chat.json";
  { std::ofstream(path) << R"([["user","earlier"],["assistant","answer"]])"; }
  // The file has messages but no system message, so resuming it must drop the configured prompt
  // instead of adding it.
  settings_.resume_path = path;
  settings_.system_prompt = "dropped";
  ASSERT_TRUE(chat("/system\nnext\n"));
  // The command reads the settings, the request below the history; both must agree that there is
  // no system prompt.
  EXPECT_NE(out_.str().find(dimmed("system: (none)")), std::string::npos);
  EXPECT_EQ(calls().at(0).input,
            "<|im_start|>user\nearlier<|im_end|>\n<|im_start|>assistant\nanswer<|im_end|>\n"
            "<|im_start|>user\nnext<|im_end|>\n");

  // The opposite case: a file that cannot be loaded leaves the configured prompt in force.
  settings_.resume_path = dir.path() / "missing.json";
  settings_.system_prompt = "kept";
  err_.str("");
  ASSERT_TRUE(chat("x\n"));
  EXPECT_EQ(err_.str(), dimmed("could not load " + (dir.path() / "missing.json").string() +
                               ": I/O error: No such file or directory") +
                            "\n");
  // Index 1, because the platform still holds the call of the first conversation.
  EXPECT_EQ(calls().at(1).input,
            "<|im_start|>system\nkept<|im_end|>\n<|im_start|>user\nx<|im_end|>\n");
}

TEST_F(ReplTest, AConversationFileThatIsNotRegularIsReportedAndTheChatGoesOn) {
  testkit::TempDir dir;
  const auto fifo = dir.path() / "fifo.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto zero = dir.path() / "zero.json";
  // The check must look at the link's target, a character device, and not at the link itself.
  std::filesystem::create_symlink("/dev/zero", zero);
  // A FIFO nobody writes held the chat; /dev/zero ended it out of memory.
  for (const auto& path : {fifo, zero}) {
    platform_.script({"fine"});
    settings_.resume_path = path;
    err_.str("");
    out_.str("");
    // Each path is tried twice, at the start through the settings and again by the command, which
    // is why two notices with different openings are expected.
    ASSERT_TRUE(chat("/load " + path.string() + "\nhi\n"));
    EXPECT_EQ(err_.str(),
              dimmed("could not load " + path.string() + ": I/O error: not a regular file") + "\n" +
                  dimmed("load failed: I/O error: not a regular file") + "\n");
    EXPECT_NE(out_.str().find("fine"), std::string::npos) << out_.str();
    // Neither failed load may leave messages in the conversation.
    EXPECT_EQ(calls().back().input, "<|im_start|>user\nhi<|im_end|>\n");
  }
}

TEST_F(ReplTest, JournalPreloadReadsAndSetsThroughTheDaemon) {
  // The four lines are a read, a set with the argument joined to the name, a bad argument, and a
  // name one letter short that counts as an unknown command.
  ASSERT_TRUE(
      chat("/journal-preload\n/journal-preloadon\n/journal-preload maybe\n"
           "/journal-preloa\n"));
  // The read comes first and finds the preference off; the set then reports it as on.
  EXPECT_NE(out_.str().find(dimmed("journal preload: off") + "\n" + dimmed("journal preload: on")),
            std::string::npos);
  EXPECT_EQ(err_.str(), dimmed("usage: /journal-preload [on|off]") + "\n" +
                            dimmed("unknown command /journal-preloa — try /help") + "\n");
  EXPECT_TRUE(platform_.preload_enabled());
  std::vector<std::string> seen;
  for (const auto& request : platform_.requests()) {
    seen.push_back(request.method + " " + request.path);
    if (request.path == "/api/v1/me/journal-preload") {
      // `seen` already includes the current request, so the read is number 2 and the set number 4.
      // Each must carry the token minted just before it, which shows that tokens are not reused
      // between commands.
      EXPECT_EQ(request.header("x-zorvi-user-token"), seen.size() == 2 ? "minted-1" : "minted-2");
      // The daemon gets the minted user token only, not the client's own credentials.
      EXPECT_FALSE(request.has_header("Authorization"));
    }
  }
  // The bad argument and the unknown command must cause no request, not even for a token.
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "POST /api/v1/me/agent-token", "GET /api/v1/me/journal-preload",
                      "POST /api/v1/me/agent-token", "PUT /api/v1/me/journal-preload"}));
}

TEST_F(ReplTest, JournalPreloadFailures) {
  // A minted token that would smuggle a header never leaves the program.
  platform_.server().on("POST", "/api/v1/me/agent-token",
                        testkit::reply_json(200, R"({"token":"t\r\nX-Injected: 1"})"));
  ASSERT_TRUE(chat("/journal-preload on\n"));
  // The carriage return is the first character a header value may not hold, so the message names
  // U+000D.
  EXPECT_EQ(err_.str(), dimmed("journal-preload failed: HTTP error: x-zorvi-user-token is not a "
                               "valid HTTP header value: it holds the control character U+000D") +
                            "\n");
  // The token request itself was made, so the check is that no recorded request went to the
  // daemon's path.
  for (const auto& request : platform_.requests()) {
    EXPECT_NE(request.path, "/api/v1/me/journal-preload");
  }

  // The second reply takes the place of the first for this path, so minting itself now fails and
  // the notice suggests logging in.
  platform_.server().on("POST", "/api/v1/me/agent-token", testkit::reply(401, "who are you"));
  err_.str("");
  ASSERT_TRUE(chat("/journal-preload\n"));
  EXPECT_EQ(
      err_.str(),
      dimmed("could not mint a user token (log in first?): Server error 401: who are you") + "\n");
}

TEST_F(ReplTest, InputThatIsNotUtf8EndsTheChat) {
  // The bytes FF and FE occur nowhere in valid UTF-8, so the second line cannot be read.
  auto ended = chat("fine\n\xff\xfe\n");
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().display(),
            "I/O error: the line editor: stream did not contain valid UTF-8");
  // The first line was answered before the second was read, so the failure does not undo it.
  EXPECT_EQ(calls().size(), 1u);
}

}  // namespace
}  // namespace zorvi::chat::repl
