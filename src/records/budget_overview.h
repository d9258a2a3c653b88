// The budget overview (GET /api/v1/me/budget/overview): the organisation's monthly budget and
// where its money went, in one record. Eight of its sections are panels; `daily` is a bare list.
//
// The program uses one piece of it, the budget text of the first tile (`budget_text`); every other
// section is read, checked and dropped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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

  bool operator==(const BudgetOverview&) const = default;
};

// The session's budget text: that of the first row of `tile` (the panel's flag is not consulted),
// or none when the panel has no row.
std::optional<std::string> budget_text(const BudgetOverview& overview);

}  // namespace zorvi::records
