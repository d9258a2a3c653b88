/*
 * Gathers what the TZ variable, a zone file and the /etc/localtime link say and settles on one
 * zone identifier. The system reads sit in time_zone_sources, while zone_name_from works on
 * strings alone, so the choice can be exercised without changing the computer. Each source has a
 * reader that strips what is peculiar to it, and each reader ends in plain_zone, so text that
 * fails that check never becomes the result.
 */
#include <filesystem>
#include <system_error>

#include "os/env.h"
#include "os/outside_file.h"
#include "os/time_zone.h"

namespace zorvi::os {
namespace {

bool zone_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' ||
         c == '_' || c == '-' || c == '+' || c == '.';
}

// A plain IANA identifier: a relative name of safe characters, without empty, "." or ".."
// components.
bool plain_zone(std::string_view name) {
  if (name.empty() || name.size() > 128) return false;
  for (char c : name) {
    if (!zone_char(c)) return false;
  }
  std::size_t start = 0;
  // The test is <= so that a trailing slash gives one more, empty part: "Europe/" has size 7,
  // start becomes 7, the part is empty and the name is refused. For "UTC" start goes from 0 to 4,
  // past the size, and the loop ends.
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view part = name.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

// The zone a path names when it lies in a zoneinfo folder ("/usr/share/zoneinfo/Europe/Berlin",
// also under its "posix/" and "right/" variants).
std::optional<std::string_view> zone_of_path(std::string_view path) {
  static constexpr std::string_view kFolder = "zoneinfo/";
  // The last match counts, and no leading slash is required, so a relative link target works as
  // well as an absolute path. The view returned points into `path` and is not checked here;
  // callers pass it to plain_zone.
  const auto at = path.rfind(kFolder);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view zone = path.substr(at + kFolder.size());
  for (std::string_view variant : {"posix/", "right/"}) {
    if (zone.starts_with(variant)) zone.remove_prefix(variant.size());
  }
  return zone;
}

std::string_view trim_ascii(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

std::optional<std::string> from_tz(std::string_view tz) {
  // The colon goes first, so that ":/usr/share/zoneinfo/Asia/Tokyo" is still recognised as a path
  // below.
  if (tz.starts_with(':')) tz.remove_prefix(1);
  if (tz.starts_with('/')) {
    auto zone = zone_of_path(tz);
    if (!zone) return std::nullopt;
    tz = *zone;
  }
  if (!plain_zone(tz)) return std::nullopt;
  return std::string(tz);
}

std::optional<std::string> from_file(std::string_view contents) {
  // Without a newline find gives npos and substr takes the whole text. Only the first line counts:
  // a file that starts with a blank line names no zone.
  const std::string_view line = trim_ascii(contents.substr(0, contents.find('\n')));
  if (!plain_zone(line)) return std::nullopt;
  return std::string(line);
}

std::optional<std::string> from_link(std::string_view target) {
  auto zone = zone_of_path(target);
  if (!zone || !plain_zone(*zone)) return std::nullopt;
  return std::string(*zone);
}

}  // namespace

std::string zone_name_from(const TimeZoneSources& sources) {
  if (sources.tz) {
    if (auto zone = from_tz(*sources.tz)) return *zone;
  }
  if (sources.etc_timezone) {
    if (auto zone = from_file(*sources.etc_timezone)) return *zone;
  }
  if (sources.localtime_link) {
    if (auto zone = from_link(*sources.localtime_link)) return *zone;
  }
  return std::string(kFallbackZone);
}

TimeZoneSources time_zone_sources(const std::filesystem::path& etc_timezone) {
  TimeZoneSources sources;
  sources.tz = env_var("TZ");
  if (auto text = read_outside_file(etc_timezone, kSystemNameMaxBytes))
    sources.etc_timezone = std::move(*text);
  // With an error code a missing file, or one that is no link, leaves the source empty instead of
  // throwing.
  std::error_code error;
  const auto target = std::filesystem::read_symlink("/etc/localtime", error);
  if (!error) sources.localtime_link = target.string();
  return sources;
}

std::string local_zone_name() { return zone_name_from(time_zone_sources()); }

}  // namespace zorvi::os
