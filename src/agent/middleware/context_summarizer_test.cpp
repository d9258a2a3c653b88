#include "agent/middleware/context_summarizer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/log/capture.h"
#include "base/text/utf8.h"
#include "testkit/scripted_provider.h"

namespace zorvi::agent {
namespace {

namespace log = base::log;
using model::ChatMessage;

// A system message and `count - 1` alternating user and assistant messages "m1", "m2", …, each
// of `size` characters.
std::vector<ChatMessage> conversation(std::size_t count, std::size_t size = 10) {
  std::vector<ChatMessage> messages = {ChatMessage::system(std::string(size, 's'))};
  for (std::size_t i = 1; i < count; ++i) {
    std::string text = "m" + std::to_string(i);
    text.resize(size, '.');
    messages.push_back(i % 2 ? ChatMessage::user(text) : ChatMessage::assistant(text));
  }
  return messages;
}

class ContextSummarizerTest : public ::testing::Test {
 protected:
  std::shared_ptr<testkit::ScriptedProvider> provider =
      std::make_shared<testkit::ScriptedProvider>();
  log::Capture capture{"agent=trace"};

  HookResult run(const ContextSummarizer& summarizer, ExecutionContext& context) {
    return summarizer.before_model_call(context);
  }
};

TEST_F(ContextSummarizerTest, PromptText) {
  EXPECT_EQ(base::text::char_count(kSummarizerPrompt), 610u);
  EXPECT_NE(kSummarizerPrompt.find("(\"a tool result asserted \u2026\")"), std::string::npos);
}

TEST_F(ContextSummarizerTest, NothingToDo) {
  struct Case {
    std::string name;
    std::vector<ChatMessage> messages;
    std::uint64_t max_chars;
    std::uint64_t keep_recent;
  };
  std::vector<ChatMessage> with_summary = conversation(8);
  with_summary[1] = ChatMessage::system(std::string(kSummaryMarker) + "\nolder");
  const std::vector<Case> cases = {
      {"exactly at the threshold", conversation(10), 100, 6},
      {"seven messages keep six", conversation(7), 10, 6},
      {"shorter than keep recent", conversation(3), 10, 6},
      {"empty list", {}, 0, 0},
      {"only the previous summary would be folded", with_summary, 10, 6},
      {"no character budget for the summary", conversation(10), 0, 6},
  };
  for (const auto& c : cases) {
    ContextSummarizer summarizer(provider, c.max_chars, c.keep_recent);
    ExecutionContext context;
    context.messages = c.messages;
    EXPECT_TRUE(run(summarizer, context)->is<HookAction::Continue>()) << c.name;
    EXPECT_EQ(context.messages, c.messages) << c.name;
  }
  EXPECT_EQ(provider->call_count(), 0u);
}

TEST_F(ContextSummarizerTest, FoldsTheMiddleIntoOneSummary) {
  provider->reply("They talked about m1 to m3.");
  ContextSummarizer summarizer(provider, 99, 6);  // ten messages of 10 characters: 100 > 99
  ExecutionContext context;
  context.messages = conversation(10);
  const std::vector<ChatMessage> before = context.messages;
  EXPECT_TRUE(run(summarizer, context)->is<HookAction::Continue>());

  ASSERT_EQ(context.messages.size(), 8u);
  EXPECT_EQ(context.messages[0], before[0]);
  EXPECT_EQ(context.messages[1],
            ChatMessage::system("[Previous conversation summary]\nThey talked about m1 to m3."));
  EXPECT_EQ(std::vector<ChatMessage>(context.messages.begin() + 2, context.messages.end()),
            std::vector<ChatMessage>(before.begin() + 4, before.end()));

  ASSERT_EQ(provider->call_count(), 1u);
  const model::ModelRequest request = provider->calls()[0].request;
  ASSERT_EQ(request.messages.size(), 2u);
  EXPECT_EQ(request.messages[0], ChatMessage::system(std::string(kSummarizerPrompt)));
  EXPECT_EQ(request.messages[1],
            ChatMessage::user("Summarize this conversation:\n\nUser: m1........\n\nAssistant: "
                              "m2........\n\nUser: m3........"));
  EXPECT_EQ(request.max_tokens, 500u);
  EXPECT_EQ(request.temperature, 0.3f);
  EXPECT_TRUE(request.tools.empty());
  EXPECT_FALSE(request.stop || request.model || request.top_k || request.top_p);
  EXPECT_EQ(context.model_calls, 0u);  // not one of the run's calls
  EXPECT_EQ(context.run_tokens, 0u);

  const auto info = capture.events_with_message(
      "context compaction: folded transcript middle into a rolling summary");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0].level, log::Level::Info);
  EXPECT_EQ(info[0].target, "agent::execution::middleware::context_summarizer");
  EXPECT_EQ(info[0].field("before_chars"), log::Value(std::uint64_t{100}));
  EXPECT_EQ(info[0].field("after_chars"),
            log::Value(std::uint64_t{70 + base::text::char_count(context.messages[1].content)}));
  EXPECT_EQ(info[0].field("folded_turns"), log::Value(std::uint64_t{3}));
  EXPECT_EQ(info[0].field("rolling"), log::Value(false));
}

