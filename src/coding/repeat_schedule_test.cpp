/*
 * Checks schedule phrases against the exact rule, wording or refusal they give, and next-run times
 * against their local text. The phrase tests run tables through schedule_to_cron and name the
 * failing phrase. The time tests set the process's zone through LocalZone before each conversion,
 * so their results do not hang on the zone of the computer they run on.
 */
#include "coding/repeat_schedule.h"

#include <gtest/gtest.h>

#include <ctime>
#include <optional>
#include <string>

#include "testkit/scoped_env.h"

namespace zorvi::coding {
namespace {

// Spells the examples out instead of using kScheduleExamples, so a change to the shown wording has
// to be made here too.
std::string refused(std::string_view normalised) {
  return "\"" + std::string(normalised) +
         "\" is not a time ZORVI can repeat on. Write every hour, every day at 9:00, every "
         "weekday at 9:00, every monday at 18:30, or a 5-field cron such as 0 9 * * 1-5.";
}

TEST(ScheduleToCron, ReadsPhrasesAndCronRules) {
  struct Case {
    std::string phrase;
    std::string rule;
    std::string description;
  };
  // The rows cover the ways a phrase may vary: letter case, a missing "every", plural and
  // shortened day names, spaces inside the time, and Unicode white space. Cron rows show that a
  // rule comes back lowercased and trimmed but otherwise as written.
  const Case cases[] = {
      {"Every Weekday at 9:00 AM", "0 9 * * 1-5", "every weekday at 09:00"},
      {"hourly", "0 * * * *", "every hour"},
      {"hour", "0 * * * *", "every hour"},
      {"each hour", "0 * * * *", "every hour"},
      {"every hourly", "0 * * * *", "every hour"},
      {"every day at 9", "0 9 * * *", "every day at 09:00"},
      {"daily at noon", "0 12 * * *", "every day at 12:00"},
      {"every night at 11pm", "0 23 * * *", "every day at 23:00"},
      {"every morning at 7 : 30", "30 7 * * *", "every day at 07:30"},
      {"evenings at 6 pm", "0 18 * * *", "every day at 18:00"},
      {"every day at midnight", "0 0 * * *", "every day at 00:00"},
      {"every day at 12am", "0 0 * * *", "every day at 00:00"},
      {"every day at 12pm", "0 12 * * *", "every day at 12:00"},
      {"every day at 9:5", "5 9 * * *", "every day at 09:05"},
      {"every day at +9", "0 9 * * *", "every day at 09:00"},
      {"every day at 09:00", "0 9 * * *", "every day at 09:00"},
      {"mondays at 6pm", "0 18 * * 1", "every monday at 18:00"},
      {"every tues at 7:05", "5 7 * * 2", "every tuesday at 07:05"},
      {"weds at noon", "0 12 * * 3", "every wednesday at 12:00"},
      {"every thurs at 8", "0 8 * * 4", "every thursday at 08:00"},
      {"every sat at 8", "0 8 * * 6", "every saturday at 08:00"},
      {"sundays at 10", "0 10 * * 0", "every sunday at 10:00"},
      {"every saturdays at 9am", "0 9 * * 6", "every saturday at 09:00"},
      {"every week on friday at 17:00", "0 17 * * 5", "every friday at 17:00"},
      {"every workday at 8:30", "30 8 * * 1-5", "every weekday at 08:30"},
      {"every weekend at 10am", "0 10 * * 0,6", "every weekend day at 10:00"},
      {"every monday at 18:30", "30 18 * * 1", "every monday at 18:30"},
      {"every monday at 9 am", "0 9 * * 1", "every monday at 09:00"},
      {"\u3000 every\u00a0day\tat 9 \n", "0 9 * * *", "every day at 09:00"},
      {"0 9 * * 1-5", "0 9 * * 1-5", "on cron 0 9 * * 1-5"},
      {"0 9 * * MON-FRI", "0 9 * * mon-fri", "on cron 0 9 * * mon-fri"},
      {"*/15 * * * *", "*/15 * * * *", "on cron */15 * * * *"},
      {" 0  9 * * 1 ", "0  9 * * 1", "on cron 0  9 * * 1"},
      // Five words of cron characters: the fields themselves are the platform's to check.
      {"99 99 * * x", "99 99 * * x", "on cron 99 99 * * x"},
  };
  for (const auto& c : cases) {
    auto got = schedule_to_cron(c.phrase);
    // Stops the test here on a refusal, as the next line reads the value. The error is streamed
    // only when the check fails, which is when there is one.
    ASSERT_TRUE(got.has_value()) << c.phrase << ": " << got.error();
    // The outer parentheses are needed: the macro would otherwise split its arguments at the comma
    // inside the braces.
    EXPECT_EQ(*got, (CronSchedule{c.rule, c.description})) << c.phrase;
  }
}

TEST(ScheduleToCron, RefusesWithOneMessageQuotingTheNormalisedPhrase) {
  struct Case {
    std::string phrase;
    std::string quoted;
  };
  // Each row fails at a different point or edge: no "at" ("every day"), no day ("at 9:00"), an
  // hour or minute just out of range ("24:00", "9:60"), a number beyond 32 bits, a day name under
  // three letters ("mo"), or a cron rule with four or six fields. The quoted text is trimmed and
  // lowercased, so white space alone is quoted as empty.
  const Case cases[] = {
      {"", ""},
      {" \t\u2003 ", ""},
      {"every", "every"},
      {"Every Day", "every day"},
      {"at 9:00", "at 9:00"},
      {"every hour at 30", "every hour at 30"},
      {"every 2 hours", "every 2 hours"},
      {"every day at 0am", "every day at 0am"},
      {"every day at 13pm", "every day at 13pm"},
      {"every day at 24:00", "every day at 24:00"},
      {"every day at 9:60", "every day at 9:60"},
      {"every day at 9.30", "every day at 9.30"},
      {"every day at 9:00:00", "every day at 9:00:00"},
      {"every day at 9:", "every day at 9:"},
      {"every day at :30", "every day at :30"},
      {"every day at -9", "every day at -9"},
      {"every day at 4294967296", "every day at 4294967296"},
      {"every day at am", "every day at am"},
      {"every day at", "every day at"},
      {"every day at 12 noon", "every day at 12 noon"},
      {"every monday, at 9", "every monday, at 9"},
      {"every week on at 9", "every week on at 9"},
      {"every week friday at 9", "every week friday at 9"},
      {"every monday tuesday at 9", "every monday tuesday at 9"},
      {"every mo at 9", "every mo at 9"},
      {"every mondays2 at 9", "every mondays2 at 9"},
      {"every sss at 9", "every sss at 9"},
      {"0 9 * *", "0 9 * *"},
      {"0 0 9 * * 1", "0 0 9 * * 1"},
      {"every day at9", "every day at9"},
      {"every at 9", "every at 9"},
  };
  for (const auto& c : cases) {
    auto got = schedule_to_cron(c.phrase);
    ASSERT_FALSE(got.has_value()) << c.phrase << " read as " << got->rule;
    EXPECT_EQ(got.error(), refused(c.quoted)) << c.phrase;
  }
}

// The process's local zone set to `zone` for one scope.
class LocalZone {
 public:
  // tzset makes the C library read TZ again; localtime_r is not required to do so itself, and
  // could go on using the zone of an earlier case.
  explicit LocalZone(const std::string& zone) : env_(std::in_place, "TZ", zone) { tzset(); }
  ~LocalZone() {
    // Ends the hold on TZ before tzset runs, so that the library does not read the case's zone
    // once more.
    env_.reset();
    tzset();
  }

