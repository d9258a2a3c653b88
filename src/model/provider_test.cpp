// Tests of the provider records: error texts, usage sums, the usage cell, the default `stream`,
// and the scripted provider that other tests use.
#include "model/provider.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "model/current_run.h"
#include "testkit/scripted_provider.h"

namespace zorvi::model {
namespace {

// Has at least one row per alternative, so both texts are checked for the whole variant;
// RateLimited has two because its count is optional. The debug texts quote strings but leave
// numbers and booleans bare.
TEST(ProviderError, DisplayTexts) {
  struct Case {
    ProviderError error;
    std::string message;
    std::string debug;
  };
  const std::vector<Case> cases = {
      {{ProviderError::Request{"x"}}, "request failed: x", "Request(\"x\")"},
      {{ProviderError::InvalidResponse{"x"}}, "invalid response: x", "InvalidResponse(\"x\")"},
      {{ProviderError::Authentication{"Invalid API key"}},
       "authentication failed: Invalid API key",
       "Authentication(\"Invalid API key\")"},
      {{ProviderError::RateLimited{30}},
       "rate limit exceeded, retry after 30s",
       "RateLimited { retry_after_secs: Some(30) }"},
      {{ProviderError::RateLimited{}},
       "rate limit exceeded, retry later",
       "RateLimited { retry_after_secs: None }"},
      {{ProviderError::ServerError{503, "503 Service Unavailable: busy"}},
       "provider server error (status 503): 503 Service Unavailable: busy",
       "ServerError { status: 503, body: \"503 Service Unavailable: busy\" }"},
      {{ProviderError::Transport{true, "connection refused"}},
       "transport error: connection refused",
       "Transport { retryable: true, message: \"connection refused\" }"},
      {{ProviderError::ContextLengthExceeded{8192, 9000}},
       "context length exceeded: max 8192, got 9000",
       "ContextLengthExceeded { max_tokens: 8192, actual_tokens: 9000 }"},
      {{ProviderError::Tokenization{"x"}}, "tokenization error: x", "Tokenization(\"x\")"},
      {{ProviderError::Stream{"x"}}, "stream error: x", "Stream(\"x\")"},
      {{ProviderError::NotConfigured{"x"}}, "provider not configured: x", "NotConfigured(\"x\")"},
      {{ProviderError::Unpriced{"x"}}, "no price now: x", "Unpriced(\"x\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.debug_string(), c.debug);
  }
}

TEST(TokenUsage, SumsSaturate) {
  EXPECT_EQ(TokenUsage::of(30, 12), (TokenUsage{30, 12, 42}));
  EXPECT_EQ(TokenUsage::of(UINT64_MAX, 5).total_tokens, UINT64_MAX);
  // The total reaches the maximum exactly, without saturating, so the addition after it has to
  // saturate both input and total while output still counts up from 1 to 6.
  TokenUsage sum = TokenUsage::of(UINT64_MAX - 1, 1);
  sum += TokenUsage::of(5, 5);
  EXPECT_EQ(sum, (TokenUsage{UINT64_MAX, 6, UINT64_MAX}));
}

// An empty cell answers none however often it is asked, and a second set replaces the first rather
// than adding to it.
TEST(UsageCell, TakeEmptiesAndLastSetWins) {
  UsageCell cell;
  EXPECT_EQ(cell.take(), std::nullopt);
  EXPECT_EQ(cell.take(), std::nullopt);
  cell.set(TokenUsage::of(1, 2));
  cell.set(TokenUsage::of(3, 4));
  EXPECT_EQ(cell.take(), TokenUsage::of(3, 4));
  EXPECT_EQ(cell.take(), std::nullopt);
}

// The empty string matters: a reader that stopped on empty text instead of on none would cut an
// answer short. The second call after the end checks that none is lasting, and a default stream
// behaves as already ended.
TEST(TextDeltaStream, EndsOnceAndStaysEnded) {
  auto stream = TextDeltaStream::of({std::string("a"), std::string("")});
  EXPECT_EQ(stream.next(), TextDeltaStream::Item("a"));
  EXPECT_EQ(stream.next(), TextDeltaStream::Item(""));
  EXPECT_FALSE(stream.next().has_value());
  EXPECT_FALSE(stream.next().has_value());
  EXPECT_FALSE(TextDeltaStream().next().has_value());
}

// Reads a stream to its end and joins the text. An error item fails the test but does not stop the
// loop; the check on the item keeps an error from being dereferenced as text.
std::string drain(TextDeltaStream& s) {
  std::string out;
  while (auto item = s.next()) {
    EXPECT_TRUE(item->has_value());
    if (*item) out += **item;
  }
  return out;
}

// The scripted answers are used in order: the first call takes the failure, the second the stream.
// The error must come through with its text intact, and the result of a good call offers no way to
// the counts.
TEST(ModelProviderStream, PassesErrorOrItemsAndDropsTheCounts) {
  testkit::ScriptedProvider provider;
  provider.fail({ProviderError::Authentication{"Invalid API key"}});
  provider.reply_stream({"He", "llo"}, TokenUsage::of(3, 2));
  ModelRequest request;

  auto failed = provider.stream(request);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "authentication failed: Invalid API key");

  auto ok = provider.stream(request);
  ASSERT_TRUE(ok);
  EXPECT_EQ(drain(*ok), "Hello");
}

// Mixes whole and streamed answers with both kinds of call, since a reply may be asked for in the
// other form. The script holds four answers, so the fifth call shows what running out looks like.
TEST(ScriptedProvider, AnswersInOrderAndRecordsRequests) {
  testkit::ScriptedProvider provider;
  provider.reply("one")
      .reply_stream({"t", "wo"}, TokenUsage::of(5, 2))
      .reply("three", FinishReason::Length)
      .respond([](const ModelRequest& r) -> ProviderResult<ModelResponse> {
        return ModelResponse::text("echo " + r.messages.back().content);
      });

  ModelRequest request;
  request.messages.push_back(ChatMessage::user("hi"));

  auto first = provider.complete(request);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->content, "one");

