#include "records/budget_overview.h"
#include "records/budget_rows.h"

namespace zorvi::records {

std::string budget_text(const BudgetTile& tile) {
  if (!tile.cap) return tile.spent_mtd;
  return tile.spent_mtd + " of " + *tile.cap;
}

std::optional<std::string> budget_text(const BudgetOverview& overview) {
  if (overview.tile.rows.empty()) return std::nullopt;
  return budget_text(overview.tile.rows.front());
}

}  // namespace zorvi::records
