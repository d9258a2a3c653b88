/*
 * Checks the daily log file against a fixed or settable clock, so that a date change needs no
 * waiting. The cases cover naming, rollover at UTC midnight, appending to an existing file, and
 * what happens when a link or a FIFO sits where the log belongs. Since write reports no result,
 * they judge it by the contents and modes found on disk afterwards.
 */
#include "base/log/rolling_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <optional>

#include "base/log/text_outputs.h"
#include "testkit/scoped_env.h"
#include "testkit/temp_home.h"

namespace zorvi::base::log {
namespace {

using std::chrono::system_clock;

system_clock::time_point at(std::int64_t unix_seconds) {
  return system_clock::time_point(std::chrono::seconds(unix_seconds));
}

mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// 1710028800 is exactly 19792 days of 86400 seconds, so it is the first second of 10 March and the
// value before it the last of 9 March.
TEST(RollingFile, NameIsPrefixAndUtcDate) {
  EXPECT_EQ(RollingFile::file_name("zorvi.log", at(1710028799)), "zorvi.log.2024-03-09");
  EXPECT_EQ(RollingFile::file_name("zorvi.log", at(1710028800)), "zorvi.log.2024-03-10");
  EXPECT_EQ(RollingFile::file_name("zorvi.log", at(0)), "zorvi.log.1970-01-01");
}

TEST(RollingFile, RollsOverAtUtcMidnight) {
  testkit::TempDir tmp;
  const auto dir = tmp.path() / "logs" / "nested";
  ASSERT_TRUE(create_private_directories(dir));
  EXPECT_EQ(mode_of(tmp.path() / "logs"), 0700u);
  EXPECT_EQ(mode_of(dir), 0700u);

  // Local time zone must not matter: the date is the UTC one.
  std::optional<testkit::ScopedEnv> tz(std::in_place, "TZ", "America/Los_Angeles");
  // The C library takes up the changed TZ here. Los Angeles is eight hours behind UTC at both
  // instants, 15:59:59 and 16:00:01 on 9 March, so a local date would put all three lines in one
  // file.
  tzset();

  std::atomic<std::int64_t> now{1710028799};  // 2024-03-09T23:59:59Z
  // The same clock drives the file and the dispatch, which keeps each line's timestamp in step
  // with the date of the file it lands in.
  WallClock clock = [&now] { return at(now.load()); };
  auto file = std::make_shared<RollingFile>(dir, "zorvi.log", clock);
  DispatchScope scope(
      std::make_shared<Dispatch>(*Filter::parse("info"),
                                 std::vector<std::shared_ptr<Output>>{
                                     std::make_shared<JsonLineOutput>(rolling_file_sink(file))},
                                 clock));
  ZORVI_INFO("app", "before midnight");
  ZORVI_INFO("app", "still before");
  now = 1710028801;  // 2024-03-10T00:00:01Z
  ZORVI_INFO("app", "after midnight");

  // Puts TZ back before the checks, and the tzset after it makes the C library follow, so later
  // tests in this process don't run in the Los Angeles zone.
  tz.reset();
  tzset();

  const std::string day1 = testkit::read_file(dir / "zorvi.log.2024-03-09");
  const std::string day2 = testkit::read_file(dir / "zorvi.log.2024-03-10");
  EXPECT_NE(day1.find(R"("timestamp":"2024-03-09T23:59:59.000000Z")"), std::string::npos);
  EXPECT_NE(day1.find("before midnight"), std::string::npos);
  EXPECT_NE(day1.find("still before"), std::string::npos);
  EXPECT_EQ(day1.find("after midnight"), std::string::npos);
  EXPECT_EQ(std::count(day1.begin(), day1.end(), '\n'), 2);
  EXPECT_NE(day2.find(R"("timestamp":"2024-03-10T00:00:01.000000Z")"), std::string::npos);
  EXPECT_NE(day2.find("after midnight"), std::string::npos);
  EXPECT_EQ(std::count(day2.begin(), day2.end(), '\n'), 1);
  EXPECT_EQ(mode_of(dir / "zorvi.log.2024-03-09"), 0600u);
  EXPECT_EQ(mode_of(dir / "zorvi.log.2024-03-10"), 0600u);
}

TEST(RollingFile, AppendsToTheDaysExistingFile) {
  testkit::TempDir tmp;
  WallClock clock = [] { return at(1710028800); };
  // Each temporary closes its file at the end of its statement, so the second write has to open
  // the existing file again and must add to it instead of truncating it.
  RollingFile(tmp.path(), "zorvi.log", clock).write("one\n");
  RollingFile(tmp.path(), "zorvi.log", clock).write("two\n");
  EXPECT_EQ(testkit::read_file(tmp.path() / "zorvi.log.2024-03-10"), "one\ntwo\n");
}

TEST(RollingFile, ASymbolicLinkInTheLogsPlaceIsNotFollowed) {
  testkit::TempDir tmp;
  std::ofstream(tmp.path() / "elsewhere") << "theirs\n";
  std::filesystem::create_symlink(tmp.path() / "elsewhere", tmp.path() / "zorvi.log.2024-03-10");
  RollingFile(tmp.path(), "zorvi.log", [] { return at(1710028800); }).write("ours\n");
  EXPECT_EQ(testkit::read_file(tmp.path() / "elsewhere"), "theirs\n");
}

// A FIFO in the log's place, read by nobody or held by a process that never reads it, takes no
// line and never holds the thread that logs; nor is it replaced. A line once a regular file is
// there again is written.
TEST(RollingFile, AFifoInTheLogsPlaceTakesNothingAndHoldsNobody) {
  testkit::TempDir tmp;
  const auto fifo = tmp.path() / "zorvi.log.2024-03-10";
  for (const bool held : {false, true}) {
    SCOPED_TRACE(held ? "a reader that never reads" : "no reader");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::optional<testkit::IdleFifoReader> reader;
    if (held) reader.emplace(fifo);
    RollingFile file(tmp.path(), "zorvi.log", [] { return at(1710028800); });
    // The write runs under a helper that is given the FIFO's path, because opening or writing a
    // FIFO can block when nobody reads it.
    EXPECT_TRUE(testkit::ends_unheld([&] { file.write("line\n"); }, fifo));
    if (reader) {
      EXPECT_EQ(reader->take(), "");
    }
    EXPECT_TRUE(std::filesystem::is_fifo(fifo));
    reader.reset();
    std::filesystem::remove(fifo);
    // The same object is used again: the failed open left no valid descriptor, so this write opens
    // a new regular file at the freed name.
    file.write("later\n");
    EXPECT_EQ(testkit::read_file(fifo), "later\n");
    // The name must be free again, or mkfifo would fail with EEXIST in the second round.
    std::filesystem::remove(fifo);
  }
}

TEST(RollingFile, DirectoryThatCannotBeCreated) {
  testkit::TempDir tmp;
  std::ofstream(tmp.path() / "plain") << "x";
  // stat on a path below a plain file fails with ENOTDIR rather than ENOENT, so the climb to the
  // parents stops at once with that message.
  auto made = create_private_directories(tmp.path() / "plain" / "logs");
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), "Not a directory");
  EXPECT_TRUE(create_private_directories(tmp.path()));  // an existing folder is fine
}

}  // namespace
}  // namespace zorvi::base::log
