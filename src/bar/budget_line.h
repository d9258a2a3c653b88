// The budget text of the full screen: this month's spend against the cap.
#pragma once

#include "bar/bar_screen.h"
#include "platform/http_client.h"

namespace zorvi::bar {

// Fetches the budget overview and hands the full screen the first tile's text ("{spent} of
// {cap}", or the spend alone without a cap), or none when the call fails or there is no tile, so
// an old text does not stay. Other screens get nothing. Never fails and shows no failure.
void refresh_budget(const platform::HttpClient& client, const BarScreen& screen);

}  // namespace zorvi::bar
