// Reading workflows, schedules and schedule checks.
#include "records/workflow.h"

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

// The workflow that several texts below must read as. Only `id` and `title` are set, so a
// comparison with it also shows that keys left out or null leave the rest at their initial values:
// no steps, no schedule, no next run, not paused, zero failures.
WorkflowView minimal() {
  WorkflowView w;
  w.id = "w1";
  w.title = "Nightly";
  return w;
}

// A record is accepted as an object, with keys in free order, or as an array, with values in the
// order of the struct's members. Both forms must give equal structs.
TEST(WorkflowViewRead, MinimalAndFull) {
  EXPECT_EQ(value_of<WorkflowView>(R"({"id":"w1","title":"Nightly","steps":[],"paused":false})"),
            minimal());
  // A null `next_at`, `schedule` or `from_agent` reads as if the key were absent, and the unknown
  // key `other` is skipped with its nested value.
  EXPECT_EQ(value_of<WorkflowView>(
                R"({"id":"w1","title":"Nightly","steps":[],"paused":false,"next_at":null,)"
                R"("schedule":null,"from_agent":null,"other":{"x":[1]}})"),
            minimal());
  // Seven values for eight members: only the last, `failures`, may be left off here, and it stays
  // 0. The nulls hold the places of `from_agent`, `schedule` and `next_at`.
  EXPECT_EQ(value_of<WorkflowView>(R"(["w1","Nightly",null,[],null,null,false])"), minimal());

  WorkflowView full;
  full.id = "w2";
  full.title = "Daily";
  full.from_agent = "a1";
  // The second and third steps are written as arrays below. `["x"]` gives the instruction alone,
  // and the places left off take workspace "default", no model and mode "manual".
  full.steps = {{"run the tests", "default", std::nullopt, "manual"},
                {"ship", "ws", "big", "auto"},
                {"x", "default", std::nullopt, "manual"}};
  full.schedule = WorkflowSchedule{"0 9 * * 1-5", "UTC"};
  // Zero is a real time here and must stay distinct from a missing `next_at`.
  full.next_at = 0;
  full.paused = true;
  // The largest 32-bit value; one more, 4294967296, is refused in the next test.
  full.failures = 4294967295u;
  // The keys stand in the reverse of declaration order, and `zone` comes before `rule`, so the
  // reader cannot depend on their order.
  EXPECT_EQ(value_of<WorkflowView>(
                R"({"failures":4294967295,"paused":true,"next_at":0,)"
                R"("schedule":{"zone":"UTC","rule":"0 9 * * 1-5"},"from_agent":"a1","steps":[)"
                R"({"instruction":"run the tests"},["ship","ws","big","auto"],["x"]],)"
                R"("title":"Daily","id":"w2"})"),
            full);
  EXPECT_EQ(value_of<WorkflowView>(
                R"(["w2","Daily","a1",[{"instruction":"run the tests"},["ship","ws","big","auto"],)"
                R"(["x"]],["0 9 * * 1-5","UTC"],0,true,4294967295])"),
            full);
}

