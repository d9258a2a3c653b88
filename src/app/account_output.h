// What the account commands print: the text forms of the platform's answers, and the JSON values
// that `--json` prints (whoami, models, usage, feedback) for platform::print_json.
//
// Each print writes the exact lines of its command to `out`, each ending with a line feed. Money,
// periods and names are printed as the platform sent them; every one of them is one line by nature
// (os::one_line), so on a terminal a line feed or tab inside one shows as a control.
#pragma once

#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "records/account.h"
#include "records/models.h"
#include "records/usage.h"

namespace zorvi::app {

// whoami: "User ID:", "Name:", "Auth method:", "Permissions:" (joined by ", ").
void print_identity(std::ostream& out, const records::MeResponse& me);
// {"auth_method", "name", "permissions", "user_id"}.
nlohmann::json identity_json(const records::MeResponse& me);

// tokens list: "  {id}  {name}  (prefix: {prefix})" per token, in the platform's order.
void print_token_list(std::ostream& out, const std::vector<records::TokenSummary>& tokens);
// tokens issue: "Issued: id={id} name={name}" and "Token (copy now, shown once): {secret}".
void print_issued_token(std::ostream& out, const records::IssuedToken& token);

// budget show: "Monthly budget: unlimited", or "Monthly budget: {amount} {currency}
// (hard_cap={true|false})" with two blanks before the parenthesis.
void print_budget(std::ostream& out, const records::BudgetSummary& budget);

// usage: "Org:", "Period:" (start — end), "Accumulated:" (in `currency`) and "Budget:" (in
// `budget_currency`, the currency the budget is kept in), or "Budget:      unlimited".
void print_usage(std::ostream& out, const records::UsageSummary& usage);
// {"accumulated", "currency", "monthly_budget" (null without a budget), "org_id", "period_end",
// "period_start"}.
nlohmann::json usage_json(const records::UsageSummary& usage);

// models: "  {id} — running in {workers} place|places" per model, or "No models are running
// right now.".
void print_models(std::ostream& out, const std::vector<records::AvailableModel>& models);
// [{"model_id", "workers"}, …].
nlohmann::json models_json(const std::vector<records::AvailableModel>& models);

// feedback: "Recorded feedback {feedback_id}".
void print_feedback(std::ostream& out, const records::FeedbackResponse& feedback);
// {"feedback_id"}.
nlohmann::json feedback_json(const records::FeedbackResponse& feedback);

}  // namespace zorvi::app
