#include "records/usage.h"

#include <utility>

namespace zorvi::records {

BudgetSetting BudgetSetting::from_arguments(std::optional<std::string> amount,
                                            std::string currency, bool hard_cap,
                                            bool unlimited) {
  BudgetSetting setting;
  if (!unlimited) setting.monthly_budget = std::move(amount);
  setting.currency = std::move(currency);
  setting.hard_cap = hard_cap;
  return setting;
}

}  // namespace zorvi::records
