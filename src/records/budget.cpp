/*
 * Reads JSON answers into the budget records and derives the short budget text from them. Each
 * reader hands its fields to a `RecordReader` in member order, and that one list serves two forms:
 * an object, matched by key, and an array, matched by position. The overview's reader builds on
 * the panel and row readers, so a fault in one nested row fails the whole read. `from_json` is the
 * way in for a complete body; `budget_text` then works on the finished record.
 */
#include "records/budget_overview.h"
#include "records/budget_rows.h"

namespace zorvi::records {

using base::json::Reader;
using base::json::RecordReader;
using base::json::Result;

// The four optional texts may be absent or null in an object, but in an array each still takes its
// place: `cap` is the fourth of 13 values. Moving a line here changes the array form and which
// missing field is reported first.
bool read_json(Reader& r, BudgetTile& x) {
  return RecordReader(r, "BudgetTile")
      .field("policy", x.policy)
      .field("spent_mtd", x.spent_mtd)
      .optional("mcp_accrual", x.mcp_accrual)
      .optional("cap", x.cap)
      .optional("remaining", x.remaining)
      .optional("used", x.used)
      .field("state", x.state)
      .field("hard_cap", x.hard_cap)
      .field("resets", x.resets)
      .field("days_left", x.days_left)
      .field("projection", x.projection)
      .field("daily_average", x.daily_average)
      .field("prior_month", x.prior_month)
      .read();
}

// A defaulted key may be absent, yet null is refused for `id` and `pay`; `number` takes null
// because its type is optional. In an array only `pay`, being last, can be left off, so nine
// values are enough.
bool read_json(Reader& r, InvoiceRow& x) {
  return RecordReader(r, "InvoiceRow")
      .defaulted("id", x.id)
      .defaulted("number", x.number)
      .field("period_start", x.period_start)
      .field("period_end", x.period_end)
      .field("total", x.total)
      .defaulted("amount_due", x.amount_due)
      .field("currency", x.currency)
      .field("status", x.status)
      .field("created", x.created)
      .defaulted("pay", x.pay)
      .read();
}

// An array row without a node must still start with null; otherwise the request count lands in the
// text slot of `node` and the row is refused.
bool read_json(Reader& r, SpendByNode& x) {
  return RecordReader(r, "SpendByNode")
      .optional("node", x.node)
      .field("requests", x.requests)
      .field("energy_kwh", x.energy_kwh)
      .field("electricity", x.electricity)
      .field("spend", x.spend)
      .read();
}

bool read_json(Reader& r, SpendByAgent& x) {
  return RecordReader(r, "SpendByAgent")
      .field("agent_id", x.agent_id)
      .field("name", x.name)
      .field("short_id", x.short_id)
      .field("requests", x.requests)
      .field("spend", x.spend)
      .field("share", x.share)
      .read();
}

bool read_json(Reader& r, SpendByModel& x) {
  return RecordReader(r, "SpendByModel")
      .field("model_id", x.model_id)
      .field("requests", x.requests)
      .field("tokens_in", x.tokens_in)
      .field("tokens_out", x.tokens_out)
      .field("spend", x.spend)
      .read();
}

bool read_json(Reader& r, SpendByToken& x) {
  return RecordReader(r, "SpendByToken")
      .optional("token_id", x.token_id)
      .field("name", x.name)
      .field("requests", x.requests)
      .field("spend", x.spend)
      .read();
}

bool read_json(Reader& r, SpendByMember& x) {
  return RecordReader(r, "SpendByMember")
      .optional("user_id", x.user_id)
      .field("email", x.email)
      .field("requests", x.requests)
      .field("spend", x.spend)
      .read();
}

bool read_json(Reader& r, SpendByProvider& x) {
  return RecordReader(r, "SpendByProvider")
      .field("provider", x.provider)
      .field("requests", x.requests)
      .field("spend", x.spend)
      .read();
}

bool read_json(Reader& r, DailySpend& x) {
  return RecordReader(r, "DailySpend")
      .field("day", x.day)
      .field("requests", x.requests)
      .field("spend", x.spend)
      .read();
}

bool read_json(Reader& r, Enforcement& x) {
  return RecordReader(r, "Enforcement")
      .field("hard_cap", x.hard_cap)
      .field("sentence", x.sentence)
      .read();
}

bool read_json(Reader& r, PolicyForm& x) {
  return RecordReader(r, "PolicyForm")
      .field("monthly_budget", x.monthly_budget)
      .field("currency", x.currency)
      .field("hard_cap", x.hard_cap)
      .read();
}

bool read_json(Reader& r, BudgetOverview& x) {
  return RecordReader(r, "BudgetOverview")
      .field("org_name", x.org_name)
      .field("tile", x.tile)
      .field("daily", x.daily)
      .field("by_model", x.by_model)
      .field("by_node", x.by_node)
      .field("by_agent", x.by_agent)
      .field("by_token", x.by_token)
      .field("by_member", x.by_member)
      .field("by_provider", x.by_provider)
      .field("enforcement", x.enforcement)
      .field("can_edit", x.can_edit)
      .field("form", x.form)
      .field("invoices", x.invoices)
      .read();
}

Result<BudgetOverview> BudgetOverview::from_json(std::string_view body) {
  return base::json::parse_record<BudgetOverview>(body);
}

std::string budget_text(const BudgetTile& tile) {
  if (!tile.cap) return tile.spent_mtd;
  // Dereferencing `cap` relies on the check above. "$12.40" and "$100.00" give "$12.40 of
  // $100.00".
  return tile.spent_mtd + " of " + *tile.cap;
}

std::optional<std::string> budget_text(const BudgetOverview& overview) {
  // This check has to come first, since `front()` on an empty vector is undefined.
  if (overview.tile.rows.empty()) return std::nullopt;
  return budget_text(overview.tile.rows.front());
}

}  // namespace zorvi::records
