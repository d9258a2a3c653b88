// The rows of the budget overview's panels: budget tiles, invoices and the six spend tables.
//
// Money amounts, dates and state words are texts exactly as the platform sent them; the program
// compares none of them with a word and does no arithmetic on them. Only `BudgetTile::spent_mtd`
// and `BudgetTile::cap` are used after reading (the budget text); everything else is read, checked
// and carried.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json/record.h"

namespace zorvi::records {

// One summary of the month's budget (rows of the overview's `tile` panel).
struct BudgetTile {
  std::string policy;
  std::string spent_mtd;
  std::optional<std::string> mcp_accrual;
  std::optional<std::string> cap;  // none: no cap set
  std::optional<std::string> remaining;
  std::optional<std::string> used;
  std::string state;
  bool hard_cap = false;
  std::string resets;
  std::uint32_t days_left = 0;
  std::string projection;
  std::string daily_average;
  std::string prior_month;

  bool operator==(const BudgetTile&) const = default;
};

// One invoice (rows of the overview's `invoices` panel).
struct InvoiceRow {
  std::string id;
  std::optional<std::string> number;
  std::string period_start;
  std::string period_end;
  std::string total;
  std::string amount_due;
  std::string currency;
  std::string status;
  std::string created;
  bool pay = false;

  bool operator==(const InvoiceRow&) const = default;
};

// Spend of the requests run on one serving node.
struct SpendByNode {
  std::optional<std::string> node;
  std::int64_t requests = 0;
  double energy_kwh = 0;
  std::string electricity;
  std::string spend;

  bool operator==(const SpendByNode&) const = default;
};

// Spend of the requests of one agent.
struct SpendByAgent {
  std::string agent_id;
  std::string name;
  std::string short_id;
  std::int64_t requests = 0;
  std::string spend;
  std::string share;

  bool operator==(const SpendByAgent&) const = default;
};

// Spend of the requests served by one model.
struct SpendByModel {
  std::string model_id;
  std::int64_t requests = 0;
  std::int64_t tokens_in = 0;
  std::int64_t tokens_out = 0;
  std::string spend;

  bool operator==(const SpendByModel&) const = default;
};

// Spend of the requests made with one access token.
struct SpendByToken {
  std::optional<std::string> token_id;
  std::string name;
  std::int64_t requests = 0;
  std::string spend;

  bool operator==(const SpendByToken&) const = default;
};

// Spend of the requests of one member of the organisation.
struct SpendByMember {
  std::optional<std::string> user_id;
  std::string email;
  std::int64_t requests = 0;
  std::string spend;

  bool operator==(const SpendByMember&) const = default;
};

// Spend of the requests sent to one model provider.
struct SpendByProvider {
  std::string provider;
  std::int64_t requests = 0;
  std::string spend;

  bool operator==(const SpendByProvider&) const = default;
};

// Readers of one row at a value; a panel's `rows` is read as a list of them.
bool read_json(base::json::Reader& r, BudgetTile& x);
bool read_json(base::json::Reader& r, InvoiceRow& x);
bool read_json(base::json::Reader& r, SpendByNode& x);
bool read_json(base::json::Reader& r, SpendByAgent& x);
bool read_json(base::json::Reader& r, SpendByModel& x);
bool read_json(base::json::Reader& r, SpendByToken& x);
bool read_json(base::json::Reader& r, SpendByMember& x);
bool read_json(base::json::Reader& r, SpendByProvider& x);

// The session's budget text of a tile: `spent_mtd`, then " of " and `cap` when the tile has a cap
// (an empty cap counts), both exactly as received.
std::string budget_text(const BudgetTile& tile);

}  // namespace zorvi::records
