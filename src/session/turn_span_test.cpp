/*
 * Drives TurnSpan through a table that pairs each way a turn can end with text capture on and off.
 * Each row builds a span, runs a small lambda in it, finishes it unless the turn is meant to be
 * stopped, and lets it go out of scope. The checks then read the closed span back from the log
 * capture: first the fields every turn carries, then those that depend on the user, on the capture
 * setting and on the outcome.
 */
#include "session/turn_span.h"

#include <gtest/gtest.h>

#include "agent/audit/audit_sink.h"
#include "agent/trace/trace_text.h"
#include "base/log/capture.h"

namespace zorvi::session {
namespace {

namespace log = base::log;

enum class Outcome { Answer, Failure, Stopped };

struct Case {
  const char* name;
  bool capture;
  std::optional<std::string> user;
  Outcome outcome;
};

TEST(TurnSpan, RecordsTheTurnItsUserAndHowItEnded) {
  const std::vector<Case> cases = {
      {"answer, capture on", true, "u-1", Outcome::Answer},
      {"answer, capture off", false, "u-1", Outcome::Answer},
      {"failure, capture on, no user", true, std::nullopt, Outcome::Failure},
      {"failure, capture off", false, "u-1", Outcome::Failure},
      {"stopped, capture on", true, "u-1", Outcome::Stopped},
      {"stopped, capture off", false, std::nullopt, Outcome::Stopped},
  };
  for (const Case& c : cases) {
    // Both scopes must exist before the TurnSpan, since its constructor already asks whether the
    // span is enabled and whether text is captured.
    log::Capture capture;
    agent::trace_text::ScopedCaptureForTesting text(c.capture);
    {
      // The enclosing block ends the span's life before the checks: destruction closes it and, for
      // a stopped turn, writes the cancelled error.
      TurnSpan span(TurnInfo{"zorvi", "turn-1", "run-1", c.user}, "rename token=abc123");
      auto result = span.run([&]() -> agent::AgentResult<agent::RunOutput> {
        if (c.outcome == Outcome::Failure) {
          return std::unexpected(agent::AgentError{agent::AgentError::Internal{"boom"}});
        }
        // A stopped row takes this path too. Its answer is simply never handed to finish(), so the
        // destructor finds the span still armed.
        agent::RunOutput output;
        output.answer = "Renamed.";
        return output;
      });
      // A stopped turn never gets its result: the task unwinds past `finish`.
      if (c.outcome != Outcome::Stopped) span.finish(result);
    }
    const auto span = capture.span("invoke_agent");
    ASSERT_TRUE(span) << c.name;
    EXPECT_TRUE(span->closed) << c.name;
    EXPECT_EQ(span->target, kTurnSpanTarget) << c.name;
    EXPECT_EQ(span->field("otel.name"), log::Value("invoke_agent zorvi")) << c.name;
    EXPECT_EQ(span->field("gen_ai.agent.id"), log::Value("turn-1")) << c.name;
    EXPECT_EQ(span->field("gen_ai.conversation.id"), log::Value("run-1")) << c.name;
    // The user only ever as its hash, capture or not.
    if (c.user) {
      EXPECT_EQ(span->field("user.id"), log::Value(agent::sha256_hex("u-1"))) << c.name;
    } else {
      // The field is declared on every span, so the check is that no value was recorded for it,
      // not that it is absent.
      EXPECT_FALSE(span->recorded("user.id")) << c.name;
    }
    EXPECT_EQ(span->recorded("gen_ai.input.messages"), c.capture) << c.name;
    if (c.capture) {
      const std::string input = span->field("gen_ai.input.messages").to_string();
      // Finding "rename" proves the request text was recorded, so the missing token below is due
      // to redaction and not to an empty field.
      EXPECT_NE(input.find("rename"), std::string::npos) << input;
      EXPECT_EQ(input.find("abc123"), std::string::npos) << input;  // redacted
    }
    // True for the first row alone: a failure has no answer to render, and a stopped turn never
    // reaches finish().
    EXPECT_EQ(span->recorded("gen_ai.output.messages"), c.capture && c.outcome == Outcome::Answer)
        << c.name;
    switch (c.outcome) {
      case Outcome::Answer:
        EXPECT_FALSE(span->recorded("error.type")) << c.name;
        break;
      case Outcome::Failure:
        EXPECT_EQ(span->field("error.type"), log::Value("Internal")) << c.name;
        EXPECT_EQ(span->field("otel.status_code"), log::Value("error")) << c.name;
        // The error's type and status code are recorded whatever the setting, while its
        // description counts as message text and follows the capture switch.
        EXPECT_EQ(span->recorded("otel.status_description"), c.capture) << c.name;
        break;
      case Outcome::Stopped:
        EXPECT_EQ(span->field("error.type"), log::Value("cancelled")) << c.name;
        EXPECT_EQ(span->field("otel.status_code"), log::Value("error")) << c.name;
        if (c.capture) {
          EXPECT_EQ(span->field("otel.status_description"), log::Value(std::string(kTurnCancelled)))
              << c.name;
        } else {
          EXPECT_FALSE(span->recorded("otel.status_description")) << c.name;
        }
        break;
    }
  }
}

}  // namespace
}  // namespace zorvi::session
