#include "base/text/terminal_safe.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zorvi::base::text {
namespace {

struct Case {
  const char* name;
  std::string input;
  std::string expected;
};

TEST(NeutralizeControls, WritesControlsAsCodePoints) {
  const std::vector<Case> cases = {
      {"plain text unchanged", "Server error 500: nope — ü", "Server error 500: nope — ü"},
      {"tab and line feed kept", "a\tb\nc", "a\tb\nc"},
      {"escape sequence", "\x1b[2Jgone", "U+001B[2Jgone"},
      {"carriage return", "ok\rfake", "okU+000Dfake"},
      {"bell and nul", std::string("\a\0x", 3), "U+0007U+0000x"},
      {"delete", "\x7f", "U+007F"},
      {"C1 CSI as a character", std::string("\xC2\x9B") + "31m", "U+009B31m"},
      {"raw C1 byte is ill-formed", std::string("\x9B") + "31m",
       std::string("\xEF\xBF\xBD") + "31m"},
      {"NEL is C1", "\xC2\x85", "U+0085"},
      {"first non-control above C1 kept", "\xC2\xA0", "\xC2\xA0"},
  };
  for (const Case& c : cases) EXPECT_EQ(neutralize_controls(c.input), c.expected) << c.name;
}

}  // namespace
}  // namespace zorvi::base::text
