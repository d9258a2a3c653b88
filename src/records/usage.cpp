#include "records/usage.h"

#include <utility>

#include "records/json_out.h"

namespace zorvi::records {

BudgetSetting BudgetSetting::from_arguments(std::optional<std::string> amount, std::string currency,
                                            bool hard_cap, bool unlimited) {
  BudgetSetting setting;
  if (!unlimited) setting.monthly_budget = std::move(amount);
  setting.currency = std::move(currency);
  setting.hard_cap = hard_cap;
  return setting;
}

std::string BudgetSetting::to_json() const {
  std::string out = "{\"monthly_budget\":";
  detail::append_optional_string(out, monthly_budget);
  out += ",\"currency\":";
  detail::append_string(out, currency);
  out += hard_cap ? ",\"hard_cap\":true}" : ",\"hard_cap\":false}";
  return out;
}

}  // namespace zorvi::records
