// Tests of the predict wire format: the request body byte for byte, the whole reply in object and
// array form, and stream events applied to the pending output and usage cell.
#include "model/predict_wire.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/log/capture.h"

namespace zorvi::model {
namespace {

// Builds and writes in one step while `request` is alive, as the record only borrows its texts. A
// failed write is reported and then compared as an empty text, so the test goes on instead of
// reading a missing value.
std::string body_of(const ModelRequest& request, std::optional<std::string> session,
                    PredictMode mode) {
  auto body = write_predict_request(build_predict_request(request, std::move(session), mode));
  EXPECT_TRUE(body.has_value());
  return body.value_or("");
}

// Only `temperature` is set, so the parameters hold that one member, and neither "stop", "stream"
// nor "session" appears.
TEST(WritePredictRequest, WholeCallWithTwoMessagesAndTemperature) {
  ModelRequest request;
  request.messages = {ChatMessage::system("You are terse."), ChatMessage::user("Hello")};
  request.temperature = 0.7f;
  EXPECT_EQ(
      body_of(request, std::nullopt, PredictMode::Whole),
      R"({"messages":[{"role":"system","content":"You are terse."},)"
      R"({"role":"user","content":"Hello"}],"parameters":{"temperature":0.699999988079071}})");
}

// "top_k" directly follows "max_tokens" because the temperature that would stand between them is
// unset. The counts are written as whole numbers without a fraction, unlike the temperature and
// top_p values.
TEST(WritePredictRequest, StreamedCallPutsStreamAfterParameters) {
  ModelRequest request;
  request.messages = {ChatMessage::user("q")};
  request.max_tokens = 1024;
  request.top_k = 40;
  EXPECT_EQ(body_of(request, std::nullopt, PredictMode::Streamed),
            R"({"messages":[{"role":"user","content":"q"}],)"
            R"("parameters":{"max_tokens":1024,"top_k":40},"stream":true})");
}

// Sets each member that `build_predict_request` can fill, so the expected text fixes the whole key
// order. "model_version" and "cache" are missing because the builder leaves them unset.
TEST(WritePredictRequest, MembersInOrderEachOnlyWhenSet) {
  ModelRequest request;
  // An empty content is still written as "content":"", since a message's two members are not
  // optional.
  request.messages = {ChatMessage::assistant("")};
  request.stop = std::vector<std::string>{"\n\n", "END"};
  request.max_tokens = 5;
  request.temperature = 0.2f;
  request.top_k = 1;
  request.top_p = 1.0f;
  auto m = ChatMessage::user("see");
  m.parts.push_back(ContentBlock::image(MediaContent::with_data("image/png", "QUJD")));
  request.messages.push_back(m);
  EXPECT_EQ(
      body_of(request, "conv-1:run-9", PredictMode::Streamed),
      R"({"messages":[{"role":"assistant","content":""},{"role":"user","content":"see"}],)"
      R"("stop":["\n\n","END"],)"
      R"("parameters":{"max_tokens":5,"temperature":0.20000000298023224,"top_k":1,"top_p":1.0},)"
      R"("stream":true,"image_base64":"QUJD","session":"conv-1:run-9"})");
}

TEST(WritePredictRequest, EmptyAndAbsentLists) {
  ModelRequest request;
  EXPECT_EQ(body_of(request, std::nullopt, PredictMode::Whole),
            R"({"messages":[],"parameters":{}})");
  // A list that is set but empty must show up as "stop":[], where the unset one above left no key.
  request.stop = std::vector<std::string>{};
  EXPECT_EQ(body_of(request, std::nullopt, PredictMode::Whole),
            R"({"messages":[],"stop":[],"parameters":{}})");
  // Only a record made by hand can be this bare: the builder sets messages and parameters each
  // time.
  EXPECT_EQ(write_predict_request(ServingPredictRequest{}).value(), "{}");
}

TEST(WritePredictRequest, EscapesAndFractions) {
  ModelRequest request;
  request.messages = {ChatMessage::user("say \"x\"\tnow\x01 caf\xc3\xa9 a/b \\")};
  request.temperature = 0.5f;
  // JSON has no infinity or NaN. The member is set, so it is written as null and not left out.
  request.top_p = std::numeric_limits<float>::infinity();
  EXPECT_EQ(body_of(request, std::nullopt, PredictMode::Whole),
            "{\"messages\":[{\"role\":\"user\",\"content\":\"say \\\"x\\\"\\tnow\\u0001 "
            "caf\xc3\xa9 a/b \\\\\"}],\"parameters\":{\"temperature\":0.5,\"top_p\":null}}");
  request.temperature = 1.0f;
  request.top_p = std::nanf("");
  EXPECT_EQ(body_of(request, std::nullopt, PredictMode::Whole),
            "{\"messages\":[{\"role\":\"user\",\"content\":\"say \\\"x\\\"\\tnow\\u0001 "
            "caf\xc3\xa9 a/b \\\\\"}],\"parameters\":{\"temperature\":1.0,\"top_p\":null}}");
}

// The audio block is the very last one and has inline data, so it shows that the block type is
// checked before the data is used.
TEST(BuildPredictRequest, NewestInlineImageWinsAndUriOnlyImagesAreSkipped) {
  ModelRequest request;
  auto older = ChatMessage::user("old");
  older.parts.push_back(ContentBlock::image(MediaContent::with_data("image/png", "T0xE")));
  older.parts.push_back(ContentBlock::text("not an image"));
  auto newer = ChatMessage::user("new");
  newer.parts.push_back(ContentBlock::image(MediaContent::with_data("image/png", "Rmlyc3Q=")));
  newer.parts.push_back(
      ContentBlock::image(MediaContent::with_uri("image/png", "https://x/a.png")));
  newer.parts.push_back(ContentBlock::audio(MediaContent::with_data("audio/wav", "QVVE")));
  request.messages = {older, newer};
  // Within the newest message the last image block is looked at first: it has only a uri, so the
  // one before it is sent.
  EXPECT_EQ(build_predict_request(request, std::nullopt, PredictMode::Whole).image_base64,
            "Rmlyc3Q=");

  // Started only now, because the build above already logged a skipped image; otherwise the count
  // below would be 2.
  base::log::Capture capture;
  // The newest message now has nothing but a uri image, so the search must go on to the older
  // message and find "T0xE" there, passing its text block without a log entry.
  request.messages = {older, ChatMessage::user("plain")};
  request.messages[1].parts.push_back(
      ContentBlock::image(MediaContent::with_uri("image/png", "https://x/b.png")));
  EXPECT_EQ(build_predict_request(request, std::nullopt, PredictMode::Whole).image_base64, "T0xE");
  const auto skipped = capture.events_with_message(
      "serving: skipping URL-only image part (predict takes inline base64 only)");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].level, base::log::Level::Debug);
  EXPECT_EQ(skipped[0].target, "agent::providers::serving::predict");
  EXPECT_EQ(skipped[0].field("uri"), base::log::Value("https://x/b.png"));
}