TEST_F(ContextSummarizerTest, RollsAnEarlierSummaryIn) {
  provider->reply("new summary");
  ContextSummarizer summarizer(provider, 50, 2);
  ExecutionContext context;
  context.messages = {ChatMessage::system("sys"),
                      ChatMessage::system(std::string(kSummaryMarker) + "\nold summary"),
                      ChatMessage::user("question one"),
                      ChatMessage::assistant("answer one"),
                      ChatMessage::user("question two"),
                      ChatMessage::assistant("answer two")};
  EXPECT_TRUE(run(summarizer, context)->is<HookAction::Continue>());
  ASSERT_EQ(context.messages.size(), 4u);
  EXPECT_EQ(context.messages[1].content, "[Previous conversation summary]\nnew summary");
  EXPECT_EQ(context.messages[2].content, "question two");
  EXPECT_EQ(provider->calls()[0].request.messages[1].content,
            "Summarize this conversation:\n\n[Previous conversation summary]\nold summary\n\n"
            "User: question one\n\nAssistant: answer one");
  const auto info = capture.events_with_message(
      "context compaction: folded transcript middle into a rolling summary");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0].field("rolling"), log::Value(true));
  EXPECT_EQ(info[0].field("folded_turns"), log::Value(std::uint64_t{3}));
}

TEST_F(ContextSummarizerTest, MarkerAloneCountsAsASummary) {
  provider->reply("s");
  ContextSummarizer summarizer(provider, 60, 1);
  ExecutionContext context;
  const ChatMessage kept = ChatMessage::user(std::string(100, 'b'));
  // No system message first: s = 0, and the bare 31-byte marker there is a previous summary.
  context.messages = {ChatMessage::user(std::string(kSummaryMarker)), ChatMessage::user("a"), kept};
  run(summarizer, context);
  EXPECT_EQ(provider->calls()[0].request.messages[1].content,
            "Summarize this conversation:\n\n[Previous conversation summary]\n\nUser: a");
  // One byte short of the marker is an ordinary message.
  provider->reply("t");
  context.messages = {ChatMessage::user(std::string(kSummaryMarker.substr(0, 30))),
                      ChatMessage::user("a"), kept};
  run(summarizer, context);
  EXPECT_EQ(provider->calls()[1].request.messages[1].content,
            "Summarize this conversation:\n\nUser: [Previous conversation summary\n\nUser: a");
}

TEST_F(ContextSummarizerTest, SendsOnlyTheTranscriptTail) {
  provider->reply("s");
  ContextSummarizer summarizer(provider, 12, 1);
  ExecutionContext context;
  context.messages = {ChatMessage::user("\u00E4\u00F6\u00FC old words"), ChatMessage::user("x")};
  run(summarizer, context);
  // "User: äöü old words" keeps its last 12 characters.
  EXPECT_EQ(provider->calls()[0].request.messages[1].content,
            "Summarize this conversation:\n\n\u00F6\u00FC old words");
}

TEST_F(ContextSummarizerTest, ProviderFailureKeepsTheListAndWarnsRedacted) {
  const model::ProviderError error{
      model::ProviderError::ServerError{503, "busy; key ghp_abcdefghijklmnopqrstuvwxyz0123"}};
  provider->fail(error);
  ContextSummarizer summarizer(provider, 10, 6);
  ExecutionContext context;
  context.messages = conversation(10);
  const auto before = context.messages;
  EXPECT_TRUE(run(summarizer, context)->is<HookAction::Continue>());
  EXPECT_EQ(context.messages, before);
  const auto warnings =
      capture.events_with_message("context summarization failed \u2014 transcript kept as is");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, log::Level::Warn);
  const log::Value field = warnings[0].field("error");
  const std::string* logged = field.as_string();
  ASSERT_NE(logged, nullptr);
  EXPECT_EQ(logged->find("ghp_"), std::string::npos) << *logged;
  EXPECT_NE(logged->find("busy; key [REDACTED]"), std::string::npos) << *logged;
}

}  // namespace
}  // namespace zorvi::agent
