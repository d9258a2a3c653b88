// What the account commands print: the text forms of the platform's answers, and the JSON values
// that `--json` prints (whoami, models, usage, feedback) for platform::print_json.
//
// Texts are the exact lines of the commands, each ending with a line feed. Money, periods and
// names are printed as the platform sent them.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "records/account.h"
#include "records/models.h"
#include "records/usage.h"

namespace zorvi::app {

// whoami: "User ID:", "Name:", "Auth method:", "Permissions:" (joined by ", ").
std::string identity_text(const records::MeResponse& me);
// {"auth_method", "name", "permissions", "user_id"}.
nlohmann::json identity_json(const records::MeResponse& me);

// tokens list: "  {id}  {name}  (prefix: {prefix})" per token, in the platform's order.
std::string token_list_text(const std::vector<records::TokenSummary>& tokens);
// tokens issue: "Issued: id={id} name={name}" and "Token (copy now, shown once): {secret}".
std::string issued_token_text(const records::IssuedToken& token);

// budget show: "Monthly budget: unlimited", or "Monthly budget: {amount} {currency}
// (hard_cap={true|false})" with two blanks before the parenthesis.
std::string budget_text(const records::BudgetSummary& budget);

// usage: "Org:", "Period:" (start — end), "Accumulated:" (in `currency`) and "Budget:" (in
// `budget_currency`, the currency the budget is kept in), or "Budget:      unlimited".
std::string usage_text(const records::UsageSummary& usage);
// {"accumulated", "currency", "monthly_budget" (null without a budget), "org_id", "period_end",
// "period_start"}.
nlohmann::json usage_json(const records::UsageSummary& usage);

// models: "  {id} — running in {workers} place|places" per model, or "No models are running
// right now.".
std::string models_text(const std::vector<records::AvailableModel>& models);
// [{"model_id", "workers"}, …].
nlohmann::json models_json(const std::vector<records::AvailableModel>& models);

// feedback: "Recorded feedback {feedback_id}".
std::string feedback_text(const records::FeedbackResponse& feedback);
// {"feedback_id"}.
nlohmann::json feedback_json(const records::FeedbackResponse& feedback);

}  // namespace zorvi::app
