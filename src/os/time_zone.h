// The name of this computer's time zone, as sent to the platform with workflow schedules.
//
// The name is an IANA zone identifier ("Europe/Berlin"). It is looked for, in this order, in the
// TZ variable, in /etc/timezone and in the target of the /etc/localtime link; "UTC" when none of
// them names a zone. A value that is not a plain zone identifier (a POSIX rule such as
// "EST5EDT,M3.2.0,M11.1.0", a path outside a zoneinfo folder, odd characters) is passed over.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zorvi::os {

inline constexpr std::string_view kFallbackZone = "UTC";

// What the sources held; none for a source that is missing or unreadable.
struct TimeZoneSources {
  std::optional<std::string> tz;              // the TZ variable
  std::optional<std::string> etc_timezone;    // the contents of /etc/timezone
  std::optional<std::string> localtime_link;  // where /etc/localtime points
};

// The zone those sources name, or "UTC".
std::string zone_name_from(const TimeZoneSources& sources);

// The sources of this computer, the zone file being `etc_timezone`. A zone file that cannot be
// read (no regular file, larger than kSystemNameMaxBytes) is no source.
TimeZoneSources time_zone_sources(const std::filesystem::path& etc_timezone = "/etc/timezone");

// zone_name_from(time_zone_sources()).
std::string local_zone_name();

}  // namespace zorvi::os
