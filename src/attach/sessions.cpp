/*
 * Fetches the session list, narrows it to at most one session, or prints it numbered from 1. The
 * order of the vector ties the steps together: the number printed before a session is the one
 * pick_session takes back to the same place, so it holds only while the list keeps its order. A
 * failed choice carries no reason, just an empty optional.
 */
#include "attach/sessions.h"

#include <charconv>

#include "base/json/record.h"
#include "os/console_out.h"

namespace zorvi::attach {

bool read_json(base::json::Reader& r, TerminalSummary& summary) {
  return base::json::RecordReader(r, "TerminalSummary")
      .field("id", summary.id)
      .field("folder", summary.folder)
      .field("host", summary.host)
      .field("model", summary.model)
      .field("started_at", summary.started_at)
      .field("attached", summary.attached)
      .read();
}

platform::ClientResult<std::vector<TerminalSummary>> list_sessions(
    const platform::HttpClient& client) {
  return client.get_json<std::vector<TerminalSummary>>("/api/v1/me/terminals");
}

namespace {

std::optional<std::uint64_t> as_number(std::string_view which) {
  // from_chars takes no leading plus, so it goes first. A lone "+" is then empty, no number, and
  // is looked for in the folders.
  if (which.starts_with('+')) which.remove_prefix(1);
  if (which.empty()) return std::nullopt;
  for (char c : which) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(which.data(), which.data() + which.size(), n);
  // Digits too large for 64 bits are no number either, and so become folder text.
  if (ec != std::errc() || end != which.data() + which.size()) return std::nullopt;
  return n;
}

template <class Keep>
std::optional<TerminalSummary> only_one(const std::vector<TerminalSummary>& sessions, Keep keep) {
  const TerminalSummary* found = nullptr;
  for (const auto& s : sessions) {
    if (!keep(s)) continue;
    // A second match makes the choice ambiguous, so neither is returned.
    if (found) return std::nullopt;
    found = &s;
  }
  return found ? std::optional(*found) : std::nullopt;
}

}  // namespace

std::optional<TerminalSummary> pick_session(const std::vector<TerminalSummary>& sessions,
                                            const std::optional<std::string>& which) {
  if (!which) return only_one(sessions, [](const auto& s) { return s.attached; });
  if (auto n = as_number(*which)) {
    // A number never falls back to folder text: of 3 sessions, "2" gives sessions[1] and "7" none,
    // even if a folder contains 7. Refusing 0 keeps the index below from wrapping.
    if (*n == 0 || *n > sessions.size()) return std::nullopt;
    return sessions[*n - 1];
  }
  return only_one(sessions,
                  [&](const auto& s) { return s.folder.find(*which) != std::string::npos; });
}

void print_sessions(std::ostream& out, bool terminal, const std::vector<TerminalSummary>& sessions,
                    const std::optional<std::string>& which) {
  // Every field of the listing is one line by nature: a folder, a host, a model, a search.
  const auto safe = [&](std::string_view text) {
    return os::one_line_for_terminal(text, terminal);
  };
  if (sessions.empty()) {
    out << kNoSession << '\n';
    return;
  }
  if (which) {
    out << "No single session matches \"" << safe(*which) << "\". Running now:\n";
  } else {
    out << "Running now:\n";
  }
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    const auto& s = sessions[i];
    out << "  " << (i + 1) << ". " << safe(s.folder) << "  on " << safe(s.host) << " \xC2\xB7 "
        << safe(s.model) << (s.attached ? "" : "  (not connected)") << '\n';
  }
  out << "Follow one with `zorvi attach <number>` or `zorvi attach <part of its folder>`.\n";
}

}  // namespace zorvi::attach
