/*
 * Checks the choice of a zone on plain strings, then the reading of the zone file on real files in
 * a temporary folder. The first test fills TimeZoneSources by hand and so does not depend on the
 * computer's own settings. The second passes its own path to time_zone_sources and looks only at
 * etc_timezone, because the other two members still come from the machine.
 */
#include "os/time_zone.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "testkit/temp_home.h"

namespace zorvi::os {
namespace {

TEST(TimeZoneName, TakesTheFirstSourceThatNamesAZone) {
  struct Case {
    TimeZoneSources sources;
    std::string zone;
  };
  // The inner braces follow the member order of TimeZoneSources: variable, file contents, link
  // target. A row that expects "UTC" has no source that passes, as "Bad Zone" fails on its space
  // and "/etc/localtime.real" has no zoneinfo folder.
  const Case cases[] = {
      {{}, "UTC"},
      {{"Europe/Berlin", "Asia/Tokyo\n", "/usr/share/zoneinfo/America/Chicago"}, "Europe/Berlin"},
      {{":America/New_York", std::nullopt, std::nullopt}, "America/New_York"},
      {{"/usr/share/zoneinfo/Asia/Kolkata", std::nullopt, std::nullopt}, "Asia/Kolkata"},
      // Empty, a POSIX rule, a path outside zoneinfo: the next source decides.
      {{"", "Asia/Tokyo\n", std::nullopt}, "Asia/Tokyo"},
      {{"EST5EDT,M3.2.0,M11.1.0", "  Asia/Tokyo \r\nignored\n", std::nullopt}, "Asia/Tokyo"},
      {{"/etc/mytime", std::nullopt, "../usr/share/zoneinfo/Europe/Paris"}, "Europe/Paris"},
      {{std::nullopt, "", "/usr/share/zoneinfo/posix/Australia/Sydney"}, "Australia/Sydney"},
      {{std::nullopt, "../../etc/passwd", "/var/db/timezone/zoneinfo/Etc/UTC"}, "Etc/UTC"},
      {{std::nullopt, "Bad Zone", "/etc/localtime.real"}, "UTC"},
      {{"Europe/\x1b[31m", std::nullopt, std::nullopt}, "UTC"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zone_name_from(c.sources), c.zone)
        << c.sources.tz.value_or("-") << " | " << c.sources.etc_timezone.value_or("-") << " | "
        << c.sources.localtime_link.value_or("-");
  }
}

// The zone file is read like any other file: one that is no regular file is no source, at once.
TEST(TimeZoneSources, AZoneFileThatIsNoRegularFileIsNoSource) {
  namespace fs = std::filesystem;
  testkit::TempDir dir;
  const fs::path file = dir.path() / "timezone";
  testkit::write_file(file, "Asia/Tokyo\n");
  // The contents come back untrimmed, newline included; trimming is left to zone_name_from.
  EXPECT_EQ(time_zone_sources(file).etc_timezone, "Asia/Tokyo\n");

  fs::remove(file);
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  // Nobody writes to this pipe, so a plain blocking open would hang the test here.
  EXPECT_EQ(time_zone_sources(file).etc_timezone, std::nullopt);
  fs::remove(file);
  fs::create_symlink("/dev/zero", file);
  EXPECT_EQ(time_zone_sources(file).etc_timezone, std::nullopt);
}

}  // namespace
}  // namespace zorvi::os