// Rows that expect an error give only the first two members; the defaults of the others are not
// compared for them.
struct ReplyCase {
  std::string body;
  std::optional<std::string> error;  // expected message, when reading fails
  std::string output = "";
  std::uint64_t prompt = 0;
  std::uint64_t generated = 0;
  std::string finish = "";
};

// Error columns point at the last character read. In the null row, 15 characters up to the first
// comma, 16 for the next key with its colon and 4 for null make 35. A duplicate is refused right
// after the second key, a missing field at the closing brace. The array ["a"] is reported as
// length 2, not 1, because the second position, `tokens_prompt`, may be missing, so the third is
// the first gap that is refused.
TEST(PredictResponse, ReadsObjectAndArrayForms) {
  const std::vector<ReplyCase> cases = {
      {R"({"output":"hi","tokens_generated":3,"finish_reason":"stop"})", std::nullopt, "hi", 0, 3,
       "stop"},
      {R"({"finish_reason":"length","tokens_prompt":7,"output":"x","tokens_generated":2})",
       std::nullopt, "x", 7, 2, "length"},
      {" \n{\"output\":\"hi\",\"model_id\":{\"a\":[1,{}]},\"usage\":null,\"tokens_generated\":1,"
       "\"finish_reason\":\"stop\"}\r\n\t",
       std::nullopt, "hi", 0, 1, "stop"},
      {R"(["a",4,5,"stop"])", std::nullopt, "a", 4, 5, "stop"},
      {R"({"output":"hi","tokens_prompt":null,"tokens_generated":3,"finish_reason":"stop"})",
       "invalid type: null, expected u64 at line 1 column 35"},
      {R"({"output":"a","output":"b","tokens_generated":3,"finish_reason":"stop"})",
       "duplicate field `output` at line 1 column 22"},
      {R"({"tokens_generated":3,"finish_reason":"stop"})",
       "missing field `output` at line 1 column 45"},
      {R"({"output":"a","finish_reason":"stop"})",
       "missing field `tokens_generated` at line 1 column 37"},
      {R"({"output":"a","tokens_generated":3})",
       "missing field `finish_reason` at line 1 column 35"},
      {R"({"output":"a","tokens_generated":-3,"finish_reason":"stop"})",
       "invalid value: integer `-3`, expected u64 at line 1 column 35"},
      {R"({"output":"a","tokens_generated":3,"finish_reason":"stop"} {})",
       "trailing characters at line 1 column 60"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"("text")",
       "invalid type: string \"text\", expected struct PredictResponse at line 1 column 6"},
      {R"([])",
       "invalid length 0, expected struct PredictResponse with 4 elements at line 1 column 2"},
      {R"(["a"])",
       "invalid length 2, expected struct PredictResponse with 4 elements at line 1 column 5"},
      {R"(["a",1])",
       "invalid length 2, expected struct PredictResponse with 4 elements at line 1 column 7"},
      {R"(["a",1,2])",
       "invalid length 3, expected struct PredictResponse with 4 elements at line 1 column 9"},
      {R"(["a",1,2,"stop",5])", "trailing characters at line 1 column 17"},
  };
  for (const auto& c : cases) {
    auto r = PredictResponse::from_json_bytes(c.body);
    if (c.error) {
      // Must be an ASSERT: the next line reads the error, which exists only when reading failed.
      ASSERT_FALSE(r) << c.body;
      EXPECT_EQ(r.error().to_string(), *c.error) << c.body;
      continue;
    }
    // The streamed message is evaluated only if the assertion fails, so `error()` is not called on
    // a successful result.
    ASSERT_TRUE(r) << c.body << ": " << r.error().to_string();
    EXPECT_EQ(r->output, c.output);
    EXPECT_EQ(r->tokens_prompt, c.prompt);
    EXPECT_EQ(r->tokens_generated, c.generated);
    EXPECT_EQ(r->finish_reason, c.finish);
  }
}

