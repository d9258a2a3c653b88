// What the organisation used in the current period (GET /api/v1/me/usage), its monthly budget
// setting (GET /api/v1/me/budget) and the body that changes it (PUT /api/v1/me/budget).
//
// Money amounts and period bounds are texts exactly as the platform sent them; nothing here does
// arithmetic on them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record.h"

namespace zorvi::records {

// One row of the usage breakdown: one model on one node, for one user where the row is tied to one.
struct UsageLine {
  std::optional<std::string> user_id;
  std::string model_id;
  std::optional<std::string> node;
  std::int64_t requests = 0;
  std::int64_t tokens_in = 0;
  std::int64_t tokens_out = 0;
  double energy_kwh = 0;
  std::string electricity_usd;
  std::string cost_usd;

  bool operator==(const UsageLine&) const = default;
};

// Answer of GET /api/v1/me/usage.
struct UsageSummary {
  std::string org_id;
  std::string period_start;
  std::string period_end;
  std::string accumulated;                    // in `currency`
  std::optional<std::string> monthly_budget;  // none: no budget; in `budget_currency`
  std::string currency;
  std::string budget_currency;
  std::int64_t requests = 0;
  std::int64_t tokens_in = 0;
  std::int64_t tokens_out = 0;
  double energy_kwh = 0;
  std::string electricity_usd;
  std::vector<UsageLine> by_node;

  static base::json::Result<UsageSummary> from_json(std::string_view body);

  bool operator==(const UsageSummary&) const = default;
};

// Answer of GET /api/v1/me/budget.
struct BudgetSummary {
  std::optional<std::string> monthly_budget;  // none: no budget
  std::string currency;
  bool hard_cap = false;  // once the budget is spent the platform answers 402

  static base::json::Result<BudgetSummary> from_json(std::string_view body);

  bool operator==(const BudgetSummary&) const = default;
};

bool read_json(base::json::Reader& r, UsageLine& x);
bool read_json(base::json::Reader& r, UsageSummary& x);
bool read_json(base::json::Reader& r, BudgetSummary& x);

// The body of PUT /api/v1/me/budget.
struct BudgetSetting {
  std::optional<std::string> monthly_budget;  // written as null when none: removes the budget
  std::string currency;
  bool hard_cap = false;

  // From the arguments of `budget set`: the amount is kept exactly as typed (never parsed), and
  // `unlimited` or a missing amount gives no budget.
  static BudgetSetting from_arguments(std::optional<std::string> amount, std::string currency,
                                      bool hard_cap, bool unlimited);

  // Compact JSON, keys `monthly_budget`, `currency`, `hard_cap` in this order.
  std::string to_json() const;

  bool operator==(const BudgetSetting&) const = default;
};

}  // namespace zorvi::records
