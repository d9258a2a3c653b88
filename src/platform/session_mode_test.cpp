/*
 * Checks which spellings SessionMode::parse accepts and which near misses it turns down, comparing
 * modes by their words.
 */
#include "platform/session_mode.h"

#include <gtest/gtest.h>

namespace zorvi::platform {
namespace {

TEST(SessionModeWords, ParseTrimsAndIgnoresAsciiCase) {
  struct Case {
    std::string_view text;
    std::optional<SessionMode> mode;
  };
  // The bytes E3 80 80 are U+3000, a white space outside ASCII. The literal is split after them
  // because the "a" of "auto" would otherwise be read as another digit of the \x80 escape.
  for (const Case& c : {Case{" Plan ", SessionMode::Plan}, Case{"MANUAL", SessionMode::Manual},
                        Case{"auto", SessionMode::Auto},
                        Case{"\t\xE3\x80\x80"
                             "auto\n",
                             SessionMode::Auto},
                        Case{"plans", std::nullopt}, Case{"man", std::nullopt},
                        Case{"", std::nullopt}, Case{"au to", std::nullopt}}) {
    const auto parsed = SessionMode::parse(c.text);
    // Stops on a mismatch, so c.mode is not dereferenced while empty below.
    ASSERT_EQ(parsed.has_value(), c.mode.has_value()) << c.text;
    if (parsed) {
      EXPECT_EQ(parsed->word(), c.mode->word()) << c.text;
    }
  }
}

}  // namespace
}  // namespace zorvi::platform
