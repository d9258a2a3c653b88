// Schedule phrases: when the person wants an agent's work repeated, in a short English phrase
// ("every weekday at 9:00") or as a five-field cron rule, and the next-run times the platform
// reports, written in this computer's local time.
//
// Pure functions: no input or output. A phrase that cannot be read gives one message that says
// what may be written.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace zorvi::coding {

// The examples of what may be written, shared by the refusal, the `/repeat` show text and the
// tool's parameter description.
inline constexpr std::string_view kScheduleExamples =
    "every hour, every day at 9:00, every weekday at 9:00, every monday at 18:30, or a 5-field "
    "cron such as 0 9 * * 1-5";

// A readable schedule phrase: a five-field cron rule and the wording shown back to the person.
struct CronSchedule {
  std::string rule;
  std::string description;
  bool operator==(const CronSchedule&) const = default;
};

// The phrase as a cron rule, or the refusal message quoting the normalised phrase. Linear in the
// phrase's length.
std::expected<CronSchedule, std::string> schedule_to_cron(std::string_view phrase);

// `time` (Unix seconds) in the local time zone as "Mon 09:00" (English weekday, 24-hour clock);
// the number itself when it lies beyond the calendar's range (years -262143 to 262142). The local
// zone is the C library's (TZ and the zone files, daylight saving included).
std::string describe_next_run(std::int64_t time);

// "not scheduled" without a time, else describe_next_run.
std::string next_run_text(std::optional<std::int64_t> time);

}  // namespace zorvi::coding
