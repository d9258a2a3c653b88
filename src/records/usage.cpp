/*
 * Converts usage and budget bodies between JSON and records. The `from_json` functions pass a
 * whole body to `parse_record`, which relies on the `read_json` overloads, and `BudgetSetting`
 * goes the other way, from command arguments to a request body. The order of calls in a reading
 * chain is also the order of values when a record arrives as an array, so reordering them changes
 * what such input means.
 */
#include "records/usage.h"

#include <utility>

namespace zorvi::records {

using base::json::Reader;
using base::json::RecordReader;
using base::json::Result;

bool read_json(Reader& r, UsageLine& x) {
  return RecordReader(r, "UsageLine")
      .optional("user_id", x.user_id)
      .field("model_id", x.model_id)
      .optional("node", x.node)
      .field("requests", x.requests)
      .field("tokens_in", x.tokens_in)
      .field("tokens_out", x.tokens_out)
      .field("energy_kwh", x.energy_kwh)
      .field("electricity_usd", x.electricity_usd)
      .field("cost_usd", x.cost_usd)
      .read();
}

// The first seven calls cover what an array answer must contain; the `defaulted` ones after them
// keep the member's initial value when absent, but a null for them is an error.
bool read_json(Reader& r, UsageSummary& x) {
  return RecordReader(r, "UsageSummary")
      .field("org_id", x.org_id)
      .field("period_start", x.period_start)
      .field("period_end", x.period_end)
      .field("accumulated", x.accumulated)
      .optional("monthly_budget", x.monthly_budget)
      .field("currency", x.currency)
      .field("budget_currency", x.budget_currency)
      .defaulted("requests", x.requests)
      .defaulted("tokens_in", x.tokens_in)
      .defaulted("tokens_out", x.tokens_out)
      .defaulted("energy_kwh", x.energy_kwh)
      .defaulted("electricity_usd", x.electricity_usd)
      .defaulted("by_node", x.by_node)
      .read();
}

bool read_json(Reader& r, BudgetSummary& x) {
  return RecordReader(r, "BudgetSummary")
      .optional("monthly_budget", x.monthly_budget)
      .field("currency", x.currency)
      .field("hard_cap", x.hard_cap)
      .read();
}

Result<UsageSummary> UsageSummary::from_json(std::string_view body) {
  return base::json::parse_record<UsageSummary>(body);
}

Result<BudgetSummary> BudgetSummary::from_json(std::string_view body) {
  return base::json::parse_record<BudgetSummary>(body);
}

BudgetSetting BudgetSetting::from_arguments(std::optional<std::string> amount, std::string currency,
                                            bool hard_cap, bool unlimited) {
  BudgetSetting setting;
  // The member starts out empty, so skipping this assignment is what makes `to_json` write null.
  if (!unlimited) setting.monthly_budget = std::move(amount);
  setting.currency = std::move(currency);
  setting.hard_cap = hard_cap;
  return setting;
}

std::string BudgetSetting::to_json() const {
  base::json::Writer w;
  // The call order fixes the key order of the body, and `end` closes the object before `finish`
  // hands over the text.
  base::json::RecordWriter(w)
      .field("monthly_budget", monthly_budget)
      .field("currency", currency)
      .field("hard_cap", hard_cap)
      .end();
  // Nothing in this body can fail to be written.
  return w.finish().value();
}

}  // namespace zorvi::records