// Messages are compared whole. When several required fields are missing, the first in declaration
// order is named: a text without `id` and `paused` reports `id`, and an empty schedule reports
// `rule`.
TEST(WorkflowViewRead, Faults) {
  struct Case {
    std::string json;
    const char* message;
  };
  // The required members without the braces round them, so that a case can add one more key and
  // close the object itself.
  const std::string base = R"("id":"w1","title":"T","steps":[],"paused":false)";
  // For a short array the length reported is the zero-based place of the first required value that
  // is missing, not the number of values given: `["w1","T"]` gives 3, because `from_agent` at
  // place 2 may be absent and `steps` at place 3 may not. A member that may be left out does not
  // thereby accept null: `failures`, `workspace` and `mode` refuse it.
  const Case cases[] = {
      {"{" + base + R"(,"failures":null})", "invalid type: null, expected u32"},
      {"{" + base + R"(,"failures":-1})", "invalid value: integer `-1`, expected u32"},
      {"{" + base + R"(,"failures":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {"{" + base + R"(,"next_at":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"{" + base + R"(,"next_at":1.5})", "invalid type: floating point `1.5`, expected i64"},
      {"{" + base + R"(,"title":"U"})", "duplicate field `title`"},
      {"{" + base + R"(,"schedule":null,"schedule":null})", "duplicate field `schedule`"},
      {"{" + base + R"(,"schedule":{"rule":"0 * * * *"}})", "missing field `zone`"},
      {"{" + base + R"(,"schedule":{"zone":"UTC"}})", "missing field `rule`"},
      {"{" + base + R"(,"schedule":{}})", "missing field `rule`"},
      {"{" + base + R"(,"schedule":["r"]})",
       "invalid length 1, expected struct WorkflowSchedule with 2 elements"},
      {"{" + base + R"(,"schedule":"0 * * * *"})",
       "invalid type: string \"0 * * * *\", expected struct WorkflowSchedule"},
      {"{" + base + R"(,"schedule":7})",
       "invalid type: integer `7`, expected struct WorkflowSchedule"},
      {"{" + base + R"(,"schedule":nul})", "expected ident"},
      {"{" + base + R"(,"schedule":nulls})", "expected `,` or `}`"},
      {"{" + base + R"(,"schedule":Null})", "expected value"},
      {R"({"id":"w1","title":"T","steps":[{"instruction":"i","workspace":null}],"paused":false})",
       "invalid type: null, expected a string"},
      {R"({"id":"w1","title":"T","steps":[{"instruction":"i","mode":null}],"paused":false})",
       "invalid type: null, expected a string"},
      {R"({"id":"w1","title":"T","steps":[{"workspace":"w"}],"paused":false})",
       "missing field `instruction`"},
      {R"({"id":"w1","title":"T","steps":null,"paused":false})",
       "invalid type: null, expected a sequence"},
      {R"({"id":"w1","title":"T","paused":false})", "missing field `steps`"},
      {R"({"title":"T","steps":[]})", "missing field `id`"},
      {R"({"id":"w1","title":"T","steps":[]})", "missing field `paused`"},
      {R"(["w1","T"])", "invalid length 3, expected struct WorkflowView with 8 elements"},
      {R"(["w1","T",null,[],null,null])",
       "invalid length 6, expected struct WorkflowView with 8 elements"},
      {R"(["w1","T",null,[],null,null,false,0,1])", "trailing characters"},
      {R"(["w1","T",null,[[]],null,null,false])",
       "invalid length 0, expected struct WorkflowStep with 4 elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of<WorkflowView>(c.json), c.message) << c.json;
}

TEST(WorkflowViewRead, ListFailsWhole) {
  EXPECT_EQ(list_of<WorkflowView>("[]"), std::vector<WorkflowView>{});
  // The two forms may be mixed within one list.
  EXPECT_EQ(list_of<WorkflowView>(R"([["w1","Nightly",null,[],null,null,false],)"
                                  R"({"id":"w1","title":"Nightly","steps":[],"paused":false}])"),
            (std::vector<WorkflowView>{minimal(), minimal()}));
  // The first element is good, yet the result is an error and not a list of one. The message gives
  // the element's own fault.
  EXPECT_EQ(list_error<WorkflowView>(R"([{"id":"w1","title":"Nightly","steps":[],"paused":false},)"
                                     R"({"id":"w2"}])"),
            "missing field `title`");
  // A single object is not taken as a list with one element.
  EXPECT_EQ(list_error<WorkflowView>(R"({"id":"w1"})"), "invalid type: map, expected a sequence");
}

TEST(RepeatCheckRead, EveryRunTimeKept) {
  EXPECT_EQ(value_of<RepeatCheck>(R"({"rule":"0 9 * * 1-5","zone":"UTC","next":[]})"),
            (RepeatCheck{"0 9 * * 1-5", "UTC", {}}));
  std::string many = R"({"rule":"r","zone":"z","next":[)";
  std::vector<std::int64_t> want;
  // 500 times one minute apart, from 1700000000 to 1700029940, to show that a long list is neither
  // cut nor reordered.
  for (int i = 0; i < 500; ++i) {
    // The comma goes before each time but the first, since JSON allows none after the last.
    many += (i ? "," : "") + std::to_string(1700000000 + i * 60);
    want.push_back(1700000000 + i * 60);
  }
  EXPECT_EQ(value_of<RepeatCheck>(many + "]}").next, want);
  // Times are not checked for sense: negative, zero and the largest 64-bit value are kept as they
  // are.
  EXPECT_EQ(value_of<RepeatCheck>(R"(["r","z",[-1,0,9223372036854775807]])"),
            (RepeatCheck{"r", "z", {-1, 0, INT64_MAX}}));
  // An empty `next` is accepted above, but a missing or null one is a fault, so no answer without
  // the list passes for one with no runs.
  EXPECT_EQ(error_of<RepeatCheck>(R"({"rule":"r","zone":"z"})"), "missing field `next`");
  EXPECT_EQ(error_of<RepeatCheck>(R"({"next":[]})"), "missing field `rule`");
  EXPECT_EQ(error_of<RepeatCheck>(R"({"rule":"r","zone":"z","next":[1.5]})"),
            "invalid type: floating point `1.5`, expected i64");
  EXPECT_EQ(error_of<RepeatCheck>(R"({"rule":"r","zone":"z","next":null})"),
            "invalid type: null, expected a sequence");
  EXPECT_EQ(error_of<RepeatCheck>(R"(["r","z"])"),
            "invalid length 2, expected struct RepeatCheck with 3 elements");
}

// Ties writer and reader together: what `to_json` escapes must come back as the same bytes. The
// second schedule holds a quote, a backslash, a line feed, a tab, a control byte and a two-byte
// UTF-8 letter.
TEST(WorkflowScheduleRoundTrip, WrittenBodyReadsBack) {
  for (const WorkflowSchedule& s : {WorkflowSchedule{"0 9 * * 1-5", "UTC"},
                                    WorkflowSchedule{"a\"b\\c\n\t\x01", "caf\xc3\xa9/Z"}}) {
    // The written schedule goes in unchanged as the value of `schedule`, so it must be a complete
    // JSON object by itself.
    const std::string view =
        R"({"id":"w","title":"t","steps":[],"paused":false,"schedule":)" + s.to_json() + "}";
    EXPECT_EQ(value_of<WorkflowView>(view).schedule, s);
  }
}

}  // namespace
}  // namespace zorvi::records
