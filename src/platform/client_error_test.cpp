/*
 * Pins the exact wording of the client's errors and the rules for the budget headers, since users
 * read these texts directly. Header parsing and message wording are tested apart: one table feeds
 * raw header values to from_header_values, the other builds BudgetSignal records itself. A change
 * to a text or a fallback therefore shows up in the row that describes it.
 */
#include "platform/client_error.h"

#include <gtest/gtest.h>

namespace zorvi::platform {
namespace {

TEST(ClientErrorText, DisplayTexts) {
  EXPECT_EQ(ClientError::http("operation timed out").display(), "HTTP error: operation timed out");
  EXPECT_EQ(ClientError::server(402, "budget exhausted").display(),
            "Server error 402: budget exhausted");
  // The space after the colon stays even when the body is empty, and the next case shows that the
  // body is not trimmed.
  EXPECT_EQ(ClientError::server(500, "").display(), "Server error 500: ");
  EXPECT_EQ(ClientError::server(404, " padded \n").display(), "Server error 404:  padded \n");
  EXPECT_EQ(ClientError::io("disk full").display(), "I/O error: disk full");
  EXPECT_EQ(ClientError::not_authenticated().display(), "Not authenticated — sign in first");
  EXPECT_EQ(ClientError::other("x").display(), "x");
  // This goes through the fmt::formatter specialisation in the header instead of calling display
  // directly.
  EXPECT_EQ(fmt::format("zorvi: {}", ClientError::other("x")), "zorvi: x");
  EXPECT_EQ(sse_event_too_large(8388608).display(),
            "SSE event exceeded 8388608 bytes without a boundary");
  EXPECT_EQ(sse_event_too_large(8388608).kind(), ClientError::Kind::Other);
}

TEST(BudgetSignalHeaders, StateAndFraction) {
  using S = std::optional<std::string_view>;
  struct Case {
    S state;
    S fraction;
    std::optional<BudgetSignal> signal;
  };
  // Each row spells out Case so that the braces form an initializer list the loop can walk. A
  // state must be visible ASCII, yet " Warn\t" passes and keeps its blanks and case. Rows with an
  // unreadable fraction expect 1.0, not a missing signal; " 0.5" is among them because from_chars
  // skips no leading white space.
  for (const Case& c : {
           Case{std::nullopt, "0.5", std::nullopt},
           Case{"warn\x01", "0.5", std::nullopt},
           Case{"caf\xC3\xA9", "0.5", std::nullopt},
           Case{"warn", "0.8", BudgetSignal{"warn", 0.8}},
           Case{" Warn\t", "0.8", BudgetSignal{" Warn\t", 0.8}},
           Case{"over", std::nullopt, BudgetSignal{"over", 1.0}},
           Case{"warn", "abc", BudgetSignal{"warn", 1.0}},
           Case{"warn", "", BudgetSignal{"warn", 1.0}},
           Case{"warn", " 0.5", BudgetSignal{"warn", 1.0}},
           Case{"warn", "0x10", BudgetSignal{"warn", 1.0}},
           Case{"warn", "+1.5", BudgetSignal{"warn", 1.5}},
           Case{"warn", "-.25", BudgetSignal{"warn", -0.25}},
           Case{"warn", "5.", BudgetSignal{"warn", 5.0}},
           Case{"warn", "2E-1", BudgetSignal{"warn", 0.2}},
           Case{"warn", "+-1", BudgetSignal{"warn", 1.0}},
           Case{"warn", "1e", BudgetSignal{"warn", 1.0}},
           Case{"warn", "1e-400", BudgetSignal{"warn", 0.0}},
           // Not finite: counts as unreadable.
           Case{"warn", "inf", BudgetSignal{"warn", 1.0}},
           Case{"warn", "NaN", BudgetSignal{"warn", 1.0}},
           Case{"warn", "1e400", BudgetSignal{"warn", 1.0}},
       }) {
    // The whole optional is compared, so state and fraction must both match exactly. For 1e-400
    // that means the fallback 1.0 would be noticed, as 0.0 is expected.
    EXPECT_EQ(BudgetSignal::from_header_values(c.state, c.fraction), c.signal)
        << c.state.value_or("<none>") << " / " << c.fraction.value_or("<none>");
  }
}

TEST(BudgetSignalMessage, RoundsAndNamesOnlyExactStates) {
  struct Case {
    const char* state;
    double fraction;
    std::optional<std::string> message;
  };
  // The 0.125 row tells rounding half away from zero (13) from rounding half to even (12).
  // Fractions above 1 are not capped, so 1.5 reads 150%. The last rows differ from a known state
  // in case, a trailing blank or the whole word and must give no message.
  for (const Case& c : {
           Case{"warn", 0.8, "warning: budget warn — 80% of this month's cap is spent"},
           Case{"over", 1.0,
                "warning: budget over — 100% of this month's cap is spent; a hard cap answers 402"},
           Case{"warn", 0.125, "warning: budget warn — 13% of this month's cap is spent"},
           Case{"over", 1.04,
                "warning: budget over — 104% of this month's cap is spent; a hard cap answers 402"},
           Case{"warn", 1.5, "warning: budget warn — 150% of this month's cap is spent"},
           Case{"warn", 0.0, "warning: budget warn — 0% of this month's cap is spent"},
           Case{"WARN", 0.8, std::nullopt},
           Case{"Warn", 0.8, std::nullopt},
           Case{"over ", 0.8, std::nullopt},
           Case{"ok", 0.8, std::nullopt},
       }) {
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ((BudgetSignal{c.state, c.fraction}.message()), c.message) << c.state << c.fraction;
  }
}

}  // namespace
}  // namespace zorvi::platform
