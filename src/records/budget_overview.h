// The budget overview (GET /api/v1/me/budget/overview): the organisation's monthly budget and
// where its money went, in one record. Eight of its sections are panels; `daily` is a bare list.
//
// The program uses one piece of it, the budget text of the first tile (`budget_text`); every other
// section is read, checked and dropped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record.h"
#include "records/budget_rows.h"

namespace zorvi::records {

// One section of the overview: its rows, in the order sent, and the platform's mark that it could
// not read the section's data. The flag and the rows are independent of each other.
template <class Row>
struct Panel {
  std::vector<Row> rows;
  bool unreadable = false;

  bool operator==(const Panel&) const = default;
};

// The spend of one day.
struct DailySpend {
  std::string day;
  std::int64_t requests = 0;
  std::string spend;

  bool operator==(const DailySpend&) const = default;
};

// How the budget is enforced.
struct Enforcement {
  bool hard_cap = false;
  std::string sentence;

  bool operator==(const Enforcement&) const = default;
};

// The current values of the budget policy form; unlike `BudgetSummary`, the amount is required.
struct PolicyForm {
  std::string monthly_budget;
  std::string currency;
  bool hard_cap = false;

  bool operator==(const PolicyForm&) const = default;
};

struct BudgetOverview {
  std::string org_name;
  Panel<BudgetTile> tile;
  std::vector<DailySpend> daily;
  Panel<SpendByModel> by_model;
  Panel<SpendByNode> by_node;
  Panel<SpendByAgent> by_agent;
  Panel<SpendByToken> by_token;
  Panel<SpendByMember> by_member;
  Panel<SpendByProvider> by_provider;
  Enforcement enforcement;
  bool can_edit = false;
  PolicyForm form;
  Panel<InvoiceRow> invoices;

  // Reads a whole answer body; a fault anywhere fails the whole overview.
  static base::json::Result<BudgetOverview> from_json(std::string_view body);

  bool operator==(const BudgetOverview&) const = default;
};

// Both members are required and refuse null; other keys are skipped.
template <class Row>
bool read_json(base::json::Reader& r, Panel<Row>& x) {
  return base::json::RecordReader(r, "Panel")
      .field("rows", x.rows)
      .field("unreadable", x.unreadable)
      .read();
}

bool read_json(base::json::Reader& r, DailySpend& x);
bool read_json(base::json::Reader& r, Enforcement& x);
bool read_json(base::json::Reader& r, PolicyForm& x);
bool read_json(base::json::Reader& r, BudgetOverview& x);

// The session's budget text: that of the first row of `tile` (the panel's flag is not consulted),
// or none when the panel has no row.
std::optional<std::string> budget_text(const BudgetOverview& overview);

}  // namespace zorvi::records
