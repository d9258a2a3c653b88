#include "session/agent_settings.h"

#include <gtest/gtest.h>

#include "testkit/fake_platform.h"
#include "testkit/scoped_env.h"
#include "testkit/temp_home.h"

namespace zorvi::session {
namespace {

TEST(ContextChars, ReplacesTheThresholdOnlyWithAWholeUnsignedNumber) {
  struct Case {
    std::optional<std::string> value;
    std::optional<std::uint64_t> want;
  };
  // 24000 is the default, so it marks the refused texts. 18446744073709551615 is the largest
  // 64-bit value; one more overflows and is refused instead of wrapping.
  const Case cases[] = {
      {"5000", 5000},
      {"+5000", 5000},
      {"0", 0},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", 24000},
      {"5000 ", 24000},
      {" 5000", 24000},
      {"-5", 24000},
      {"++5", 24000},
      {"+", 24000},
      {"", 24000},
      {"abc", 24000},
      {std::nullopt, 24000},
  };
  for (const auto& c : cases) {
    testkit::ScopedEnv env(std::string(kContextCharsVar), c.value);
    EXPECT_EQ(session_coding_config().context_max_chars, c.want) << c.value.value_or("(unset)");
  }
}

TEST(DelegationDepth, TakesTheAnsweredDepthAndZeroOnAnyFailure) {
  testkit::FakePlatform platform;
  const platform::HttpClient client(platform.url(), std::string("tok"));
  struct Case {
    testkit::Reply answer;
    std::uint8_t want;
  };
  // A depth without "standing" counts as an unreadable answer. 300 does not fit the 8-bit depth
  // and must give 0, not the 44 that wrapping would leave.
  const Case cases[] = {
      {testkit::reply_json(200, R"({"depth":2,"standing":"anything"})"), 2},
      {testkit::reply_json(200, R"({"depth":2})"), 0},
      {testkit::reply_json(200, R"({"depth":300,"standing":"x"})"), 0},
      {testkit::reply(404, "not found"), 0},
      {testkit::reply_json(200, "[]"), 0},
  };
  for (const auto& c : cases) {
    // Registered anew for each case, before the call that asks for it.
    platform.server().on("GET", "/api/v1/me/delegation",
                         [&c](const testkit::RecordedRequest&) { return c.answer; });
    EXPECT_EQ(delegation_depth(client), c.want) << c.answer.body();
  }
}

TEST(SessionAgentSettings, CopiesTheCodingLimitsAndTheDepth) {
  agent::CodingAgentConfig config;
  EXPECT_EQ(session_agent_settings(config, 3).further_limit, 30000u);
  // 0.25 has an exact single-precision form, so narrowing loses nothing and the equality check
  // below holds.
  config.temperature = 0.25;
  config.further_limit = 777;
  const agent::AgentConfig settings = session_agent_settings(config, 3);
  EXPECT_EQ(settings.temperature, 0.25f);
  EXPECT_FALSE(settings.top_p);
  EXPECT_FALSE(settings.top_k);
  EXPECT_TRUE(settings.stop.empty());
  EXPECT_EQ(settings.max_iterations, 30u);
  EXPECT_EQ(settings.max_tokens, 1024u);
  EXPECT_EQ(settings.further_limit, 777u);
  EXPECT_EQ(settings.delegation_depth, 3u);
}

TEST(SessionSystemPrompt, EndsWithTheProjectBlock) {
  testkit::TempDir dir;
  const std::string prompt = session_system_prompt(agent::CodingAgentConfig{}, dir.path(), {});
  // The temporary folder is empty, so nothing follows "Top-level entries: " but the line end.
  const std::string block =
      "\n\n# Project\n\nProject folder: " + dir.path().string() + "\nTop-level entries: \n";
  EXPECT_TRUE(prompt.ends_with(block)) << prompt;
  EXPECT_TRUE(prompt.starts_with(std::string(agent::kCodingWorkRules)));
}

}  // namespace
}  // namespace zorvi::session
