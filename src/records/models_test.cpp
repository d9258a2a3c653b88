// Reading the running models and the media text.
#include "records/models.h"

#include <gtest/gtest.h>

#include <string>

#include "records/read_test_util.h"

namespace zorvi::records {
namespace {

using testing::error_of;
using testing::value_of;

TEST(AvailableModelsRead, Reads) {
  struct Case {
    const char* json;
    AvailableModels want;
  };
  // Records are accepted as objects with keys in any order or as arrays in field order, even mixed
  // within one list. A trailing `default` may be left out of the array form, and
  // 18446744073709551615, which is 2^64 - 1, is the largest count `workers` can hold.
  const Case cases[] = {
      {R"({"models":[]})", {{}, std::nullopt}},
      {R"({"models":[],"default":null})", {{}, std::nullopt}},
      {R"({"default":"b","models":[["a",2],{"workers":1,"id":"b"}]})", {{{"a", 2}, {"b", 1}}, "b"}},
      {R"([[["a",18446744073709551615]]])", {{{"a", UINT64_MAX}}, std::nullopt}},
      {R"([[],"m"])", {{}, "m"}},
      {R"([[],null])", {{}, std::nullopt}},
  };
  for (const auto& c : cases) EXPECT_EQ(value_of<AvailableModels>(c.json), c.want) << c.json;
}

TEST(AvailableModelsRead, Faults) {
  struct Case {
    const char* json;
    const char* message;
  };
  // The form of a number counts, not only its value: `-1` is an integer out of range, while `2.0`
  // has the wrong type although it is whole. A third array element is met where the closing
  // bracket should be, hence "trailing characters" and not a wrong length.
  const Case cases[] = {
      {R"({"models":null})", "invalid type: null, expected a sequence"},
      {R"({"default":"m"})", "missing field `models`"},
      {R"({"models":[{"id":"a","workers":-1}]})", "invalid value: integer `-1`, expected usize"},
      {R"({"models":[{"id":"a","workers":2.0}]})",
       "invalid type: floating point `2.0`, expected usize"},
      {R"({"models":[{"id":"a"}]})", "missing field `workers`"},
      {R"({"models":[["a"]]})", "invalid length 1, expected struct AvailableModel with 2 elements"},
      {R"({"models":["a"]})", "invalid type: string \"a\", expected struct AvailableModel"},
      {"[]", "invalid length 0, expected struct AvailableModels with 2 elements"},
      {R"([[],null,1])", "trailing characters"},
      {R"({"models":[],"default":5})", "invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of<AvailableModels>(c.json), c.message) << c.json;
}

TEST(MediaTextRead, ReadsAndNamesTheFirstMissingKey) {
  EXPECT_EQ(value_of<MediaText>(R"({"text":"a cat","model":"v","how":"seen"})"),
            (MediaText{"a cat", "v", "seen"}));
  EXPECT_EQ(value_of<MediaText>(R"(["words","m","Seen"])"), (MediaText{"words", "m", "Seen"}));
  // The match on `how` is case-sensitive: "Seen" is no known word, so the block starts with
  // "Read".
  EXPECT_EQ(media_block(value_of<MediaText>(R"(["w","m","Seen"])"), "f.png"),
            "[Read from f.png by m]\nw");
  EXPECT_EQ(error_of<MediaText>(R"({"text":"t","model":"m"})"), "missing field `how`");
  // `how` is missing too, but `model` comes before it in the field order and is the one reported.
  EXPECT_EQ(error_of<MediaText>(R"({"text":"t"})"), "missing field `model`");
  // A repeated key is a fault; the second value does not replace the first.
  EXPECT_EQ(error_of<MediaText>(R"({"text":"t","text":"u","model":"m","how":"h"})"),
            "duplicate field `text`");
  EXPECT_EQ(error_of<MediaText>(R"(["t","m"])"),
            "invalid length 2, expected struct MediaText with 3 elements");
}

}  // namespace
}  // namespace zorvi::records
