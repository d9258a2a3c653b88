// Level filter from directives such as "info" or "warn,agent::execution=debug".
//
// Directives are comma-separated; each is a level name ("trace", "debug", "info", "warn",
// "error", "off") or `target prefix=level`. An event passes when the most specific directive
// whose target prefix matches its target (the longest prefix; a bare level matches every target)
// allows its level; an event that no directive matches is dropped. Level names are read without
// regard to ASCII case; blanks around directives and empty directives are ignored.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/log/log.h"

namespace zorvi::base::log {

class Filter {
 public:
  // Allows nothing.
  Filter() = default;

  // Fails with the parser's message naming the directive that does not parse.
  static std::expected<Filter, std::string> parse(std::string_view directives);

  bool enabled(Level level, std::string_view target) const;
  // The most verbose level any directive allows, as a number (0 when everything is off).
  int max_level() const { return max_level_; }

 private:
  struct Directive {
    std::string target;  // empty: every target
    int level;           // 0: off
  };
  std::vector<Directive> directives_;  // most specific first
  int max_level_ = 0;
};

}  // namespace zorvi::base::log
