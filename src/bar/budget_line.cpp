#include "bar/budget_line.h"

#include <optional>
#include <string>

#include "records/budget_overview.h"

namespace zorvi::bar {

void refresh_budget(const platform::HttpClient& client, const BarScreen& screen) {
  std::optional<std::string> text;
  if (auto overview = client.budget_overview()) text = records::budget_text(*overview);
  if (screen.kind() == BarScreen::Kind::Full) screen.set_budget(std::move(text));
}

}  // namespace zorvi::bar
