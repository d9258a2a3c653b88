/*
 * Turns a schedule phrase into a cron rule with its wording, and a Unix time into local weekday
 * and clock text. A phrase is trimmed and lowercased once, split into words, tried as a cron rule
 * and then as English; when neither reads it, the refusal quotes the normalised text. The words
 * are views into that normalised string, so it must outlive them. Helpers answer nullopt for what
 * they cannot read, and the one message is made at the end.
 */
#include "coding/repeat_schedule.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <ctime>
#include <limits>
#include <vector>

#include "base/text/ascii.h"
#include "base/text/utf8.h"
#include "base/text/white_space.h"

namespace zorvi::coding {
namespace {

std::string refusal(std::string_view normalised) {
  return fmt::format("\"{}\" is not a time ZORVI can repeat on. Write {}.", normalised,
                     kScheduleExamples);
}

// The words of `text`, split at runs of Unicode white space.
std::vector<std::string_view> words_of(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t start = std::string_view::npos;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto c = base::text::decode_char(text, pos);
    // A decoded length of 0 still moves one byte on, so the loop ends on any input.
    const std::size_t width = c.length == 0 ? 1 : c.length;
    if (c.valid && base::text::is_white_space(c.value)) {
      if (start != std::string_view::npos) words.push_back(text.substr(start, pos - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = pos;
    }
    pos += width;
  }
  // A word that runs to the end of the text has no white space after it to close it in the loop.
  if (start != std::string_view::npos) words.push_back(text.substr(start));
  return words;
}

bool cron_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '*' ||
         c == ',' || c == '-' || c == '/';
}

// Judges the shape only: "99 99 * * x" passes. The first character keeps English out, since "every
// week friday at 9" is also five words of cron characters. Taking front() relies on words_of
// giving no empty word.
bool looks_like_cron(const std::vector<std::string_view>& words) {
  if (words.size() != 5) return false;
  for (std::string_view word : words) {
    for (char c : word) {
      if (!cron_char(c)) return false;
    }
  }
  const char first = words[0].front();
  return (first >= '0' && first <= '9') || first == '*';
}

// An unsigned decimal number of at most 32 bits, with an optional leading "+".
std::optional<std::uint32_t> read_number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  // Checked after one "+" is dropped, so "+9" is 9 while "++9" and "-9" are refused.
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint32_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A number too large for 32 bits, such as 4294967296, ends here with a range error instead of
  // wrapping.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

struct TimeOfDay {
  std::uint32_t hour = 0;
  std::uint32_t minute = 0;
};

// Joins the words without spaces first, so "7 : 30" reads as "7:30" and "6 pm" as "6pm". It also
// makes "12 noon" into "12noon", which is refused.
std::optional<TimeOfDay> read_time(const std::vector<std::string_view>& words) {
  std::string text;
  for (std::string_view word : words) text += word;
  if (text == "midnight") return TimeOfDay{0, 0};
  if (text == "noon") return TimeOfDay{12, 0};
  enum class Half { None, Am, Pm } half = Half::None;
  std::string_view rest = text;
  if (rest.size() >= 2 && rest.ends_with("am")) {
    half = Half::Am;
  } else if (rest.size() >= 2 && rest.ends_with("pm")) {
    half = Half::Pm;
  }
  if (half != Half::None) rest.remove_suffix(2);
  std::string_view hour_text = rest;
  std::string_view minute_text;
  bool has_minute = false;
  // Splits at the first colon only: "9:00:00" leaves "00:00" as the minutes, which read_number
  // refuses. has_minute tells "9", a full hour, from "9:", which is refused.
  if (const auto colon = rest.find(':'); colon != std::string_view::npos) {
    hour_text = rest.substr(0, colon);
    minute_text = rest.substr(colon + 1);
    has_minute = true;
  }
  auto hour = read_number(hour_text);
  if (!hour) return std::nullopt;
  std::uint32_t minute = 0;
  if (has_minute) {
    auto m = read_number(minute_text);
    if (!m) return std::nullopt;
    minute = *m;
  }
  // The 1 to 12 check comes before the shift, so "0am" and "13pm" are refused. Then 12am becomes
  // 0, 12pm stays 12 and 11pm becomes 23.
  if (half != Half::None) {
    if (*hour < 1 || *hour > 12) return std::nullopt;
    if (half == Half::Am && *hour == 12) *hour = 0;
    if (half == Half::Pm && *hour != 12) *hour += 12;
  }
  if (*hour > 23 || minute > 59) return std::nullopt;
  return TimeOfDay{*hour, minute};
}

// The cron day-of-week field and the word for the description. Both view constants, not the
// phrase, so they stay valid after the words are gone.
struct DayPart {
  std::string_view field;
  std::string_view label;
};

struct DayName {
  std::string_view name;
  std::string_view field;
};

constexpr std::array<DayName, 7> kDayNames = {{{"sunday", "0"},
                                               {"monday", "1"},
                                               {"tuesday", "2"},
                                               {"wednesday", "3"},
                                               {"thursday", "4"},
                                               {"friday", "5"},
                                               {"saturday", "6"}}};

// Takes its own copy of the words because it erases "week on" from them. Exactly one word must
// then be left, so "week on" alone and "monday tuesday" are refused.
std::optional<DayPart> read_day(std::vector<std::string_view> words) {
  if (words.size() > 1) {
    if (words[0] != "week" || words[1] != "on") return std::nullopt;
    words.erase(words.begin(), words.begin() + 2);
  }
  if (words.size() != 1) return std::nullopt;
  // Every trailing "s" goes, which turns "mondays" into "monday" and "tues" into "tue"; "sss"
  // becomes empty and fails the length check below.
  std::string_view word = words[0];
  while (word.ends_with('s')) word.remove_suffix(1);
  if (word == "day" || word == "daily" || word == "night" || word == "morning" ||
      word == "evening") {
    return DayPart{"*", "day"};
  }
  if (word == "weekday" || word == "workday") return DayPart{"1-5", "weekday"};
  if (word == "weekend") return DayPart{"0,6", "weekend day"};
  // Three letters are enough to tell the seven names apart. Without this check an empty word would
  // match "sunday", as every name starts with it.
  if (word.size() < 3) return std::nullopt;
  for (const auto& day : kDayNames) {
    if (day.name.starts_with(word)) return DayPart{day.field, day.name};
  }
  return std::nullopt;
}

std::optional<CronSchedule> read_phrase(std::vector<std::string_view> words) {
  if (words.empty()) return std::nullopt;
  if (words[0] == "each" || words[0] == "every") words.erase(words.begin());
  if (words.empty()) return std::nullopt;
  if (words.size() == 1 && (words[0] == "hour" || words[0] == "hourly")) {
    return CronSchedule{"0 * * * *", "every hour"};
  }
  // Looks for "at" as a whole word: what stands before it is the day, what follows is the time.
  // "at9" does not count.
  std::size_t at = 0;
  while (at < words.size() && words[at] != "at") ++at;
  if (at == words.size()) return std::nullopt;
  auto time = read_time({words.begin() + static_cast<std::ptrdiff_t>(at) + 1, words.end()});
  if (!time) return std::nullopt;
  auto day = read_day({words.begin(), words.begin() + static_cast<std::ptrdiff_t>(at)});
  if (!day) return std::nullopt;
  // Cron puts the minute before the hour: 9:05 every day gives "5 9 * * *", described as "every
  // day at 09:05".
  return CronSchedule{fmt::format("{} {} * * {}", time->minute, time->hour, day->field),
                      fmt::format("every {} at {:02}:{:02}", day->label, time->hour, time->minute)};
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // falls at the year's end.
  y -= m <= 2 ? 1 : 0;
  // Division rounds toward zero, so negative years are shifted first to round down: year -1
  // belongs to era -1, which keeps yoe within 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days. For 1970-01-01, y is 1969, era 4, yoe 369, doy 306 and
  // doe 135080; 584388 + 135080 - 719468 is 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The calendar's range: from the start of the year -262143 to the end of the year 262142.
constexpr std::int64_t kEarliest = days_from_civil(-262143, 1, 1) * 86400;
// The last second before the year 262143 begins, so the bound itself is still written as a weekday
// and time.
constexpr std::int64_t kLatest = days_from_civil(262143, 1, 1) * 86400 - 1;

constexpr std::array<std::string_view, 7> kWeekdays = {"Sun", "Mon", "Tue", "Wed",
                                                       "Thu", "Fri", "Sat"};

}  // namespace

std::expected<CronSchedule, std::string> schedule_to_cron(std::string_view phrase) {
  const std::string normalised = base::text::to_ascii_lower(base::text::trim(phrase));
  const auto words = words_of(normalised);
  // The rule keeps the spacing inside the phrase: " 0  9 * * 1 " gives "0  9 * * 1".
  if (looks_like_cron(words)) return CronSchedule{normalised, "on cron " + normalised};
  if (auto schedule = read_phrase(words)) return *schedule;
  return std::unexpected(refusal(normalised));
}

std::string describe_next_run(std::int64_t time) {
  if (time < kEarliest || time > kLatest) return std::to_string(time);
  const auto seconds = static_cast<std::time_t>(time);
  std::tm local{};
  // The weekday is checked because it indexes kWeekdays below; a time that cannot be converted is
  // shown as its number.
  if (localtime_r(&seconds, &local) == nullptr || local.tm_wday < 0 || local.tm_wday > 6) {
    return std::to_string(time);
  }
  return fmt::format("{} {:02}:{:02}", kWeekdays[static_cast<std::size_t>(local.tm_wday)],
                     local.tm_hour, local.tm_min);
}

std::string next_run_text(std::optional<std::int64_t> time) {
  // Tests whether a time is present, not its value: 0 is a real time and is written as one.
  return time ? describe_next_run(*time) : std::string("not scheduled");
}

}  // namespace zorvi::coding