 private:
  // Optional so that the destructor can end it early: a plain member would be destroyed only after
  // the destructor's body, too late for its tzset call.
  std::optional<testkit::ScopedEnv> env_;
};

// 2026-03-08 00:00 UTC, the day New York moves its clocks forward (07:00 UTC).
constexpr std::int64_t kDstDay = 1772928000;

TEST(DescribeNextRun, WritesLocalWeekdayAndTime) {
  struct Case {
    std::string zone;
    std::int64_t time;
    std::string text;
  };
  // The zones are written as POSIX rules, so no zone file has to be installed. Seconds are
  // dropped, not rounded: 9:05:59 reads "09:05". In the New York rows 06:30 UTC is 01:30 at five
  // hours behind, and 07:30 UTC is 03:30 at four, so the hour from 02:00 is skipped. The smallest
  // 64-bit number is written as a subtraction because its digits without the sign do not fit the
  // signed type.
  const Case cases[] = {
      {"UTC0", 0, "Thu 00:00"},
      {"UTC0", kDstDay + 9 * 3600 + 5 * 60 + 59, "Sun 09:05"},
      {"UTC0", -1, "Wed 23:59"},
      // New York's rule, daylight saving from the second Sunday of March: the same 14:00 UTC
      // run reads 09:00 before the change and 10:00 after it.
      {"EST5EDT,M3.2.0,M11.1.0", kDstDay - 10 * 3600, "Sat 09:00"},
      {"EST5EDT,M3.2.0,M11.1.0", kDstDay + 6 * 3600 + 30 * 60, "Sun 01:30"},
      {"EST5EDT,M3.2.0,M11.1.0", kDstDay + 7 * 3600 + 30 * 60, "Sun 03:30"},
      {"EST5EDT,M3.2.0,M11.1.0", kDstDay + 86400 + 14 * 3600, "Mon 10:00"},
      {"EST5EDT,M3.2.0,M11.1.0", 0, "Wed 19:00"},
      // The ends of the calendar, and beyond them the number itself.
      {"UTC0", 8210266876799, "Mon 23:59"},
      {"UTC0", -8334601228800, "Thu 00:00"},
      {"UTC0", 8210266876800, "8210266876800"},
      {"UTC0", -8334601228801, "-8334601228801"},
      {"UTC0", 9223372036854775807, "9223372036854775807"},
      {"UTC0", -9223372036854775807 - 1, "-9223372036854775808"},
  };
  for (const auto& c : cases) {
    // Declared inside the loop, so each zone is dropped before the next row sets its own.
    LocalZone zone(c.zone);
    EXPECT_EQ(describe_next_run(c.time), c.text) << c.zone << " " << c.time;
  }
}

TEST(DescribeNextRun, NoTimeIsNotScheduled) {
  LocalZone zone("UTC0");
  EXPECT_EQ(next_run_text(std::nullopt), "not scheduled");
  // The epoch itself must read as a time, which a check for zero in place of a missing value would
  // break.
  EXPECT_EQ(next_run_text(0), "Thu 00:00");
}

}  // namespace
}  // namespace zorvi::coding
