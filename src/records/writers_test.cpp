// The bodies the program writes: the budget setting, a workflow schedule and a new workflow,
// compared byte for byte.
#include <gtest/gtest.h>

#include <string>

#include "records/usage.h"
#include "records/workflow.h"

namespace zorvi::records {
namespace {

TEST(BudgetSettingBody, CompactInDeclarationOrder) {
  struct Case {
    BudgetSetting setting;
    const char* want;
  };
  // The amount is text and is written in quotes, so "12.50" keeps its last zero. In the last case
  // the quote, backslash and line feed are escaped, while the slash and the UTF-8 letter pass
  // through as they are.
  const Case cases[] = {
      {{"250", "USD", true}, R"({"monthly_budget":"250","currency":"USD","hard_cap":true})"},
      {{std::nullopt, "USD", false},
       R"({"monthly_budget":null,"currency":"USD","hard_cap":false})"},
      {{"12.50", "EUR", false}, R"({"monthly_budget":"12.50","currency":"EUR","hard_cap":false})"},
      {{"1\"0\\", "e\xc3\xa9/\n", true},
       "{\"monthly_budget\":\"1\\\"0\\\\\",\"currency\":\"e\xc3\xa9/\\n\",\"hard_cap\":true}"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.setting.to_json(), c.want);
}

// With both flags set the amount "250" is dropped and null written in its place; the currency and
// the hard cap are kept.
TEST(BudgetSettingBody, UnlimitedSendsNullNotTheAmount) {
  EXPECT_EQ(BudgetSetting::from_arguments("250", "USD", true, true).to_json(),
            R"({"monthly_budget":null,"currency":"USD","hard_cap":true})");
}

TEST(WorkflowScheduleBody, EscapesAndNothingAround) {
  struct Case {
    WorkflowSchedule schedule;
    std::string want;
  };
  const Case cases[] = {
      {{"0 9 * * 1-5", "UTC"}, R"({"rule":"0 9 * * 1-5","zone":"UTC"})"},
      {{"0 * * * *", "Europe/Paris"}, R"({"rule":"0 * * * *","zone":"Europe/Paris"})"},
      {{"a\"b\nc", "t\tz"}, R"({"rule":"a\"b\nc","zone":"t\tz"})"},
      {{"\\ \b \f \r", "caf\xc3\xa9/x"},
       "{\"rule\":\"\\\\ \\b \\f \\r\",\"zone\":\"caf\xc3\xa9/x\"}"},
      {{std::string("\x01\x1f\x00\x7f", 4), ""},
       "{\"rule\":\"\\u0001\\u001f\\u0000\x7f\",\"zone\":\"\"}"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.schedule.to_json(), c.want);
}

// The buffer is neither cleared nor closed: the bracket already in it stays in front, and nothing
// follows the schedule's last brace.
TEST(WorkflowScheduleBody, AppendsToTheBuffer) {
  std::string out = "[";
  WorkflowSchedule{"r", "z"}.to_json(out);
  EXPECT_EQ(out, R"([{"rule":"r","zone":"z"})");
}

// An absent model, schedule or agent still has its key, with null as the value.
TEST(NewWorkflowBody, EveryKeyWrittenNullsIncluded) {
  NewWorkflow none{"Nightly",
                   {{"run the tests", "default", std::nullopt, "manual"}},
                   std::nullopt,
                   std::nullopt};
  EXPECT_EQ(none.to_json(),
            R"({"title":"Nightly","steps":[{"instruction":"run the tests","workspace":"default",)"
            R"("model":null,"mode":"manual"}],"schedule":null,"from_agent":null})");

  NewWorkflow full{"Daily \"report\"",
                   {{"one", "ws", "big-model", "auto"}, {"two", "default", std::nullopt, "plan"}},
                   WorkflowSchedule{"0 9 * * 1-5", "UTC"},
                   "agent-7"};
  EXPECT_EQ(full.to_json(),
            R"({"title":"Daily \"report\"","steps":[{"instruction":"one","workspace":"ws",)"
            R"("model":"big-model","mode":"auto"},{"instruction":"two","workspace":"default",)"
            R"("model":null,"mode":"plan"}],"schedule":{"rule":"0 9 * * 1-5","zone":"UTC"},)"
            R"("from_agent":"agent-7"})");

  // Empty is not the same as absent: an empty `from_agent` is written as an empty string, not as
  // null, and no steps give an empty array.
  EXPECT_EQ((NewWorkflow{"", {}, std::nullopt, ""}).to_json(),
            R"({"title":"","steps":[],"schedule":null,"from_agent":""})");
}

// A step built in code with only an instruction has the same values that the reader fills in for a
// step naming nothing else.
TEST(NewWorkflowBody, StepDefaultsAreTheWrittenDefaults) {
  WorkflowStep step;
  step.instruction = "x";
  EXPECT_EQ(step.workspace, "default");
  EXPECT_EQ(step.mode, "manual");
  EXPECT_EQ(step.model, std::nullopt);
}

}  // namespace
}  // namespace zorvi::records
