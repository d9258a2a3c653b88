/*
 * Checks how prediction answers are read, from the pieces of a body to the contents of a sink.
 * Most stream tests go through ChatRun, which feeds scripted pieces to read_predict_stream and
 * hands the resulting events to a ChatSink; the prompt sink, the content type check and the
 * whole-answer helpers are called directly. Pieces are cut at chosen places because event
 * boundaries, the size limit and the point where reading stops all depend on them.
 */
#include "chat/predict_stream.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace zorvi::chat {
namespace {

using platform::ClientResult;

// A body handed over in the given pieces, then its end (or `failure`).
platform::ChunkSource scripted(std::vector<std::string> pieces,
                               std::optional<platform::ClientError> failure = std::nullopt) {
  // The position lives behind a shared pointer because the lambda is not mutable and copies of it
  // must go on from the same place.
  auto state =
      std::make_shared<std::pair<std::vector<std::string>, std::size_t>>(std::move(pieces), 0);
  return [state, failure]() -> ClientResult<std::optional<std::string>> {
    auto& [list, next] = *state;
    if (next < list.size()) return list[next++];
    // Reached only after the last piece, so the reader has handled the whole script before it sees
    // the failure.
    if (failure) return std::unexpected(*failure);
    return std::nullopt;
  };
}

// Member order matters: out points at printed and sink is built from out, so each must exist
// before the next. The stream is marked as no terminal, which keeps the printed bytes comparable
// with the reply.
struct ChatRun {
  std::ostringstream printed;
  Output out{printed, false};
  ChatSink sink{out};
  ClientResult<void> result;
  int pieces_read = 0;

  void read(std::vector<std::string> pieces, std::size_t limit = base::sse::kMaxUndelivered) {
    auto source = scripted(std::move(pieces));
    result = read_predict_stream(
        [&]() {
          // Counts every request, including the one that yields the end of the body, so a count of
          // 1 proves that nothing was asked for after the first piece.
          ++pieces_read;
          return source();
        },
        [&](std::optional<std::string_view> name, std::string_view data) {
          return on_predict_event(name, data, sink);
        },
        limit);
  }
};

// The second event is split across two pieces in the middle of its JSON and closed by CRLF line
// ends, so it must be joined before it is parsed. Its delta "lo" completes "Hello", and its done
// gives 7 and 2.
TEST(PredictStreamTest, TextStatisticsAndRunIdReachTheChatSink) {
  ChatRun run;
  run.read({"event: waiting\ndata: queued\n\n", "data: {\"delta\":\"Hel\"}\n\n",
            "data: {\"delta\":\"lo\",\"done\":{\"processing_time_ms\":7,",
            "\"tokens_generated\":2,\"run_id\":\"r1\"}}\r\n\r\ndata: [DONE]\n\n",
            "data: {\"delta\":\" again\"}"});  // after [DONE], and without a closing blank line
  ASSERT_TRUE(run.result.has_value()) << run.result.error().display();
  EXPECT_EQ(run.sink.reply, "Hello again");
  EXPECT_EQ(run.printed.str(), "Hello again");
  EXPECT_EQ(run.sink.stats, (PredictStats{7, 2}));
  EXPECT_EQ(run.sink.run_id, "r1");
}

TEST(PredictStreamTest, DataThatIsNoEventIsAnswerText) {
  // Each pair is a body and the reply expected from it. The data "{}" does read as an Event, but
  // one with neither delta nor done, so it leaves the reply empty instead of appearing as text.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"data: plain words\n\n", "plain words"},
      {"data: \"a json string\"\n\n", "\"a json string\""},
      {"data: {}\n\n", ""},
      {"data: line one\ndata: line two\n\n", "line one\nline two"},
      // A done without tokens_generated is no Event: the whole data is text.
      {"data: {\"done\":{\"processing_time_ms\":1}}\n\n", "{\"done\":{\"processing_time_ms\":1}}"},
      {"event: other\ndata: named\n\n", "named"},
      {"event: error\n\n", ""},  // an error event without data is skipped
  };
  for (const auto& [body, reply] : cases) {
    ChatRun run;
    run.read({body});
    ASSERT_TRUE(run.result.has_value()) << body;
    EXPECT_EQ(run.sink.reply, reply) << body;
    EXPECT_FALSE(run.sink.stats) << body;
  }
}

// The second done has no run_id, and the sink assigns that empty value over "r" instead of keeping
// the old id.
TEST(PredictStreamTest, ASecondDoneReplacesStatisticsAndClearsTheRunId) {
  ChatRun run;
  run.read(
      {"data: {\"done\":{\"processing_time_ms\":1,\"tokens_generated\":1,\"run_id\":\"r\"}}"
       "\n\ndata: {\"done\":{\"processing_time_ms\":2,\"tokens_generated\":3}}\n\n"});
  ASSERT_TRUE(run.result.has_value());
  EXPECT_EQ(run.sink.stats, (PredictStats{2, 3}));
  EXPECT_FALSE(run.sink.run_id);
}

