// Reading the agent bar and writing plan steps.
#include "records/bar.h"

#include <gtest/gtest.h>

#include <string>

#include "records/read_test_util.h"

namespace zorvi::records {
namespace {

using testing::error_of;
using testing::value_of;

// The object is left open so that more members can follow; `bar_with_agent` closes it. The values
// must match `base_agent`, and the status tests search for the exact text `"status":"running"`.
constexpr const char* kAgent =
    R"({"id":"a1","title":"Fix the build","status":"running","group":0,"ended":false,)"
    R"("steps_done":1,"steps_total":2)";

// A bar with one agent whose object is `kAgent` followed by `more` members.
std::string bar_with_agent(const std::string& more = "") {
  // The comma is added only when members follow, because a comma before the closing brace would
  // itself be a fault.
  return std::string(R"({"revision":3,"agents":[)") + kAgent + (more.empty() ? "" : "," + more) +
         "}]}";
}

// `group` 0 and `ended` false are in the text as well, but they equal the defaults and need no
// assignment here.
BarAgent base_agent() {
  BarAgent a;
  a.id = "a1";
  a.title = "Fix the build";
  a.status = AgentStatus::Running;
  a.steps_done = 1;
  a.steps_total = 2;
  return a;
}

TEST(BarRead, WholeBarTextAndBytesAlike) {
  // Objects and arrays are mixed at every level: the second group, the second step and the second
  // agent are arrays. That agent lists all twelve members by position, with null for the optional
  // ones and `[]` for its plan.
  const std::string json =
      R"({"revision":-4,"groups":[{"group":0,"title":"Now"},[1,"Later"]],"agents":[)"
      R"({"id":"a1","title":"T","work":"do it","status":"held","group":1,"terminal":"term-1",)"
      R"("ended":true,"sent_to":"a2","eta_at":-100,"steps":[{"key":"1.1","label":"L",)"
      R"("status":"active"},["1.2","M",{"done":null}]],"steps_done":5,"steps_total":2},)"
      R"(["a2","U",null,{"paused":null},-1,null,false)"
      R"(,null,null,[],0,0]]})";
  Bar want;
  want.revision = -4;
  want.groups = {{0, "Now"}, {1, "Later"}};
  BarAgent first;
  first.id = "a1";
  first.title = "T";
  first.work = "do it";
  first.status = AgentStatus::Held;
  first.group = 1;
  first.terminal = "term-1";
  first.ended = true;
  first.sent_to = "a2";
  first.eta_at = -100;
  first.steps = {{"1.1", "L", StepStatus::Active}, {"1.2", "M", StepStatus::Done}};
  // Five steps done of two, with two steps in the plan: the counts are kept as sent and not
  // checked against each other or against `steps`.
  first.steps_done = 5;
  first.steps_total = 2;
  BarAgent second;
  second.id = "a2";
  second.title = "U";
  second.status = AgentStatus::Paused;
  second.group = -1;
  want.agents = {first, second};
  EXPECT_EQ(Bar::from_json(json).value(), want);
  EXPECT_EQ(Bar::from_json_str(json).value(), want);
}

TEST(BarRead, AbsentAndNullMembers) {
  Bar empty{7, {}, {}};
  EXPECT_EQ(value_of<Bar>(R"({"revision":7,"agents":[]})"), empty);
  EXPECT_EQ(value_of<Bar>(R"([7,[],[]])"), empty);
  // `groups` may be left out, as above, but null is not read as an empty list.
  EXPECT_EQ(error_of<Bar>(R"({"revision":7,"groups":null,"agents":[]})"),
            "invalid type: null, expected a sequence");
  EXPECT_EQ(error_of<Bar>(R"({"agents":[]})"), "missing field `revision`");
  EXPECT_EQ(error_of<Bar>(R"({"revision":1})"), "missing field `agents`");
  // `groups` is defaulted, so an array that ends after `revision` reports `agents`' position.
  EXPECT_EQ(error_of<Bar>(R"([1])"), "invalid length 2, expected struct Bar with 3 elements");
  // Here two elements really are present, so the same length 2 comes about without `groups` being
  // passed over.
  EXPECT_EQ(error_of<Bar>(R"([1,[]])"), "invalid length 2, expected struct Bar with 3 elements");

  // Missing and null optional members read alike; a missing plan is empty.
  const Bar plain{3, {}, {base_agent()}};
  EXPECT_EQ(value_of<Bar>(bar_with_agent()), plain);
  EXPECT_EQ(
      value_of<Bar>(bar_with_agent(R"("work":null,"terminal":null,"sent_to":null,"eta_at":null)")),
      plain);
  // Unknown members are skipped whole, nested values included. `x` comes twice without a fault,
  // since only members the record knows are checked for duplicates.
  EXPECT_EQ(value_of<Bar>(bar_with_agent(R"("unknown":{"a":[1,2,{"b":null}]},"x":1,"x":2)")),
            plain);
}

TEST(BarRead, AgentFaults) {
  struct Case {
    std::string json;
    std::string message;
  };
  // The second row lacks both `title` and `ended`; the message names `title`, which is declared
  // first. In the array rows, eight elements stop right before `eta_at` and report 8, two stop
  // before the defaulted `work` and report 3, and a thirteenth is trailing. `1.0` is refused for
  // `revision` although its value is whole.
  const Case cases[] = {
      {bar_with_agent(R"("steps":null)"), "invalid type: null, expected a sequence"},
      {R"({"revision":1,"agents":[{"id":"a","status":"done","group":0,"steps_done":0,"steps_total":0}]})",
       "missing field `title`"},
      {bar_with_agent(R"("title":"again")"), "duplicate field `title`"},
      {bar_with_agent(R"("eta_at":1.5)"), "invalid type: floating point `1.5`, expected i64"},
      {bar_with_agent(R"("eta_at":"soon")"), "invalid type: string \"soon\", expected i64"},
      {bar_with_agent(R"("steps":[{"key":"1","status":"done"}])"), "missing field `label`"},
      {bar_with_agent(R"("steps":[{"key":"1","label":"l","status":7}])"), "expected value"},
      {bar_with_agent(R"("work":5)"), "invalid type: integer `5`, expected a string"},
      {R"({"revision":1,"agents":[{"id":null}]})", "invalid type: null, expected a string"},
      {R"({"revision":1,"agents":[["a","t",null,"idle",0,null,false,null]]})",
       "invalid length 8, expected struct BarAgent with 12 elements"},
      {R"({"revision":1,"agents":[["a","t"]]})",
       "invalid length 3, expected struct BarAgent with 12 elements"},
      {R"({"revision":1,"agents":[["a","t",null,"idle",0,null,false,null,null,[],0,0,1]]})",
       "trailing characters"},
      {R"({"revision":1.0,"agents":[]})", "invalid type: floating point `1.0`, expected i64"},
      {R"({"revision":1,"agents":[]} x)", "trailing characters"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of<Bar>(c.json), c.message) << c.json;
}

TEST(BarRead, AgentArrayForm) {
  BarAgent want;
  want.id = "a";
  want.title = "t";
  want.status = AgentStatus::Idle;
  want.steps_done = 2;
  want.steps_total = 3;
  // The bar itself is an array here too: revision, groups, agents. The agent's last two values
  // land in `steps_done` and `steps_total`, which shows that the ten positions before them are
  // counted rightly.
  EXPECT_EQ(value_of<Bar>(R"([1,[],[["a","t",null,"idle",0,null,false,null,null,[],2,3]]])"),
            (Bar{1, {}, {want}}));
  // An early end passes over the defaulted `work`, `sent_to` and `steps` and names the position
  // of the next member that has no default; `terminal` and `eta_at` are optional only.
  struct Case {
    const char* agent;
    const char* message;
  };
  // Five elements stop at `terminal`, which has no default, so 5 is reported. Seven stop at
  // `sent_to`, which is passed over, giving 8 for `eta_at`. Nine stop at `steps`, also passed
  // over, giving 10 for `steps_done`.
  const Case cases[] = {
      {R"(["a","t"])", "invalid length 3, expected struct BarAgent with 12 elements"},
      {R"(["a","t",null,"idle",0])", "invalid length 5, expected struct BarAgent with 12 elements"},
      {R"(["a","t",null,"idle",0,null,false])",
       "invalid length 8, expected struct BarAgent with 12 elements"},
      {R"(["a","t",null,"idle",0,null,false,null,null])",
       "invalid length 10, expected struct BarAgent with 12 elements"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of<Bar>(std::string(R"({"revision":1,"agents":[)") + c.agent + "]}"), c.message)
        << c.agent;
  }
}

TEST(BarRead, Numbers) {
  // The numbers are passed as text so that a case can spell values that do not fit the member,
  // such as 4294967296, or forms such as `1.0`.
  auto agent = [](const std::string& group, const std::string& done, const std::string& total) {
    return R"({"revision":1,"agents":[{"id":"a","title":"t","status":"idle","group":)" + group +
           R"(,"ended":false,"steps_done":)" + done + R"(,"steps_total":)" + total + "}]}";
  };
  EXPECT_EQ(value_of<Bar>(agent("2147483647", "0", "0")).agents[0].group, 2147483647);
  // Written as a subtraction because 2147483648 does not fit a 32-bit `int`, so the negated
  // literal would have a wider type.
  EXPECT_EQ(value_of<Bar>(agent("-2147483648", "0", "0")).agents[0].group, -2147483647 - 1);
  EXPECT_EQ(value_of<Bar>(agent("-1", "0", "0")).agents[0].group, -1);
  // One past the largest value is a bad value, while `1.0` below is a bad type: the spelling
  // decides, not whether the number is whole.
  EXPECT_EQ(error_of<Bar>(agent("2147483648", "0", "0")),
            "invalid value: integer `2147483648`, expected i32");
  EXPECT_EQ(error_of<Bar>(agent("1.0", "0", "0")),
            "invalid type: floating point `1.0`, expected i32");
  EXPECT_EQ(error_of<Bar>(agent("0", "-1", "0")), "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(error_of<Bar>(agent("0", "4294967296", "0")),
            "invalid value: integer `4294967296`, expected u32");
  // 4294967295 is the largest count that fits, one below the value refused above.
  const BarAgent over = value_of<Bar>(agent("0", "9", "4294967295")).agents[0];
  EXPECT_EQ(over.steps_done, 9u);
  EXPECT_EQ(over.steps_total, 4294967295u);
  EXPECT_EQ(value_of<Bar>(bar_with_agent(R"("eta_at":-9223372036854775808)")).agents[0].eta_at,
            INT64_MIN);
  // Zero is a time that is present. An unset `eta_at` would not equal 0, so this tells the two
  // apart.
  EXPECT_EQ(value_of<Bar>(bar_with_agent(R"("eta_at":0)")).agents[0].eta_at, 0);
  // An exponent makes the number a floating one even though 2e9 is whole and would fit. Only the
  // expected type is checked, not how the message spells the number.
  EXPECT_NE(error_of<Bar>(bar_with_agent(R"("eta_at":2e9)")).find("expected i64"),
            std::string::npos);
}

TEST(StatusRead, StringOrObjectOfOneNullMember) {
  struct Case {
    const char* status;
    AgentStatus want;
  };
  // A word that is not listed is no fault in either form: it reads as `Unknown` and the bar
  // stands. Case counts, so "Running" is not `running`.
  const Case cases[] = {
      {R"("running")", AgentStatus::Running},
      {R"({"running":null})", AgentStatus::Running},
      {R"( { "held" : null } )", AgentStatus::Held},
      {R"("Running")", AgentStatus::Unknown},
      {R"("archived")", AgentStatus::Unknown},
      {R"({"archived":null})", AgentStatus::Unknown},
      {R"("")", AgentStatus::Unknown},
      {R"("done")", AgentStatus::Done},
  };
  for (const auto& c : cases) {
    std::string json = bar_with_agent();
    // 18 is the length of `"status":"running"`: eight characters for the quoted name, one colon
    // and nine for the quoted word. If `kAgent` no longer held that text, `find` would give `npos`
    // and `replace` would throw.
    json.replace(json.find(R"("status":"running")"), 18, std::string("\"status\":") + c.status);
    EXPECT_EQ(value_of<Bar>(json).agents[0].status, c.want) << c.status;
  }
  struct Fault {
    const char* status;
    const char* message;
  };
  // Unlike an unlisted word, a wrong shape refuses the whole bar. An object must have exactly one
  // member, so none and two both fail; with one member, its value must be null, and any other
  // value is reported as a type fault.
  const Fault faults[] = {
      {"1", "expected value"},
      {"null", "expected value"},
      {"true", "expected value"},
      {"[]", "expected value"},
      {R"(["running"])", "expected value"},
      {"{}", "expected value"},
      {R"({"running":null,"done":null})", "expected value"},
      {R"({"running":1})", "invalid type: integer `1`, expected unit"},
      {R"({"running":"x"})", "invalid type: string \"x\", expected unit"},
  };
  for (const auto& f : faults) {
    std::string json = bar_with_agent();
    json.replace(json.find(R"("status":"running")"), 18, std::string("\"status\":") + f.status);
    EXPECT_EQ(error_of<Bar>(json), f.message) << f.status;
  }
}

TEST(StatusRead, StepStatusWords) {
  struct Case {
    const char* status;
    StepStatus want;
  };
  const Case cases[] = {
      {R"("pending")", StepStatus::Pending}, {R"("active")", StepStatus::Active},
      {R"("done")", StepStatus::Done},       {R"({"done":null})", StepStatus::Done},
      {R"("failed")", StepStatus::Failed},   {R"("Done")", StepStatus::Unknown},
      {R"("later")", StepStatus::Unknown},   {R"("")", StepStatus::Unknown},
      {R"("skipped")", StepStatus::Unknown},
  };
  for (const auto& c : cases) {
    auto bar = value_of<Bar>(bar_with_agent(
        std::string(R"("steps":[{"key":"k","label":"l","status":)") + c.status + "}]"));
    // These stop the test at once, because the lines below index the first agent and its first
    // step.
    ASSERT_EQ(bar.agents.size(), 1u);
    ASSERT_EQ(bar.agents[0].steps.size(), 1u);
    EXPECT_EQ(bar.agents[0].steps[0].status, c.want) << c.status;
  }
  // Steps follow the same rule as agents: the value beside the word must be null.
  EXPECT_EQ(
      error_of<Bar>(bar_with_agent(R"("steps":[{"key":"k","label":"l","status":{"done":1}}])")),
      "invalid type: integer `1`, expected unit");
}

TEST(AgentGroupRead, RulesOfEveryRecord) {
  struct Case {
    const char* groups;
    std::string message;  // empty: reads as group 1 titled A
  };
  // An unknown member is skipped but still has to be valid JSON, so `[tru]` and `[1,]` fail inside
  // `x`. Names are matched by case: `Group` is passed over as unknown, which leaves `group`
  // missing. `[[1]]` reports length 1, since `title` has no default to pass over.
  const Case cases[] = {
      {R"([{"group":1,"title":"A","x":[{"y":2}]}])", ""},
      {R"([[1,"A"]])", ""},
      {R"([{"x":1,"title":"A","x":2,"group":1}])", ""},
      {R"([{"group":1,"title":"A","x":[tru]}])", "expected ident"},
      {R"([{"group":1,"title":"A","x":[1,]}])", "expected value"},
      {R"([[1,"A"],])", "trailing comma"},
      {R"([{"Group":1,"title":"A"}])", "missing field `group`"},
      {R"([{"group":1,"group":1,"title":"A"}])", "duplicate field `group`"},
      {R"([[1]])", "invalid length 1, expected struct AgentGroup with 2 elements"},
      {R"([[1,"A",2]])", "trailing characters"},
      {R"([{"group":1,"title":null}])", "invalid type: null, expected a string"},
      {R"([null])", "invalid type: null, expected struct AgentGroup"},
  };
  for (const auto& c : cases) {
    const std::string json = std::string(R"({"revision":1,"agents":[],"groups":)") + c.groups + "}";
    if (c.message.empty()) {
      EXPECT_EQ(value_of<Bar>(json).groups, (std::vector<AgentGroup>{{1, "A"}})) << c.groups;
    } else {
      EXPECT_EQ(error_of<Bar>(json), c.message) << c.groups;
    }
  }
}

// An unknown member is skipped only as deep as a read one may go: the bar stands within the
// limit and is refused beyond it, however deep the member goes on.
TEST(BarRead, SkippedValuesNestNoDeeperThanTheLimit) {
  // Three levels give `[[[]]]`.
  const auto nested = [](std::size_t levels) {
    return std::string(levels, '[') + std::string(levels, ']');
  };
  // The bar's own object counts as a level, so 126 arrays inside it make 127, the deepest that is
  // accepted. With 127 arrays, the first case below, the depth is 128 and the bar is refused.
  EXPECT_EQ(value_of<Bar>(R"({"skip":)" + nested(126) + R"(,"revision":1,"agents":[]})").revision,
            1);
  for (std::size_t levels : {127, 200, 100000}) {
    EXPECT_EQ(error_of<Bar>(R"({"skip":)" + nested(levels) + R"(,"revision":1,"agents":[]})"),
              "recursion limit exceeded")
        << levels;
  }
}

TEST(PlanStepWrite, WordsAndTheUnknownRefusal) {
  // The quotes in the label come out escaped, and the members stand in the order key, label,
  // status without spaces.
  EXPECT_EQ(PlanStep({"3.2", "Run \"tests\"", StepStatus::Active}).to_json().value(),
            R"({"key":"3.2","label":"Run \"tests\"","status":"active"})");
  EXPECT_EQ(base::json::write_compact(StepStatus::Failed).value(), R"("failed")");
  EXPECT_EQ(
      base::json::write_compact(
          std::vector<PlanStep>{{"a", "b", StepStatus::Done}, {"c", "d", StepStatus::Pending}})
          .value(),
      R"([{"key":"a","label":"b","status":"done"},{"key":"c","label":"d","status":"pending"}])");
  // The first step could be written, but one `Unknown` status later in the list fails the whole
  // write, so no partial plan comes out.
  EXPECT_EQ(base::json::write_compact(std::vector<PlanStep>{{"a", "b", StepStatus::Done},
                                                            {"c", "d", StepStatus::Unknown}})
                .error()
                .to_string(),
            "the enum variant StepStatus::Unknown cannot be serialized");
  auto refused = PlanStep({"1", "x", StepStatus::Unknown}).to_json();
  ASSERT_FALSE(refused.has_value());
  // Faults in reading show a line and column here, but a refused write has no place in a text, so
  // the display is the bare message.
  EXPECT_EQ(testing::display(refused.error()),
            "the enum variant StepStatus::Unknown cannot be serialized");
}

}  // namespace
}  // namespace zorvi::records
