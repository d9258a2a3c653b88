// Reading policy versions and waiting proposals, whose policy the sandbox's reader reads.
#include "records/policy_version.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "records/read_test_util.h"

namespace zorvi::records {
namespace {

using testing::error_of;
using testing::list_error;
using testing::list_of;
using testing::value_of;

// A full policy as JSON text, spliced into the bodies below, so it has to stay one complete
// object.
constexpr const char* kPolicy =
    R"({"files":{"read":[],"write":["{workspace}"]},"network":{"direct":[],"http":[]},)"
    R"("process":{"max_processes":64,"max_open_files":4096,"gpu":false}})";

// The expected policy comes from the policy's own reader on the same text, so the tests compare
// how a record passes its policy on, not how that reader understands it.
sandbox::Policy policy() { return base::json::parse_record<sandbox::Policy>(kPolicy).value(); }

TEST(PolicyVersionRead, OptionalTextsAbsentOrNull) {
  const PolicyVersion bare{7, policy(), std::nullopt, std::nullopt};
  EXPECT_EQ(value_of<PolicyVersion>(std::string(R"({"version":7,"policy":)") + kPolicy + "}"),
            bare);
  // Here `approved_by` is null, `applied_at` is absent, `x` is unknown and `version` comes last;
  // the result still equals `bare`.
  EXPECT_EQ(value_of<PolicyVersion>(std::string(R"({"approved_by":null,"x":[{}],"policy":)") +
                                    kPolicy + R"(,"version":7})"),
            bare);
  EXPECT_EQ(value_of<PolicyVersion>(std::string("[7,") + kPolicy + R"(,"2024-06-01","ops"])"),
            (PolicyVersion{7, policy(), "2024-06-01", "ops"}));
  // A negative version is accepted, and an empty policy object equals a default-built Policy.
  EXPECT_EQ(value_of<PolicyVersion>(R"({"version":-1,"policy":{}})").policy, sandbox::Policy{});
}

TEST(PolicyVersionRead, Faults) {
  struct Case {
    std::string json;
    std::string message;
  };
  // `[7,{}]` fails although both missing values are optional, since the array form needs all four
  // places. Strictness differs by level: the record skips unknown keys, but the policy's reader
  // refuses `sandbox` inside the policy. `{}` lacks two required keys and names `version`, the
  // first in field order.
  const Case cases[] = {
      {R"({"version":7})", "missing field `policy`"},
      {R"({"policy":{}})", "missing field `version`"},
      {R"({})", "missing field `version`"},
      {R"([7,{},"a"])", "invalid length 3, expected struct PolicyVersion with 4 elements"},
      {R"([7,{}])", "invalid length 2, expected struct PolicyVersion with 4 elements"},
      {R"({"version":2147483648,"policy":{}})",
       "invalid value: integer `2147483648`, expected i32"},
      {R"({"version":1.0,"policy":{}})", "invalid type: floating point `1.0`, expected i32"},
      // The policy's own reader names a null "unit value".
      {R"({"version":1,"policy":null})", "invalid type: unit value, expected struct Policy"},
      {R"({"version":1,"policy":{},"version":1})", "duplicate field `version`"},
      {R"({"version":1,"policy":{"files":{},"sandbox":true}})",
       "unknown field `sandbox`, expected one of `files`, `network`, `process`"},
      {R"({"version":1,"policy":{}} {})", "trailing characters"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of<PolicyVersion>(c.json), c.message) << c.json;
}

TEST(PolicyVersionRead, History) {
  EXPECT_EQ(list_of<PolicyVersion>("[]"), std::vector<PolicyVersion>{});
  // Object and array entries may be mixed in one list; the array entry has to give null for each
  // absent text.
  EXPECT_EQ(list_of<PolicyVersion>(R"([{"version":2,"policy":{}},[1,{},null,null]])"),
            (std::vector<PolicyVersion>{{2, {}, std::nullopt, std::nullopt},
                                        {1, {}, std::nullopt, std::nullopt}}));
  // The first entry is valid, yet the call gives an error and no shortened list.
  EXPECT_EQ(list_error<PolicyVersion>(R"([{"version":2,"policy":{}},{"version":1}])"),
            "missing field `policy`");
  EXPECT_EQ(list_error<PolicyVersion>(R"({"version":2,"policy":{}})"),
            "invalid type: map, expected a sequence");
}

TEST(PolicyProposalRead, ListAndWideningsInPlace) {
  EXPECT_EQ(list_of<PolicyProposal>("[]"), std::vector<PolicyProposal>{});
  // One widening is an object and the other an array; both are kept in order, and the unknown
  // `extra` is skipped.
  EXPECT_EQ(
      list_of<PolicyProposal>(
          R"([{"id":"p1","user_id":"u","base_version":3,"policy":{},"widenings":[)"
          R"({"allows":"write /srv","example":"write /srv/a"},["net","GET x"]],)"
          R"("proposed_at":"2024-06-01","extra":null}])"),
      (std::vector<PolicyProposal>{
          {"p1", "u", 3, {}, {{"write /srv", "write /srv/a"}, {"net", "GET x"}}, "2024-06-01"}}));
  struct Case {
    const char* json;
    const char* message;
  };
  // The first row lacks `user_id` as well, but `id` is first in field order. Three texts in a
  // widening fail where a closing bracket is expected, while a single text ends the array too
  // early and is reported by length.
  const Case cases[] = {
      {R"([{"base_version":3,"policy":{},"widenings":[],"proposed_at":"t"}])",
       "missing field `id`"},
      {R"([{"id":"p","user_id":"u","base_version":3,"policy":{},"widenings":[["a","b","c"]],)"
       R"("proposed_at":"t"}])",
       "trailing characters"},
      {R"([{"id":"p","user_id":"u","base_version":3,"policy":{},"widenings":[["a"]],)"
       R"("proposed_at":"t"}])",
       "invalid length 1, expected struct WideningLine with 2 elements"},
      {R"([["p","u",3,{},[]]])",
       "invalid length 5, expected struct PolicyProposal with 6 elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(list_error<PolicyProposal>(c.json), c.message) << c.json;
}

TEST(PolicyProposalRead, PlacesWithinTheWholeBody) {
  // In the listing, a widening given as three texts fails at its own place, unlike inside an
  // outcome, where the buffered members carry none.
  EXPECT_EQ(testing::display(PolicyProposal::list_from_json(
                                 R"([{"id":"p","user_id":"u","base_version":3,"policy":{},)"
                                 "\n"
                                 R"("widenings":[["a","b","c"]],"proposed_at":"t"}])")
                                 .error()),
            "trailing characters at line 2 column 23");
}

}  // namespace
}  // namespace zorvi::records
