// The history sync: brings the run journal in line with the person's history setting on the
// portal — whether conversations are kept on this computer at all, and which were deleted there.
// Run once when a session starts and again before every request that starts a turn. It never
// stops the session: what it cannot do, it leaves undone.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string_view>

#include "platform/http_client.h"
#include "records/session.h"
#include "session/notices.h"
#include "session/run_journal.h"

namespace zorvi::session::run_journal {

inline constexpr std::chrono::milliseconds kHistorySyncLimit{5000};

// An RFC 3339 date-time ("2026-12-01T10:00:00+02:00"; T, t or a blank between date and time; a
// fraction of seconds; Z, z or a numeric offset, which is required) as UTC, or none.
std::optional<std::chrono::sys_time<std::chrono::nanoseconds>> parse_rfc3339(std::string_view text);

// Sets keep from the setting (always first), then removes the journal files its deletions name:
// a deletion matches a file when it names no run or names that file's run; the first matching
// deletion whose time is unreadable, or strictly later than the file's last write, removes it.
// The folder is listed only when there are deletions. Failure rules as `forget`.
std::expected<void, JournalError> apply_setting(RunJournal& journal,
                                                const records::HistorySetting& setting);

// GET /api/v1/me/history within `limit`; when it answers a readable setting in time, applies it
// and shows a failure as the problem "A conversation you deleted on the portal is still on this
// computer: {error}". A late, failed or unreadable answer changes nothing and shows nothing.
void apply_portal_deletions(RunJournal& journal, const platform::HttpClient& client,
                            Notices& notices, std::chrono::milliseconds limit = kHistorySyncLimit);

}  // namespace zorvi::session::run_journal
