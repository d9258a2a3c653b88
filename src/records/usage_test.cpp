// Reading usage and the budget setting.
#include "records/usage.h"

#include <gtest/gtest.h>

#include <string>

#include "records/read_test_util.h"

namespace zorvi::records {
namespace {

using testing::error_of;
using testing::value_of;

// Has no surrounding braces, so that a test can append further keys before closing the object. The
// two currencies differ so that swapped members would be noticed.
constexpr const char* kSevenKeys =
    R"("org_id":"o","period_start":"2024-06-01","period_end":"2024-06-30","accumulated":"12.40",)"
    R"("monthly_budget":"100","currency":"USD","budget_currency":"EUR")";

// The record that `kSevenKeys` must produce; the two have to be changed together. The six members
// not set here stay at their defaults, which is what the short answers are compared with.
UsageSummary seven() {
  UsageSummary u;
  u.org_id = "o";
  u.period_start = "2024-06-01";
  u.period_end = "2024-06-30";
  u.accumulated = "12.40";
  u.monthly_budget = "100";
  u.currency = "USD";
  u.budget_currency = "EUR";
  return u;
}

TEST(UsageSummaryRead, DefaultsInBothForms) {
  EXPECT_EQ(value_of<UsageSummary>(std::string("{") + kSevenKeys + "}"), seven());
  EXPECT_EQ(value_of<UsageSummary>(R"(["o","2024-06-01","2024-06-30","12.40","100","USD","EUR"])"),
            seven());
  // In an array, a missing budget needs an explicit null, because the currencies after it are
  // found by position.
  UsageSummary none = seven();
  none.monthly_budget.reset();
  EXPECT_EQ(value_of<UsageSummary>(R"(["o","2024-06-01","2024-06-30","12.40",null,"USD","EUR"])"),
            none);
}

// The negative count shows that the counters are signed, and the integers 3 and 7 must be read
// into floating-point members. One row of `by_node` is an object that omits `user_id` and `node`,
// the other an array, so both forms can occur in one list.
TEST(UsageSummaryRead, AllFields) {
  UsageSummary want = seven();
  want.requests = 5;
  want.tokens_in = -6;
  want.tokens_out = 7;
  want.energy_kwh = 3.0;
  want.electricity_usd = "0.42";
  want.by_node = {{std::nullopt, "m", std::nullopt, 1, 2, 3, 0.5, "0.1", "0.2"},
                  {"u", "n", "node-1", 4, 5, 6, 7.0, "0.3", "0.4"}};
  EXPECT_EQ(value_of<UsageSummary>(
                std::string("{") + kSevenKeys +
                R"(,"requests":5,"tokens_in":-6,"tokens_out":7,"energy_kwh":3,)"
                R"("electricity_usd":"0.42","by_node":[)"
                R"({"model_id":"m","requests":1,"tokens_in":2,"tokens_out":3,"energy_kwh":0.5,)"
                R"("electricity_usd":"0.1","cost_usd":"0.2"},)"
                R"(["u","n","node-1",4,5,6,7,"0.3","0.4"]]})"),
            want);
}

TEST(UsageSummaryRead, Faults) {
  struct Case {
    // An owning string, since most rows are put together at run time from the shared keys.
    std::string json;
    const char* message;
  };
  const std::string seven_keys = kSevenKeys;
  // Four values fail at index 4, `monthly_budget`: an object may omit that key, but an array may
  // not omit its place. Six values fail at index 6, `budget_currency`. 9223372036854775808 is one
  // above the i64 range, yet still an integer, hence a value error and not a type error. A row
  // with eight values lacks `cost_usd` at index 8. Amounts must be strings, so the number 12.4 is
  // refused.
  const Case cases[] = {
      {R"(["o","a","b","c"])", "invalid length 4, expected struct UsageSummary with 13 elements"},
      {R"(["o","a","b","c","d","e"])",
       "invalid length 6, expected struct UsageSummary with 13 elements"},
      {"{" + seven_keys + R"(,"requests":null})", "invalid type: null, expected i64"},
      {"{" + seven_keys + R"(,"requests":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"{" + seven_keys + R"(,"energy_kwh":null})", "invalid type: null, expected f64"},
      {"{" + seven_keys + R"(,"electricity_usd":null})", "invalid type: null, expected a string"},
      {"{" + seven_keys + R"(,"by_node":null})", "invalid type: null, expected a sequence"},
      {"{" + seven_keys + R"(,"by_node":[["u","m",null,1,2,3,4,"e"]]})",
       "invalid length 8, expected struct UsageLine with 9 elements"},
      {"{" + seven_keys + R"(,"by_node":[{"model_id":"m"}]})", "missing field `requests`"},
      {R"({"org_id":"o","period_start":"a","period_end":"b","accumulated":12.4,"currency":"c",)"
       R"("budget_currency":"d"})",
       "invalid type: floating point `12.4`, expected a string"},
      {R"({"org_id":"o","period_start":"a","period_end":"b","accumulated":"1","currency":"c"})",
       "missing field `budget_currency`"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of<UsageSummary>(c.json), c.message) << c.json;
}

TEST(BudgetSummaryRead, BudgetNoneWhenNullOrAbsent) {
  EXPECT_EQ(value_of<BudgetSummary>(R"({"monthly_budget":null,"currency":"USD","hard_cap":true})"),
            (BudgetSummary{std::nullopt, "USD", true}));
  EXPECT_EQ(value_of<BudgetSummary>(R"({"currency":"USD","hard_cap":false})"),
            (BudgetSummary{std::nullopt, "USD", false}));
  EXPECT_EQ(value_of<BudgetSummary>(R"(["250","EUR",true])"), (BudgetSummary{"250", "EUR", true}));
  // Null fills the place of the budget, so the lacking value is `hard_cap` at index 2.
  EXPECT_EQ(error_of<BudgetSummary>(R"([null,"USD"])"),
            "invalid length 2, expected struct BudgetSummary with 3 elements");
  // A budget sent as a bare number is refused rather than turned into text.
  EXPECT_EQ(error_of<BudgetSummary>(R"({"monthly_budget":250,"currency":"USD","hard_cap":true})"),
            "invalid type: integer `250`, expected a string");
}

}  // namespace
}  // namespace zorvi::records
