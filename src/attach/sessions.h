// `zorvi attach`: the person's running sessions as the platform lists them, the choice of one by
// WHICH, and the listing printed when no single session is chosen.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/reader.h"
#include "platform/client_error.h"
#include "platform/http_client.h"

namespace zorvi::attach {

// One running session.
struct TerminalSummary {
  std::string id;
  std::string folder;
  std::string host;
  std::string model;
  std::string started_at;
  bool attached = false;
  bool operator==(const TerminalSummary&) const = default;
};
bool read_json(base::json::Reader& r, TerminalSummary& summary);

// GET /api/v1/me/terminals.
platform::ClientResult<std::vector<TerminalSummary>> list_sessions(
    const platform::HttpClient& client);

// The session WHICH names: without WHICH the one connected session; a number n (an optional "+",
// digits, fitting 64 bits) the n-th of the list; any other text the one session whose folder
// contains it. None when no single session is named.
std::optional<TerminalSummary> pick_session(const std::vector<TerminalSummary>& sessions,
                                            const std::optional<std::string>& which);

// The listing shown when no single session is chosen. Server text is neutralised when
// `terminal` (the output is a terminal), byte-exact otherwise.
void print_sessions(std::ostream& out, bool terminal, const std::vector<TerminalSummary>& sessions,
                    const std::optional<std::string>& which);

inline constexpr std::string_view kNoSession =
    "No zorvi session is running. Start one with `zorvi` in a folder.";

}  // namespace zorvi::attach
