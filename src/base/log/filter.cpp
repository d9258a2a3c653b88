/*
 * Turns directive text into a list in which the first match is the answer. `parse` splits at
 * commas, reads each directive, then sorts by target length and notes the highest level; `enabled`
 * walks the sorted list. The first directive that does not parse ends the work with an error, so
 * no partial filter is returned.
 */
#include "base/log/filter.h"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "base/text/ascii.h"
#include "base/text/white_space.h"

namespace zorvi::base::log {
namespace {

// `enabled` compares these numbers directly, so "off" has to rank below the real levels and a more
// verbose level has to have a larger number.
std::optional<int> parse_level(std::string_view word) {
  static constexpr std::array<std::pair<std::string_view, int>, 6> kLevels{{
      {"off", 0},
      {"error", static_cast<int>(Level::Error)},
      {"warn", static_cast<int>(Level::Warn)},
      {"info", static_cast<int>(Level::Info)},
      {"debug", static_cast<int>(Level::Debug)},
      {"trace", static_cast<int>(Level::Trace)},
  }};
  for (const auto& [name, value] : kLevels) {
    if (text::equals_ignore_ascii_case(word, name)) return value;
  }
  return std::nullopt;
}

std::string invalid(std::string_view directive) {
  return "invalid filter directive `" + std::string(directive) +
         "`: expected a level (off, error, warn, info, debug, trace) or target=level";
}

}  // namespace

std::expected<Filter, std::string> Filter::parse(std::string_view directives) {
  Filter filter;
  while (true) {
    const std::size_t comma = directives.find(',');
    const std::string_view item = text::trim(directives.substr(0, comma));
    if (!item.empty()) {
      Directive d;
      const std::size_t eq = item.find('=');
      std::optional<int> level;
      if (eq == std::string_view::npos) {
        level = parse_level(item);
      } else {
        d.target = std::string(text::trim(item.substr(0, eq)));
        level = parse_level(text::trim(item.substr(eq + 1)));
        // "=debug" is refused, because an empty target is how a bare level is stored and it would
        // pass for one.
        if (d.target.empty()) level.reset();
      }
      if (!level) return std::unexpected(invalid(item));
      d.level = *level;
      filter.directives_.push_back(std::move(d));
    }
    if (comma == std::string_view::npos) break;
    directives.remove_prefix(comma + 1);
  }
  // Longest target first; among equal targets the later directive wins (stable sort of the
  // reversed list keeps later ones first).
  std::reverse(filter.directives_.begin(), filter.directives_.end());
  // "info,agent=warn,agent=debug" becomes agent=debug, agent=warn, info, so the target "agent::x"
  // gets debug.
  std::stable_sort(
      filter.directives_.begin(), filter.directives_.end(),
      [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  // An upper bound for quick refusals: a directive hidden by a later one still counts.
  for (const auto& d : filter.directives_) filter.max_level_ = std::max(filter.max_level_, d.level);
  return filter;
}

bool Filter::enabled(Level level, std::string_view target) const {
  for (const auto& d : directives_) {
    // The first match decides even when it refuses: under "debug,agent=warn" an info event from
    // "agent::x" is dropped. The prefix is plain text, so "agent" matches "agents" too.
    if (target.starts_with(d.target)) return static_cast<int>(level) <= d.level;
  }
  return false;
}

}  // namespace zorvi::base::log