// The error sits between two deltas of the same piece: the one before it stays in the reply, the
// one after it is dropped. Its two data lines are joined by a line feed to form the message.
TEST(PredictStreamTest, AnErrorEventEndsTheAnswerAfterItsPiece) {
  ChatRun run;
  run.read(
      {"data: {\"delta\":\"partial\"}\n\nevent: error\ndata: model\ndata: crashed\n\n"
       "data: {\"delta\":\" ignored\"}\n\n",
       "data: {\"delta\":\"never read\"}\n\n"});
  ASSERT_FALSE(run.result.has_value());
  EXPECT_EQ(run.result.error().kind(), platform::ClientError::Kind::Other);
  EXPECT_EQ(run.result.error().display(), "model\ncrashed");
  EXPECT_EQ(run.sink.reply, "partial");
  EXPECT_EQ(run.pieces_read, 1);
}

TEST(PredictStreamTest, BoundsOneEventAtTheLimit) {
  constexpr std::size_t kLimit = 64;
  ChatRun at_limit;
  // "data: " takes 6 bytes, so 58 more make exactly 64 waiting bytes, which is still allowed.
  at_limit.read({"data: " + std::string(kLimit - 6, 'x'), "\n\n"}, kLimit);
  ASSERT_TRUE(at_limit.result.has_value());
  EXPECT_EQ(at_limit.sink.reply, std::string(kLimit - 6, 'x'));

  ChatRun over;
  // Here 6 + 59 = 65 bytes wait without a boundary, one too many. The complete event in front is
  // delivered first and does not count towards them.
  over.read({"data: {\"delta\":\"before\"}\n\ndata: " + std::string(kLimit - 5, 'x'), "\n\n"},
            kLimit);
  ASSERT_FALSE(over.result.has_value());
  EXPECT_EQ(over.result.error().display(), "SSE event exceeded 64 bytes without a boundary");
  EXPECT_EQ(over.sink.reply, "before");
  EXPECT_EQ(over.pieces_read, 1);
}

TEST(PredictStreamTest, ABodyThatFailsMidWayIsAnHttpError) {
  std::ostringstream printed;
  Output out(printed, false);
  ChatSink sink(out);
  auto result = read_predict_stream(
      scripted({"data: {\"delta\":\"cut \"}\n\n"}, platform::ClientError::http("connection reset")),
      [&](std::optional<std::string_view> name, std::string_view data) {
        return on_predict_event(name, data, sink);
      });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), platform::ClientError::Kind::Http);
  EXPECT_EQ(sink.reply, "cut ");
}

// A default PromptSink has no printer, so this also covers the path where text is only stored. The
// think tags stay in the output.
TEST(PredictStreamTest, ThePromptSinkKeepsNoRunIdAndMayPrintNothing) {
  PromptSink sink;
  ASSERT_TRUE(on_predict_event(std::nullopt, "{\"delta\":\"<think>r</think>A\"}", sink));
  ASSERT_TRUE(on_predict_event(
      std::nullopt, "{\"done\":{\"processing_time_ms\":4,\"tokens_generated\":5,\"run_id\":\"x\"}}",
      sink));
  EXPECT_EQ(sink.output, "<think>r</think>A");
  EXPECT_EQ(sink.stats, (PredictStats{4, 5}));
}

TEST(PredictStreamTest, TellsAnEventStreamByItsContentType) {
  EXPECT_TRUE(is_event_stream("text/event-stream"));
  EXPECT_TRUE(is_event_stream("Text/Event-Stream; charset=utf-8"));
  EXPECT_TRUE(is_event_stream("x\ttext/event-stream"));
  EXPECT_FALSE(is_event_stream(std::nullopt));
  EXPECT_FALSE(is_event_stream("application/json"));
  // The type is present here and in the next case, yet one unacceptable byte anywhere rejects the
  // whole value.
  EXPECT_FALSE(is_event_stream("text/event-stream\x01"));
  EXPECT_FALSE(is_event_stream("text/event-stream \xc3\xa9"));
}

TEST(PredictStreamTest, AWholeAnswerKeepsItsTokenCountWhole) {
  records::PredictResponse answer;
  answer.output = "all";
  answer.processing_time_ms = 9;
  // 2^40 does not fit in 32 bits, so a narrower count anywhere on the way would change it.
  answer.tokens_generated = 1ull << 40;
  EXPECT_EQ(whole_answer_text(answer), Delta{"all"});
  const records::DoneStats stats = whole_answer_stats(answer);
  EXPECT_EQ(stats.tokens_generated, 1ull << 40);
  EXPECT_EQ(stats.processing_time_ms, 9u);
  EXPECT_FALSE(stats.run_id);
}

}  // namespace
}  // namespace zorvi::chat
