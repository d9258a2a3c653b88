/*
 * Fetches the platform's budget overview and passes its text, or none on failure, to a full
 * screen.
 */
#include "bar/budget_line.h"

#include <optional>
#include <string>

#include "records/budget_overview.h"

namespace zorvi::bar {

std::optional<std::string> fetch_budget_text(const platform::HttpClient& client) {
  auto overview = client.budget_overview();
  if (!overview) return std::nullopt;
  return records::budget_text(*overview);
}

void refresh_budget(const platform::HttpClient& client, const BarScreen& screen) {
  std::optional<std::string> text = fetch_budget_text(client);
  // The request has been made by now whatever the kind; other screens just drop the result.
  if (screen.kind() == BarScreen::Kind::Full) screen.set_budget(std::move(text));
}

}  // namespace zorvi::bar
