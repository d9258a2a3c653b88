// Reading prediction records.
#include "records/predict.h"

#include <gtest/gtest.h>

#include <string>

#include "records/read_test_util.h"

namespace zorvi::records {
namespace {

using testing::display_of;
using testing::error_of;
using testing::value_of;

// Baseline record for the tests below. `audio`, `node`, `energy_joules` and `usd_per_kwh` are left
// unset, so it equals both an answer that omits them and one that sends null for them. The JSON
// texts in the tests repeat these values, so a change here needs the same change there.
PredictResponse ten_fields() {
  PredictResponse p;
  p.output = "hi";
  p.model_id = "m";
  p.model_version = "2024-06-01";
  p.processing_time_ms = 12;
  p.tokens_prompt = 3;
  p.tokens_generated = 4;
  p.confidence = 0.9f;
  p.finish_reason = "stop";
  p.cached = false;
  p.request_id = "r";
  return p;
}

// Checks which keys may be absent, which may be null, and how far an array answer may be
// shortened.
TEST(PredictResponseRead, DefaultsAndOptionals) {
  // Only `tokens_prompt` differs, because the JSON below leaves it out and the reader must then
  // keep 0.
  PredictResponse no_prompt = ten_fields();
  no_prompt.tokens_prompt = 0;
  EXPECT_EQ(
      value_of<PredictResponse>(R"({"output":"hi","model_id":"m","model_version":"2024-06-01",)"
                                R"("processing_time_ms":12,"tokens_generated":4,"confidence":0.9,)"
                                R"("finish_reason":"stop","cached":false,"request_id":"r"})"),
      no_prompt);
  EXPECT_EQ(
      value_of<PredictResponse>(
          R"({"output":"hi","model_id":"m","model_version":"2024-06-01",)"
          R"("processing_time_ms":12,"tokens_prompt":3,"tokens_generated":4,"confidence":0.9,)"
          R"("finish_reason":"stop","cached":false,"request_id":"r","audio":null,"node":null,)"
          R"("energy_joules":null,"usd_per_kwh":null})"),
      ten_fields());
  // In the array form the position replaces the key. Ten values are enough, since the four
  // optional members come last and may be cut off.
  EXPECT_EQ(value_of<PredictResponse>(R"(["hi","m","2024-06-01",12,3,4,0.9,"stop",false,"r"])"),
            ten_fields());
  // All 14 members are set. The audio part comes as an object inside the array, so the two forms
  // can be mixed, and the integers 1 and 2 must be accepted for floating-point members.
  PredictResponse full = ten_fields();
  full.audio = AudioOutput{"AAEC", 16000};
  full.node = "node-1";
  full.energy_joules = 2.0;
  full.usd_per_kwh = 0.25;
  full.confidence = 1.0f;
  EXPECT_EQ(value_of<PredictResponse>(
                R"(["hi","m","2024-06-01",12,3,4,1,"stop",false,"r",{"samples_base64":"AAEC",)"
                R"("sample_rate":16000},"node-1",2,0.25])"),
            full);
}

TEST(PredictResponseRead, Faults) {
  struct Case {
    const char* json;
    const char* message;
  };
  // The length in a message is the position of the first required value that is lacking, not
  // always the number of values sent. With `["hi","m","v",12]`, index 4 is `tokens_prompt`, which
  // may be absent, so reading fails at index 5 and reports 5. With three values, index 3 is
  // required and the report is 3. The other rows show that 0 is no boolean, "0.9" is no number,
  // and 4294967296 is one more than a u32 holds.
  const Case cases[] = {
      {R"(["hi","m","v",12])",
       "invalid length 5, expected struct PredictResponse with 14 elements"},
      {R"(["hi","m","v"])", "invalid length 3, expected struct PredictResponse with 14 elements"},
      {R"(["hi","m","v",12,3,4,0.9,"stop",0,"r"])",
       "invalid type: integer `0`, expected a boolean"},
      {R"({})", "missing field `output`"},
      {R"({"output":"o","model_id":"m","model_version":"v","processing_time_ms":1,)"
       R"("confidence":1,"finish_reason":"f","cached":true,"request_id":"r"})",
       "missing field `tokens_generated`"},
      {R"(["hi","m","v",12,3,4,0.9,"stop",false,"r",{"samples_base64":"A","sample_rate":4294967296}])",
       "invalid value: integer `4294967296`, expected u32"},
      {R"(["hi","m","v",12,3,4,0.9,"stop",false,"r",{"samples_base64":"A"}])",
       "missing field `sample_rate`"},
      {R"(["hi","m","v",12,3,4,"0.9","stop",false,"r"])",
       "invalid type: string \"0.9\", expected f32"},
      {R"(["hi","m","v",-12,3,4,0.9,"stop",false,"r"])",
       "invalid value: integer `-12`, expected u64"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of<PredictResponse>(c.json), c.message) << c.json;
}

TEST(PredictResponseRead, ConfidenceIsSinglePrecision) {
  // 0.1 has different nearest values in float and double, so this comparison would fail if the
  // member kept double precision.
  auto p = value_of<PredictResponse>(R"(["o","m","v",1,2,3,0.1,"f",true,"r"])");
  EXPECT_EQ(p.confidence, 0.1f);
}

// Every row here must be read without error, including those that yield an event with neither
// member set.
TEST(EventRead, FieldsAndEmptyForms) {
  struct Case {
    const char* text;
    Event want;
  };
  // Unknown keys are skipped together with their nested values, and spaces around the value are
  // allowed. The largest u64, 18446744073709551615, must arrive exactly, which a detour through
  // double would not manage. In `[1,2]` the `run_id` is cut off and stays unset.
  const Case cases[] = {
      {"{}", {}},
      {"[]", {}},
      {R"({"x":1,"y":[{}]})", {}},
      {R"( {"delta":"he"} )", {"he", std::nullopt}},
      {R"({"delta":null,"done":null})", {}},
      {R"({"done":{"processing_time_ms":5,"tokens_generated":7}})",
       {std::nullopt, DoneStats{5, 7, std::nullopt}}},
      {R"({"delta":"!","done":[5,4294967295,"run-1"]})", {"!", DoneStats{5, 4294967295u, "run-1"}}},
      {R"({"done":{"processing_time_ms":5,"tokens_generated":18446744073709551615}})",
       {std::nullopt, DoneStats{5, 18446744073709551615u, std::nullopt}}},
      {R"(["a"])", {"a", std::nullopt}},
      {R"(["a",[1,2]])", {"a", DoneStats{1, 2, std::nullopt}}},
  };
  for (const auto& c : cases) EXPECT_EQ(testing::event_of(c.text), c.want) << c.text;
}

TEST(EventRead, Faults) {
  struct Case {
    const char* text;
    const char* message;
  };
  // The text decides the kind of error early: `nil` starts like null and fails as a misspelt word,
  // while `hello` starts no value at all. 18446744073709551616 is one above the u64 range, so it
  // is read as floating point and fails by type. A third array value is refused, although unknown
  // object keys are skipped.
  const Case cases[] = {
      {"{} x", "trailing characters"},
      {"{}{}", "trailing characters"},
      {"", "EOF while parsing a value"},
      {"[DONE]", "expected value"},
      {"hello", "expected value"},
      {"nil", "expected ident"},
      {R"("text")", "invalid type: string \"text\", expected struct Event"},
      {R"({"done":{"processing_time_ms":5}})", "missing field `tokens_generated`"},
      {R"({"done":{"processing_time_ms":5,"tokens_generated":18446744073709551616}})",
       "invalid type: floating point `18446744073709551616.0`, expected u64"},
      {R"({"done":[5]})", "invalid length 1, expected struct DoneStats with 3 elements"},
      {R"({"delta":"a","delta":"b"})", "duplicate field `delta`"},
      {R"(["a",null,1])", "trailing characters"},
  };
  for (const auto& c : cases) EXPECT_EQ(testing::event_error(c.text), c.message) << c.text;
}

// Error texts may name types and numbers, such as the integer 1 below, but must not repeat a
// string from the body.
TEST(MintedRead, TokenNeverQuoted) {
  EXPECT_EQ(value_of<Minted>(R"({"token":"agent-tok"})"), (Minted{"agent-tok"}));
  EXPECT_EQ(value_of<Minted>(R"(["agent-tok"])"), (Minted{"agent-tok"}));
  EXPECT_EQ(error_of<Minted>("[]"), "invalid length 0, expected struct Minted with 1 element");
  EXPECT_EQ(error_of<Minted>(R"({"token":1})"), "invalid type: integer `1`, expected a string");
  // The surplus second value makes the reading fail after a token was already read, and the whole
  // display text is searched, not just the message.
  const std::string text = display_of<Minted>(R"(["agent-tok", "agent-tok"])");
  EXPECT_EQ(text.find("agent-tok"), std::string::npos) << text;
  // Here the secret sits in a key, inside a value of the wrong type, so key names must stay out of
  // the error as well.
  const std::string typed = display_of<Minted>(R"({"token":{"agent-tok":1}})");
  EXPECT_EQ(typed.find("agent-tok"), std::string::npos) << typed;
}

TEST(PreferenceRead, OneFlag) {
  EXPECT_EQ(value_of<Preference>(R"({"preload_enabled":true,"since":"now","n":[1]})"),
            (Preference{true}));
  EXPECT_EQ(value_of<Preference>("[false]"), (Preference{false}));
  EXPECT_EQ(error_of<Preference>(R"({"preload_enabled":"yes"})"),
            "invalid type: string \"yes\", expected a boolean");
  // The unknown key `enabled` is skipped, so the error names the key that is lacking rather than
  // the one that was sent.
  EXPECT_EQ(error_of<Preference>(R"({"enabled":true})"), "missing field `preload_enabled`");
}

}  // namespace
}  // namespace zorvi::records
