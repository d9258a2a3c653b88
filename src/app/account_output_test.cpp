/*
 * Checks the exact text and JSON that the account commands show, using records filled in by hand,
 * so no server or terminal is needed. Text cases send a record through `printed`, which captures
 * what a print function writes to a stream. JSON cases compare either the whole document through
 * `pretty`, indentation and final line feed included, or a single member. A changed label, space
 * or key order therefore fails here.
 */
#include "app/account_output.h"

#include <gtest/gtest.h>

#include <sstream>

namespace zorvi::app {
namespace {

// What `print` wrote of `value`.
template <class T>
std::string printed(void (*print)(std::ostream&, const T&), const T& value) {
  std::ostringstream out;
  print(out, value);
  return out.str();
}

// As print_json writes it.
std::string pretty(const nlohmann::json& value) { return value.dump(2) + "\n"; }

// The JSON keys come out sorted because nlohmann::json keeps object members in key order:
// `auth_method` stands first although the record begins with the user id. The permissions are an
// array and keep the order of the record.
TEST(IdentityOutput, FourPaddedLinesOrSortedJson) {
  records::MeResponse me{"u-1", "Ada", {"models:use", "budget:read"}, "token"};
  EXPECT_EQ(printed(print_identity, me),
            "User ID:     u-1\nName:        Ada\nAuth method: token\n"
            "Permissions: models:use, budget:read\n");
  EXPECT_EQ(pretty(identity_json(me)),
            "{\n  \"auth_method\": \"token\",\n  \"name\": \"Ada\",\n  \"permissions\": [\n"
            "    \"models:use\",\n    \"budget:read\"\n  ],\n  \"user_id\": \"u-1\"\n}\n");
  // With no permissions the text keeps its label and the space after it, and the JSON keeps an
  // empty array, not null.
  me.permissions.clear();
  EXPECT_TRUE(printed(print_identity, me).ends_with("\nPermissions: \n"));
  EXPECT_EQ(identity_json(me)["permissions"], nlohmann::json::array());
}

TEST(TokenOutput, ListLinesAndIssuedSecret) {
  std::vector<records::TokenSummary> tokens(2);
  tokens[0].id = "t-1";
  tokens[0].name = "laptop";
  tokens[0].prefix = "zorvi_pat_ab";
  tokens[0].state = "revoked";  // shown like the others
  tokens[1].id = "t-2";
  tokens[1].name = "ci";
  tokens[1].prefix = "zorvi_pat_cd";
  EXPECT_EQ(printed(print_token_list, tokens),
            "  t-1  laptop  (prefix: zorvi_pat_ab)\n  t-2  ci  (prefix: zorvi_pat_cd)\n");
  // An empty token list prints nothing at all, unlike an empty model list, which gets a sentence.
  EXPECT_EQ(printed(print_token_list, std::vector<records::TokenSummary>{}), "");
  EXPECT_EQ(printed(print_issued_token, records::IssuedToken{"t-3", "build", "zorvi_pat_secret"}),
            "Issued: id=t-3 name=build\nToken (copy now, shown once): zorvi_pat_secret\n");
}

// Without an amount, neither the currency nor the cap is shown, even though the first record
// carries USD and true. The amount is text and is printed as it came: `1e3` does not become 1000.
TEST(BudgetOutput, UnlimitedOrAmountWithCap) {
  EXPECT_EQ(printed(print_budget, records::BudgetSummary{std::nullopt, "USD", true}),
            "Monthly budget: unlimited\n");
  EXPECT_EQ(printed(print_budget, records::BudgetSummary{"250", "EUR", false}),
            "Monthly budget: 250 EUR  (hard_cap=false)\n");
  EXPECT_EQ(printed(print_budget, records::BudgetSummary{"1e3", "USD", true}),
            "Monthly budget: 1e3 USD  (hard_cap=true)\n");
}

TEST(UsageOutput, BudgetLineUsesTheBudgetsOwnCurrency) {
  records::UsageSummary usage;
  usage.org_id = "org-1";
  usage.period_start = "2026-12-01";
  usage.period_end = "2026-12-31";
  usage.accumulated = "12.50";
  usage.monthly_budget = "100.00";
  usage.currency = "USD";
  // The two currencies differ so that a mix-up would show: 12.50 must come with USD and 100.00
  // with EUR. The expected JSON has the usage currency alone.
  usage.budget_currency = "EUR";
  EXPECT_EQ(printed(print_usage, usage),
            "Org:         org-1\nPeriod:      2026-12-01 — 2026-12-31\n"
            "Accumulated: 12.50 USD\nBudget:      100.00 EUR\n");
  EXPECT_EQ(pretty(usage_json(usage)),
            "{\n  \"accumulated\": \"12.50\",\n  \"currency\": \"USD\",\n"
            "  \"monthly_budget\": \"100.00\",\n  \"org_id\": \"org-1\",\n"
            "  \"period_end\": \"2026-12-31\",\n  \"period_start\": \"2026-12-01\"\n}\n");
  usage.monthly_budget.reset();
  EXPECT_TRUE(printed(print_usage, usage).ends_with("\nBudget:      unlimited\n"));
  EXPECT_TRUE(usage_json(usage)["monthly_budget"].is_null());
}

TEST(ModelsOutput, PlaceOnlyForExactlyOneWorker) {
  // One, zero and two workers cover both word forms: 1 gives `place`, while 0 and 2 give `places`.
  const std::vector<records::AvailableModel> models = {{"a", 1}, {"b", 0}, {"c", 2}};
  EXPECT_EQ(printed(print_models, models),
            "  a — running in 1 place\n  b — running in 0 places\n  c — running in 2 places\n");
  EXPECT_EQ(printed(print_models, std::vector<records::AvailableModel>{}),
            "No models are running right now.\n");
  EXPECT_EQ(pretty(models_json({{"a", 1}})),
            "[\n  {\n    \"model_id\": \"a\",\n    \"workers\": 1\n  }\n]\n");
  // JSON for no models is an empty array; the sentence about no running models belongs to the text
  // form.
  EXPECT_EQ(pretty(models_json({})), "[]\n");
}

TEST(FeedbackOutput, TextAndJson) {
  EXPECT_EQ(printed(print_feedback, records::FeedbackResponse{"f-1"}), "Recorded feedback f-1\n");
  EXPECT_EQ(pretty(feedback_json({"f-1"})), "{\n  \"feedback_id\": \"f-1\"\n}\n");
}

}  // namespace
}  // namespace zorvi::app
