// The budget text of the full screen: this month's spend against the cap.
#pragma once

#include <optional>
#include <string>

#include "bar/bar_screen.h"
#include "platform/http_client.h"

namespace zorvi::bar {

// Fetches the budget overview and gives the first tile's text ("{spent} of {cap}", or the spend
// alone without a cap), or none when the call fails or there is no tile. Never fails and shows
// no failure: the caller hands the result to the full screen as it is, so that a failure clears
// an old text instead of leaving it up.
std::optional<std::string> fetch_budget_text(const platform::HttpClient& client);

// Hands the full screen `fetch_budget_text`; other screens get nothing.
void refresh_budget(const platform::HttpClient& client, const BarScreen& screen);

}  // namespace zorvi::bar
