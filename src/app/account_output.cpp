/*
 * Turns the platform's answers into terminal lines or JSON values. The print functions pass
 * strings from the platform through one_line before writing them, whereas the JSON functions store
 * them unaltered and leave escaping to the JSON writer. An absent budget is shown as "unlimited"
 * in text and as null in JSON.
 */
#include "app/account_output.h"

#include "os/console_out.h"

namespace zorvi::app {

using os::one_line;

void print_identity(std::ostream& out, const records::MeResponse& me) {
  out << "User ID:     " << one_line(me.user_id) << "\nName:        " << one_line(me.name)
      << "\nAuth method: " << one_line(me.auth_method) << "\nPermissions: ";
  for (std::size_t i = 0; i < me.permissions.size(); ++i) {
    // The separator goes before each entry but the first: "read" and "write" give "read, write".
    // With no permissions the line simply ends after its label.
    out << (i == 0 ? "" : ", ") << one_line(me.permissions[i]);
  }
  out << '\n';
}

nlohmann::json identity_json(const records::MeResponse& me) {
  // A braced list of pairs that start with a string becomes a JSON object.
  return {{"auth_method", me.auth_method},
          {"name", me.name},
          {"permissions", me.permissions},
          {"user_id", me.user_id}};
}

void print_token_list(std::ostream& out, const std::vector<records::TokenSummary>& tokens) {
  // An empty list prints nothing at all.
  for (const records::TokenSummary& token : tokens) {
    out << "  " << one_line(token.id) << "  " << one_line(token.name)
        << "  (prefix: " << one_line(token.prefix) << ")\n";
  }
}

void print_issued_token(std::ostream& out, const records::IssuedToken& token) {
  out << "Issued: id=" << one_line(token.id) << " name=" << one_line(token.name)
      << "\nToken (copy now, shown once): " << one_line(token.secret) << '\n';
}

void print_budget(std::ostream& out, const records::BudgetSummary& budget) {
  // Returns early because the amount must not be dereferenced when absent; the hard cap is then
  // not mentioned either.
  if (!budget.monthly_budget) {
    out << "Monthly budget: unlimited\n";
    return;
  }
  out << "Monthly budget: " << one_line(*budget.monthly_budget) << ' ' << one_line(budget.currency)
      << "  (hard_cap=" << (budget.hard_cap ? "true" : "false") << ")\n";
}

void print_usage(std::ostream& out, const records::UsageSummary& usage) {
  out << "Org:         " << one_line(usage.org_id)
      << "\nPeriod:      " << one_line(usage.period_start) << " — " << one_line(usage.period_end)
      << "\nAccumulated: " << one_line(usage.accumulated) << ' ' << one_line(usage.currency)
      << '\n';
  // The budget has a currency of its own, which may differ from that of the accumulated amount.
  if (usage.monthly_budget) {
    out << "Budget:      " << one_line(*usage.monthly_budget) << ' '
        << one_line(usage.budget_currency) << '\n';
  } else {
    out << "Budget:      unlimited\n";
  }
}

nlohmann::json usage_json(const records::UsageSummary& usage) {
  // The monthly_budget key is present even without a budget. Both branches of the conditional are
  // spelled as json so that they share a type; the empty one is null.
  return {{"accumulated", usage.accumulated},
          {"currency", usage.currency},
          {"monthly_budget",
           usage.monthly_budget ? nlohmann::json(*usage.monthly_budget) : nlohmann::json()},
          {"org_id", usage.org_id},
          {"period_end", usage.period_end},
          {"period_start", usage.period_start}};
}

void print_models(std::ostream& out, const std::vector<records::AvailableModel>& models) {
  if (models.empty()) {
    out << "No models are running right now.\n";
    return;
  }
  for (const records::AvailableModel& model : models) {
    // One worker gives "1 place"; any other count, 0 included, gives "places".
    out << "  " << one_line(model.id) << " — running in " << model.workers << ' '
        << (model.workers == 1 ? "place" : "places") << '\n';
  }
}

nlohmann::json models_json(const std::vector<records::AvailableModel>& models) {
  // Starts as an explicit array so that no models gives [], where a default json value would give
  // null.
  nlohmann::json list = nlohmann::json::array();
  for (const records::AvailableModel& model : models) {
    list.push_back(nlohmann::json{{"model_id", model.id}, {"workers", model.workers}});
  }
  return list;
}

void print_feedback(std::ostream& out, const records::FeedbackResponse& feedback) {
  out << "Recorded feedback " << one_line(feedback.feedback_id) << '\n';
}

nlohmann::json feedback_json(const records::FeedbackResponse& feedback) {
  // The double braces matter: with a single pair this would be an array of two strings, not an
  // object.
  return {{"feedback_id", feedback.feedback_id}};
}

}  // namespace zorvi::app
