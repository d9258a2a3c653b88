/*
 * Checks the history sync from the inside out: reading times, reading the setting's JSON, applying
 * a setting to real files in a temporary home, and finally the whole request against a fake
 * platform. The fixtures build on each other, with PortalSyncTest adding the platform, a client
 * and recorded notices to the journal and file helpers of HistorySyncTest. File times are set by
 * hand, so the outcome does not depend on when the tests run.
 */
#include "session/history_sync.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "base/json/record.h"
#include "session/test_notices.h"
#include "testkit/fake_platform.h"
#include "testkit/temp_home.h"

namespace zorvi::session::run_journal {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using records::HistorySetting;
using testing::RecordingNotices;

TEST(Rfc3339, ReadsDateTimesWithTheirOffsetIntoUtc) {
  using std::chrono::sys_days;
  using namespace std::chrono;
  const auto base = sys_days(2026y / December / 1) + 10h;
  struct Case {
    std::string_view text;
    std::optional<sys_time<nanoseconds>> want;
  };
  // The first four name the same instant: 12:00 less two hours and 09:30 plus thirty minutes are
  // both 10:00 UTC. In the ten-digit fraction the last digit is dropped, not rounded.
  const Case cases[] = {
      {"2026-12-01T10:00:00Z", base},
      {"2026-12-01t10:00:00z", base},
      {"2026-12-01 12:00:00+02:00", base},
      {"2026-12-01T09:30:00-00:30", base},
      {"2026-12-01T10:00:00.5Z", base + 500ms},
      {"2026-12-01T10:00:00.1234567891Z", base + 123456789ns},
      {"2026-12-01T10:00:00", std::nullopt},  // the offset is required
      {"2026-02-30T10:00:00Z", std::nullopt},
      {"2026-12-01T24:00:00Z", std::nullopt},
      {"2026-12-01T10:00:00.Z", std::nullopt},
      {"2026-12-01T10:00:00+0200", std::nullopt},
      {"2026-12-01T10:00:00Z ", std::nullopt},
      {"yesterday", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_rfc3339(c.text), c.want) << c.text;
}

TEST(HistorySettingRead, RefusesIncompleteAnswers) {
  using base::json::parse_record;
  // "deletions" may be missing and unknown members are passed over. The time is plain text at this
  // stage, so "t" is accepted here and judged later by apply_setting.
  EXPECT_TRUE(parse_record<HistorySetting>(R"({"keeps":false})"));
  EXPECT_TRUE(parse_record<HistorySetting>(R"({"keeps":true,"x":1,"deletions":[{"at":"t"}]})"));
  // The same record as a bare array, its values in field order: keeps, then deletions, each as run
  // and time.
  EXPECT_TRUE(parse_record<HistorySetting>(R"([true,[[null,"t"]]])"));
  // Refused in turn: no "keeps", a deletion without "at", a repeated member, and text after the
  // object.
  EXPECT_FALSE(parse_record<HistorySetting>(R"({"deletions":[]})"));
  EXPECT_FALSE(parse_record<HistorySetting>(R"({"keeps":true,"deletions":[{"run":"a"}]})"));
  EXPECT_FALSE(parse_record<HistorySetting>(R"({"keeps":true,"keeps":false})"));
  EXPECT_FALSE(parse_record<HistorySetting>(R"({"keeps":true} x)"));
}

class HistorySyncTest : public ::testing::Test {
 protected:
  fs::path runs() const { return home_.home() / ".zorvi" / "runs"; }
  // A journal file of `run_id` last written at `at`.
  fs::path file(std::string_view run_id, std::chrono::sys_seconds at) {
    fs::create_directories(runs());
    // Named through file_stem, as apply_setting does for a deletion's run, so that ids such as
    // "run/b" lead to the same file.
    const fs::path path = runs() / (file_stem(run_id) + ".jsonl");
    std::ofstream(path) << "{}\n";
    // Set last: the stream above is a temporary, closed at the end of its statement, so no later
    // write moves the time.
    fs::last_write_time(path, std::chrono::file_clock::from_sys(at));
    return path;
  }
  HistorySetting setting(std::string_view json) {
    // value() throws on unreadable JSON, so a slip in a test's text fails that test at once.
    return base::json::parse_record<HistorySetting>(json).value();
  }

  // Must stay above journal_: members are built in order, and the temporary home has to be in
  // place when open() runs.
  testkit::TempHome home_;
  std::shared_ptr<RunJournal> journal_ = open();
};

// A whole hour of 1 December 2026 in UTC, the day the deletions below use.
std::chrono::sys_seconds at(int hour) {
  using namespace std::chrono;
  return sys_days(2026y / December / 1) + hours(hour);
}

TEST_F(HistorySyncTest, KeepsFollowsTheSettingAndNoDeletionsListNothing) {
  ASSERT_TRUE(apply_setting(*journal_, setting(R"({"keeps":false})")));
  EXPECT_FALSE(journal_->keeps());
  // An unlistable folder shows the folder is not listed without deletions.
  fs::create_directories(runs().parent_path());
  std::ofstream(runs()) << "not a folder";
  ASSERT_TRUE(apply_setting(*journal_, setting(R"({"keeps":true,"deletions":[]})")));
  EXPECT_TRUE(journal_->keeps());
  // One deletion is enough to make the listing necessary, and it fails because a plain file stands
  // where the folder should be.
  EXPECT_FALSE(apply_setting(*journal_, setting(R"({"keeps":true,"deletions":[{"at":"x"}]})")));
}

TEST_F(HistorySyncTest, DeletionsRemoveWhatWasLastWrittenBeforeThem) {
  const auto a = file("run-a", at(10));
  const auto b = file("run/b", at(10));
  const auto c = file("run-c", at(10));
  const auto d = file("run-d", at(10));
  const auto e = file("run-e", at(10));
  // All five files were written at 10:00 UTC. The deletion of "missing" matches none of them and
  // is no error.
  ASSERT_TRUE(apply_setting(*journal_, setting(R"({"keeps":true,"deletions":[
      {"run":"run-a","at":"2026-12-01T11:00:00Z"},
      {"run":"run/b","at":"2026-12-01T10:00:00Z"},
      {"run":"run-c","at":"not a time"},
      {"run":"run-d","at":"2026-12-01T11:30:00+02:00"},
      {"run":"run-e","at":"2026-12-01T09:00:00Z"},
      {"run":"run-e","at":"2026-12-01T10:00:01Z"},
      {"run":"missing","at":"2026-12-01T11:00:00Z"}]})")));
  EXPECT_FALSE(fs::exists(a));  // later
  EXPECT_TRUE(fs::exists(b));   // the same instant removes nothing
  EXPECT_FALSE(fs::exists(c));  // no readable time: removed whatever the file's time
  EXPECT_TRUE(fs::exists(d));   // 09:30 UTC is earlier
  EXPECT_FALSE(fs::exists(e));  // the second deletion of the run is later
}

TEST_F(HistorySyncTest, ADeletionWithoutARunTakesEveryEarlierFile) {
  const auto old1 = file("old-1", at(8));
  const auto old2 = file("old-2", at(9));
  const auto fresh = file("fresh", at(12));
  fs::create_directories(runs());
  std::ofstream(runs() / "notes.txt") << "x";
  // Older than the deletion, so its age alone would condemn it; it stays because it is not a
  // journal file.
  fs::last_write_time(runs() / "notes.txt", std::chrono::file_clock::from_sys(at(1)));
  // A null run matches each journal file, so the time alone decides: 08:00 and 09:00 are before
  // 10:00, 12:00 is not.
  ASSERT_TRUE(apply_setting(*journal_, setting(R"({"keeps":true,"deletions":[{"run":null,"at":
      "2026-12-01T10:00:00Z"}]})")));
  EXPECT_FALSE(fs::exists(old1));
  EXPECT_FALSE(fs::exists(old2));
  EXPECT_TRUE(fs::exists(fresh));
  EXPECT_TRUE(fs::exists(runs() / "notes.txt"));
}

class PortalSyncTest : public HistorySyncTest {
 protected:
  // Declared before client_, which takes its address from it.
  testkit::FakePlatform platform_;
  platform::HttpClient client_{platform_.url(), std::string("tok")};
  RecordingNotices notices_;
};

TEST_F(PortalSyncTest, AppliesTheAnsweredSetting) {
  const auto a = file("run-a", at(10));
  platform_.server().on("GET", "/api/v1/me/history", [](const testkit::RecordedRequest&) {
    return testkit::reply_json(
        200, R"({"keeps":false,"deletions":[{"run":"run-a","at":"2026-12-01T11:00:00Z"}]})");
  });
  apply_portal_deletions(*journal_, client_, notices_);
  EXPECT_FALSE(journal_->keeps());
  EXPECT_FALSE(fs::exists(a));
  EXPECT_TRUE(notices_.problems().empty());
  // Guards the back() below, which needs at least one request.
  ASSERT_FALSE(platform_.requests().empty());
  EXPECT_EQ(platform_.requests().back().header("Authorization"), "Bearer tok");
}

TEST_F(PortalSyncTest, ARemovalThatFailsIsShownAsAProblem) {
  fs::create_directories(runs().parent_path());
  std::ofstream(runs()) << "not a folder";
  platform_.server().on("GET", "/api/v1/me/history", [](const testkit::RecordedRequest&) {
    return testkit::reply_json(200, R"({"keeps":true,"deletions":[{"at":"x"}]})");
  });
  // The request itself succeeds; the removal fails because the runs path is a plain file. Only the
  // start of the message is compared, since the rest is the error's own text.
  apply_portal_deletions(*journal_, client_, notices_);
  ASSERT_EQ(notices_.problems().size(), 1u);
  EXPECT_TRUE(notices_.problems()[0].starts_with(
      "A conversation you deleted on the portal is still on this computer: "));
}

TEST_F(PortalSyncTest, FailedUnreadableOrLateAnswersChangeNothing) {
  const auto a = file("run-a", at(10));
  const std::string deleting =
      R"({"keeps":false,"deletions":[{"run":"run-a","at":"2026-12-01T11:00:00Z"}]})";
  // Two of these are valid JSON but incomplete records. The one whose deletion lacks "at" also
  // says keeps false, which must not take effect: a setting is applied whole or not at all.
  const testkit::Reply answers[] = {
      testkit::reply(401, "unauthorized"),
      testkit::reply(500, "boom"),
      testkit::reply_json(200, R"({"deletions":[]})"),
      testkit::reply_json(200, R"({"keeps":false,"deletions":[{"run":"run-a"}]})"),
      // Answered only after the limit has passed.
      testkit::reply_json(200, deleting).delay_head(testkit::kForever),
  };
  for (const auto& answer : answers) {
    // The reply is captured by value because the handler stays registered after this pass of the
    // loop.
    platform_.server().on("GET", "/api/v1/me/history",
                          [answer](const testkit::RecordedRequest&) { return answer; });
    // The short limit keeps the last case quick. Had its answer been applied, both checks below
    // would fail, since it turns keeping off and deletes run-a.
    apply_portal_deletions(*journal_, client_, notices_, 50ms);
    EXPECT_TRUE(journal_->keeps()) << answer.status();
    EXPECT_TRUE(fs::exists(a)) << answer.status();
  }
  // Checked once after the loop, so it covers the five answers together.
  EXPECT_TRUE(notices_.problems().empty());
}

}  // namespace
}  // namespace zorvi::session::run_journal