  auto second = provider.stream_with_usage(request);
  ASSERT_TRUE(second);
  EXPECT_EQ(drain(second->stream), "two");
  // Taken after drain, because the counts are promised only once the last item has been delivered.
  EXPECT_EQ(second->usage->take(), TokenUsage::of(5, 2));

  // A whole answer asked for as a stream arrives as one delta, with its counts.
  auto third = provider.stream_with_usage(request);
  ASSERT_TRUE(third);
  EXPECT_EQ(drain(third->stream), "three");
  EXPECT_EQ(third->usage->take(), TokenUsage::of(1, 1));

  auto fourth = provider.complete(request);
  ASSERT_TRUE(fourth);
  EXPECT_EQ(fourth->content, "echo hi");

  auto fifth = provider.complete(request);
  ASSERT_FALSE(fifth);
  EXPECT_EQ(fifth.error().message(),
            "request failed: scripted provider has no reply left for call 5");

  // The call that found no reply is recorded too, hence five. The error text numbers calls from 1
  // but the list is indexed from 0, so calls[1] is the first streamed one.
  const auto calls = provider.calls();
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[1].kind, testkit::ScriptedProvider::CallKind::Stream);
  EXPECT_EQ(calls[0].request.messages, request.messages);
}

TEST(ScriptedProvider, StreamWithErrorFailsAWholeCall) {
  testkit::ScriptedProvider provider;
  // The script yields text and then an error. A whole call cannot return part of an answer, so the
  // result is the error alone and the "a" is lost.
  provider.reply_stream(
      {{std::string("a"), std::unexpected(ProviderError{ProviderError::Stream{"cut"}})},
       std::nullopt});
  auto r = provider.complete({});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "stream error: cut");
}

// Scopes nest: an inner scope without an id hides the outer one instead of inheriting it, and
// leaving a scope brings back what was there before. The guards are held in named variables, as a
// temporary would end its scope at once.
TEST(CurrentRun, InstalledForAScopeOnly) {
  EXPECT_EQ(current_run::run_id(), std::nullopt);
  {
    auto outer = current_run::scope("run-1");
    EXPECT_EQ(current_run::run_id(), "run-1");
    {
      auto inner = current_run::scope(std::nullopt);
      EXPECT_EQ(current_run::run_id(), std::nullopt);
    }
    EXPECT_EQ(current_run::run_id(), "run-1");
  }
  EXPECT_EQ(current_run::run_id(), std::nullopt);
}

}  // namespace
}  // namespace zorvi::model
