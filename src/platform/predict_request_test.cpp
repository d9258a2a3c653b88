/*
 * Pins the exact text that predict_body returns: the order of the keys, the escaping of strings,
 * and when the sampling values appear. Whole strings are compared, so a moved, renamed or added
 * key fails here.
 */
#include "platform/predict_request.h"

#include <gtest/gtest.h>

#include <limits>

namespace zorvi::platform {
namespace {

TEST(PredictBody, KeysInOrderParametersOnlyWhenGiven) {
  EXPECT_EQ(predict_body({.input = "hi"}), R"({"input":"hi","stream":false,"cache":false})");
  EXPECT_EQ(predict_body({.input = "hi", .stream = true}),
            R"({"input":"hi","stream":true,"cache":false})");
  EXPECT_EQ(predict_body({.input = "a \"q\" \\ b\nc\x01"}),
            R"({"input":"a \"q\" \\ b\nc\u0001","stream":false,"cache":false})");
}

TEST(PredictBody, ParametersWriteAllFourKeysAndWidenFloats) {
  struct Case {
    PredictParameters parameters;
    const char* json;
  };
  // JSON has no number for these two, so both have to end up as null.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  for (const Case& c : {
           Case{{.temperature = 0.7f},
                R"({"max_tokens":null,"temperature":0.699999988079071,"top_k":null,"top_p":null})"},
           Case{{.max_tokens = 4096, .top_k = 40},
                R"({"max_tokens":4096,"temperature":null,"top_k":40,"top_p":null})"},
           Case{
               {.top_p = 0.9f},
               R"({"max_tokens":null,"temperature":null,"top_k":null,"top_p":0.8999999761581421})"},
           Case{{.temperature = nan, .top_p = inf},
                R"({"max_tokens":null,"temperature":null,"top_k":null,"top_p":null})"},
           Case{{}, R"({"max_tokens":null,"temperature":null,"top_k":null,"top_p":null})"},
       }) {
    // The presence of the optional decides whether "parameters" is written, not any_set(): the
    // case with an empty PredictParameters still gives the key with four nulls.
    EXPECT_EQ(predict_body({.input = "x", .parameters = c.parameters}),
              std::string(R"({"input":"x","parameters":)") + c.json +
                  R"(,"stream":false,"cache":false})");
  }
}

}  // namespace
}  // namespace zorvi::platform