// `take` hands out the stored usage and empties the cell, so each check below sees only the counts
// stored since the previous one.
TEST(ApplyStreamEvent, DeltasUsageAndFirstError) {
  UsageCell cell;
  StreamPending pending;
  apply_stream_event(cell, R"({"delta":"A"})", pending);
  apply_stream_event(cell, R"({"delta":"B"})", pending);
  // Null, an empty object and texts that are not JSON must all leave the state as it was, so the
  // text is still "AB" and no usage is stored.
  apply_stream_event(cell, R"({"delta":null})", pending);
  apply_stream_event(cell, R"({})", pending);
  apply_stream_event(cell, "[DONE]", pending);
  apply_stream_event(cell, "keep-alive", pending);
  EXPECT_EQ(pending.text, "AB");
  EXPECT_EQ(cell.take(), std::nullopt);
  EXPECT_EQ(pending.first_error, std::nullopt);

  apply_stream_event(cell, R"({"done":{"tokens_generated":12,"tokens_prompt":30}})", pending);
  EXPECT_EQ(cell.take(), TokenUsage::of(30, 12));
  // Without a prompt count the usage holds 0 for it, not the 30 from the event before: new counts
  // replace old ones whole.
  apply_stream_event(cell, R"({"done":{"tokens_generated":12}})", pending);
  EXPECT_EQ(cell.take(), TokenUsage::of(0, 12));
  apply_stream_event(cell, R"({"done":{"tokens_generated":12,"tokens_prompt":null}})", pending);
  EXPECT_EQ(cell.take(), TokenUsage::of(0, 12));
  // The end counts also have an array form. The generated count comes first, and the prompt count
  // after it may be missing.
  apply_stream_event(cell, R"({"done":[5]})", pending);
  EXPECT_EQ(cell.take(), TokenUsage::of(0, 5));

  // A malformed member makes the whole event unreadable: its delta is lost too.
  apply_stream_event(cell, R"({"done":{}})", pending);
  apply_stream_event(cell, R"({"delta":"x","done":{}})", pending);
  apply_stream_event(cell, R"({"delta":"x","done":{"tokens_generated":-1}})", pending);
  apply_stream_event(cell, R"({"delta":"x","done":{"tokens_generated":1.5}})", pending);
  apply_stream_event(cell, R"({"delta":"x"} x)", pending);
  apply_stream_event(cell, R"({"delta":"x","delta":"y"})", pending);
  // In an object each of the three members may be left out, but an array must have all three
  // positions. This one has two and is refused, while ["C",null,null] below is read.
  apply_stream_event(cell, R"(["x",null])", pending);
  EXPECT_EQ(pending.text, "AB");
  // The event before these stored counts that were already taken, so an empty cell proves that
  // none of the malformed events stored anything.
  EXPECT_EQ(cell.take(), std::nullopt);

  apply_stream_event(cell, R"(["C",null,null])", pending);
  apply_stream_event(cell, R"({"error":"first"})", pending);
  // The second error must not replace the first, which is the one the caller gets to see.
  apply_stream_event(cell, R"({"error":"second"})", pending);
  EXPECT_EQ(pending.text, "ABC");
  EXPECT_EQ(pending.first_error, "first");
}

// The members arrive in the reverse of the order in which they are applied. Neither their place in
// the JSON nor the presence of an error may keep the delta or the counts from being used.
TEST(ApplyStreamEvent, DeltaThenUsageThenErrorInOneEvent) {
  UsageCell cell;
  StreamPending pending;
  apply_stream_event(cell, R"({"error":"boom","done":{"tokens_generated":2},"delta":"D"})",
                     pending);
  EXPECT_EQ(pending.text, "D");
  EXPECT_EQ(cell.take(), TokenUsage::of(0, 2));
  EXPECT_EQ(pending.first_error, "boom");
}

}  // namespace
}  // namespace zorvi::model
