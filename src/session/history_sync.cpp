/*
 * Fetches the person's history setting and applies it to the run journal. apply_portal_deletions
 * waits a limited time for the answer and hands it to apply_setting, which sets keep and then has
 * remove_files_where test each journal file against the deletions. Times are compared in UTC
 * nanoseconds: parse_rfc3339 reads the portal's and last_write the file's.
 */
#include "session/history_sync.h"

#include <fmt/format.h>

#include <cctype>
#include <string>
#include <vector>

#include "base/sync/oneshot.h"
#include "base/sync/task.h"

namespace zorvi::session::run_journal {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;
using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;

// Formatted through fmt::runtime, which skips the compile-time check, so a placeholder without an
// argument would fail only once a problem is shown.
constexpr std::string_view kStillHere =
    "A conversation you deleted on the portal is still on this computer: {}";

// Reads exactly `width` digits at `pos`.
bool digits(std::string_view text, std::size_t pos, std::size_t width, int& out) {
  if (pos + width > text.size()) return false;
  int value = 0;
  for (std::size_t i = pos; i < pos + width; ++i) {
    // The cast matters: std::isdigit is undefined for negative values, which a plain char can
    // hold.
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    value = value * 10 + (text[i] - '0');
  }
  out = value;
  return true;
}

// No stem means the deletion covers every run; no time means its time could not be read.
struct PreparedDeletion {
  std::optional<std::string> stem;
  std::optional<Instant> at;
};

// Uses the error_code form, so a file that vanishes or cannot be read gives none instead of
// throwing.
std::optional<Instant> last_write(const fs::path& path) {
  std::error_code error;
  const auto written = fs::last_write_time(path, error);
  if (error) return std::nullopt;
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(
      std::chrono::file_clock::to_sys(written));
}

}  // namespace

std::optional<Instant> parse_rfc3339(std::string_view text) {
  int year, month, day, hour, minute, second;
  // The length check comes before text[4] is read. With 19 characters present, the fixed positions
  // up to the seconds are in range.
  if (!digits(text, 0, 4, year) || text.size() < 19 || text[4] != '-' ||
      !digits(text, 5, 2, month) || text[7] != '-' || !digits(text, 8, 2, day)) {
    return std::nullopt;
  }
  const char sep = text[10];
  if (sep != 'T' && sep != 't' && sep != ' ') return std::nullopt;
  if (!digits(text, 11, 2, hour) || text[13] != ':' || !digits(text, 14, 2, minute) ||
      text[16] != ':' || !digits(text, 17, 2, second)) {
    return std::nullopt;
  }
  const std::chrono::year_month_day date{std::chrono::year(year),
                                         std::chrono::month(static_cast<unsigned>(month)),
                                         std::chrono::day(static_cast<unsigned>(day))};
  // date.ok() refuses days such as 30 February. Second 60 is let through for leap seconds and
  // carries over: 23:59:60 becomes 00:00:00 of the next day.
  if (!date.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  std::size_t pos = 19;
  std::chrono::nanoseconds fraction{0};
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    std::int64_t nanos = 0;
    std::size_t kept = 0;
    while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) {
      // Digits past the ninth are read but not kept, so the value stays within nanoseconds and
      // cannot overflow.
      if (kept < 9) {
        nanos = nanos * 10 + (text[pos] - '0');
        ++kept;
      }
      ++pos;
    }
    if (pos == start) return std::nullopt;
    // Pads to nine digits: ".5" has kept 1, and eight multiplications make it 500000000.
    for (; kept < 9; ++kept) nanos *= 10;
    fraction = std::chrono::nanoseconds(nanos);
  }
  if (pos >= text.size()) return std::nullopt;
  std::chrono::minutes offset{0};
  if (text[pos] == 'Z' || text[pos] == 'z') {
    ++pos;
  } else if (text[pos] == '+' || text[pos] == '-') {
    int offset_hours, offset_minutes;
    if (!digits(text, pos + 1, 2, offset_hours) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
        !digits(text, pos + 4, 2, offset_minutes) || offset_hours > 23 || offset_minutes > 59) {
      return std::nullopt;
    }
    offset = std::chrono::hours(offset_hours) + std::chrono::minutes(offset_minutes);
    if (text[pos] == '-') offset = -offset;
    // Sign, two digits, colon and two digits: six characters. Anything after them fails the end
    // check below.
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;
  const Instant local = std::chrono::sys_days(date) + std::chrono::hours(hour) +
                        std::chrono::minutes(minute) + std::chrono::seconds(second) + fraction;
  // The offset is how far local time is ahead of UTC, so it is subtracted: 12:00 at +02:00 is
  // 10:00.
  return local - offset;
}

std::expected<void, JournalError> apply_setting(RunJournal& journal,
                                                const records::HistorySetting& setting) {
  journal.set_keep(setting.keeps);
  if (setting.deletions.empty()) return {};
  // Times and stems are worked out once here instead of again for each file.
  std::vector<PreparedDeletion> deletions;
  deletions.reserve(setting.deletions.size());
  for (const auto& deletion : setting.deletions) {
    PreparedDeletion prepared;
    if (deletion.run) prepared.stem = file_stem(*deletion.run);
    prepared.at = parse_rfc3339(deletion.at);
    deletions.push_back(std::move(prepared));
  }
  return remove_files_where(journal, [&](std::string_view stem, const fs::path& path) {
    const std::optional<Instant> written = last_write(path);
    for (const auto& deletion : deletions) {
      // One deletion that is too early does not settle the matter. For a file written at 10:00, a
      // deletion at 09:00 is passed over and a later one at 10:00:01 still removes it.
      if (deletion.stem && *deletion.stem != stem) continue;
      if (!deletion.at) return true;
      // A file whose time cannot be read was not written after any deletion.
      if (!written || *deletion.at > *written) return true;
    }
    return false;
  });
}

void apply_portal_deletions(RunJournal& journal, const platform::HttpClient& client,
                            Notices& notices, std::chrono::milliseconds limit) {
  auto [sender, receiver] = base::make_oneshot<records::HistorySetting>();
  // The request runs on a task of its own so that the limit can cut it short; dropping the task
  // cancels the request and waits for it, so `client` is not used after this function returns.
  base::Task request("history-sync", [&client, sender = std::move(sender)]() mutable {
    auto setting = client.history_setting();
    // A failed or unreadable answer sends nothing, so the receiver ends up without a setting.
    if (setting) sender.send(std::move(*setting));
  });
  auto setting = receiver.wait_for(limit);
  // Ends a request that has outlasted the limit. The task only fetches; the journal and the
  // notices are touched on the calling thread alone.
  request.cancel();
  if (!setting) return;
  if (auto applied = apply_setting(journal, *setting); !applied) {
    notices.problem(fmt::format(fmt::runtime(kStillHere), applied.error().message));
  }
}

}  // namespace zorvi::session::run_journal
