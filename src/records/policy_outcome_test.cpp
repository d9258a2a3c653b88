// Reading proposal outcomes, widening lines and decisions.
#include "records/policy_outcome.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "records/read_test_util.h"

namespace zorvi::records {
namespace {

using testing::display_of;
using testing::error_of;
using testing::value_of;

using Applied = ProposalOutcome::Applied;
using Awaiting = ProposalOutcome::AwaitingApproval;

// The status word picks the variant wherever it stands in an object, and the array form is read as
// well.
TEST(ProposalOutcomeRead, Variants) {
  struct Case {
    const char* json;
    ProposalOutcome want;
  };
  // `version` may precede `status`, so members are held until the word is known. Unknown keys such
  // as `x`, `z` and `version2` are skipped, and -2147483648 is the lowest value of a 32-bit
  // integer. In the array form the status word comes first and the members follow in field order:
  // `["awaiting_approval","p3",[]]` has the id "p3" and no widenings.
  const Case cases[] = {
      {R"({"status":"applied","version":7})", {Applied{7}}},
      {R"({"version":7,"status":"applied"})", {Applied{7}}},
      {R"({"x":{"y":[1,{}]},"version":-2147483648,"z":null,"status":"applied","version2":"v"})",
       {Applied{INT32_MIN}}},
      {R"({"status":"awaiting_approval","proposal_id":"p1","widenings":[]})", {Awaiting{"p1", {}}}},
      {R"({"widenings":[{"allows":"write /srv","example":"write /srv/a","note":1},)"
       R"(["net x:443","GET https://x/"]],"status":"awaiting_approval","proposal_id":"p2"})",
       {Awaiting{"p2", {{"write /srv", "write /srv/a"}, {"net x:443", "GET https://x/"}}}}},
      {R"(["applied",3])", {Applied{3}}},
      {R"(["awaiting_approval","p3",[]])", {Awaiting{"p3", {}}}},
      {" \n{\"status\":\"applied\",\"version\":1} \n", {Applied{1}}},
  };
  for (const auto& c : cases) EXPECT_EQ(value_of<ProposalOutcome>(c.json), c.want) << c.json;
}

// These faults come up after the variant was chosen, while its members are read.
TEST(ProposalOutcomeRead, Faults) {
  struct Case {
    const char* json;
    const char* display;  // the whole display text: faults in buffered members carry no place
  };
  // In the array form the status word is not counted: `["applied"]` has length 0 and
  // `["applied",1,2]` length 2. Buffered arrays report surplus elements by length, so three texts
  // for a widening give "invalid length 3". 2147483648 is one above the largest 32-bit value, and
  // `1.0` is refused for its type although it is whole. With several keys missing, the first in
  // field order is named, as `proposal_id` before `widenings`.
  const Case cases[] = {
      {R"({"status":"awaiting_approval","proposal_id":"p"})", "missing field `widenings`"},
      {R"({"status":"awaiting_approval"})", "missing field `proposal_id`"},
      {R"({"status":"applied"})", "missing field `version`"},
      {R"({"status":"applied","version":1,"version":2})", "duplicate field `version`"},
      {R"({"status":"applied","version":2147483648})",
       "invalid value: integer `2147483648`, expected i32"},
      {R"({"status":"applied","version":1.0})", "invalid type: floating point `1.0`, expected i32"},
      {R"({"status":"applied","version":null})", "invalid type: null, expected i32"},
      {R"({"status":"awaiting_approval","proposal_id":null,"widenings":[]})",
       "invalid type: null, expected a string"},
      {R"({"status":"awaiting_approval","proposal_id":"p","widenings":{}})",
       "invalid type: map, expected a sequence"},
      {R"({"status":"awaiting_approval","proposal_id":"p","widenings":[{"allows":"a"}]})",
       "missing field `example`"},
      {R"({"status":"awaiting_approval","proposal_id":"p","widenings":[{}]})",
       "missing field `allows`"},
      {R"({"status":"awaiting_approval","proposal_id":"p","widenings":[{"allows":"a","allows":"b","example":"c"}]})",
       "duplicate field `allows`"},
      {R"({"status":"awaiting_approval","proposal_id":"p","widenings":[["a"]]})",
       "invalid length 1, expected struct WideningLine with 2 elements"},
      {R"({"status":"awaiting_approval","proposal_id":"p","widenings":[["a","b","c"]]})",
       "invalid length 3, expected 2 elements in sequence"},
      {R"({"status":"awaiting_approval","proposal_id":"p","widenings":[5]})",
       "invalid type: integer `5`, expected struct WideningLine"},
      {R"(["applied"])",
       "invalid length 0, expected struct variant ProposalOutcome::Applied with 1 element"},
      {R"(["applied",1,2])", "invalid length 2, expected 1 element in sequence"},
      {R"(["awaiting_approval","p"])",
       "invalid length 1, expected struct variant ProposalOutcome::AwaitingApproval with 2 "
       "elements"},
  };
  // display_of is used here and not error_of, because a place would show only in the display text.
  for (const auto& c : cases) EXPECT_EQ(display_of<ProposalOutcome>(c.json), c.display) << c.json;
}

TEST(ProposalOutcomeRead, StatusFaults) {
  struct Case {
    const char* json;
    const char* message;
  };
  // Status words match exactly, so `Applied` is unknown. `[]` has no status at all, while `[1]`
  // has one of the wrong type, and a repeated status is a fault even when both words agree. The
  // last row shows that the value of an unknown key still has to be valid JSON: `x` would be
  // skipped, but `[}` is not an array.
  const Case cases[] = {
      {R"({"status":"Applied","version":1})",
       "unknown variant `Applied`, expected `applied` or `awaiting_approval`"},
      {R"({"status":"pending"})",
       "unknown variant `pending`, expected `applied` or `awaiting_approval`"},
      {R"({"status":5})", "invalid type: integer `5`, expected variant identifier"},
      {R"({"status":null})", "invalid type: null, expected variant identifier"},
      {R"({"version":7})", "missing field `status`"},
      {R"({})", "missing field `status`"},
      {R"({"status":"applied","status":"applied","version":1})", "duplicate field `status`"},
      {"[]", "missing field `status`"},
      {R"([1])", "invalid type: integer `1`, expected variant identifier"},
      {"null", "invalid type: null, expected internally tagged enum ProposalOutcome"},
      {R"("applied")",
       "invalid type: string \"applied\", expected internally tagged enum ProposalOutcome"},
      {R"({"status":"applied","version":1} 1)", "trailing characters"},
      {R"({"status":"applied","version":1,"x":[}])", "expected value"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of<ProposalOutcome>(c.json), c.message) << c.json;
}

// In an object, an absent version and a null one read the same.
TEST(DecidedProposalRead, VersionOptional) {
  EXPECT_EQ(value_of<DecidedProposal>(R"({"approved":true,"version":8})"),
            (DecidedProposal{true, 8}));
  EXPECT_EQ(value_of<DecidedProposal>(R"({"approved":false})"),
            (DecidedProposal{false, std::nullopt}));
  EXPECT_EQ(value_of<DecidedProposal>(R"({"approved":true,"version":null})"),
            (DecidedProposal{true, std::nullopt}));
  EXPECT_EQ(value_of<DecidedProposal>(R"([true,null])"), (DecidedProposal{true, std::nullopt}));
  // The array form needs its second place filled, with null if there is no version; leaving it out
  // is a wrong length.
  EXPECT_EQ(error_of<DecidedProposal>(R"([true])"),
            "invalid length 1, expected struct DecidedProposal with 2 elements");
  // `approved` must be given; its initial false does not stand in for a missing key.
  EXPECT_EQ(error_of<DecidedProposal>(R"({"version":1})"), "missing field `approved`");
}

}  // namespace
}  // namespace zorvi::records
