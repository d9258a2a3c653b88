#include "app/account_output.h"

#include <fmt/format.h>

namespace zorvi::app {

std::string identity_text(const records::MeResponse& me) {
  return fmt::format("User ID:     {}\nName:        {}\nAuth method: {}\nPermissions: {}\n",
                     me.user_id, me.name, me.auth_method, fmt::join(me.permissions, ", "));
}

nlohmann::json identity_json(const records::MeResponse& me) {
  return {{"auth_method", me.auth_method},
          {"name", me.name},
          {"permissions", me.permissions},
          {"user_id", me.user_id}};
}

std::string token_list_text(const std::vector<records::TokenSummary>& tokens) {
  std::string text;
  for (const records::TokenSummary& token : tokens) {
    text += fmt::format("  {}  {}  (prefix: {})\n", token.id, token.name, token.prefix);
  }
  return text;
}

std::string issued_token_text(const records::IssuedToken& token) {
  return fmt::format("Issued: id={} name={}\nToken (copy now, shown once): {}\n", token.id,
                     token.name, token.secret);
}

std::string budget_text(const records::BudgetSummary& budget) {
  if (!budget.monthly_budget) return "Monthly budget: unlimited\n";
  return fmt::format("Monthly budget: {} {}  (hard_cap={})\n", *budget.monthly_budget,
                     budget.currency, budget.hard_cap);
}

std::string usage_text(const records::UsageSummary& usage) {
  std::string text =
      fmt::format("Org:         {}\nPeriod:      {} — {}\nAccumulated: {} {}\n", usage.org_id,
                  usage.period_start, usage.period_end, usage.accumulated, usage.currency);
  if (usage.monthly_budget) {
    text += fmt::format("Budget:      {} {}\n", *usage.monthly_budget, usage.budget_currency);
  } else {
    text += "Budget:      unlimited\n";
  }
  return text;
}

nlohmann::json usage_json(const records::UsageSummary& usage) {
  return {{"accumulated", usage.accumulated},
          {"currency", usage.currency},
          {"monthly_budget",
           usage.monthly_budget ? nlohmann::json(*usage.monthly_budget) : nlohmann::json()},
          {"org_id", usage.org_id},
          {"period_end", usage.period_end},
          {"period_start", usage.period_start}};
}

std::string models_text(const std::vector<records::AvailableModel>& models) {
  if (models.empty()) return "No models are running right now.\n";
  std::string text;
  for (const records::AvailableModel& model : models) {
    text += fmt::format("  {} — running in {} {}\n", model.id, model.workers,
                        model.workers == 1 ? "place" : "places");
  }
  return text;
}

nlohmann::json models_json(const std::vector<records::AvailableModel>& models) {
  nlohmann::json list = nlohmann::json::array();
  for (const records::AvailableModel& model : models) {
    list.push_back(nlohmann::json{{"model_id", model.id}, {"workers", model.workers}});
  }
  return list;
}

std::string feedback_text(const records::FeedbackResponse& feedback) {
  return "Recorded feedback " + feedback.feedback_id + "\n";
}

nlohmann::json feedback_json(const records::FeedbackResponse& feedback) {
  return {{"feedback_id", feedback.feedback_id}};
}

}  // namespace zorvi::app
