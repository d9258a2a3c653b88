#include "coding/portal_error.h"

#include <gtest/gtest.h>

#include <string>

namespace zorvi::coding {
namespace {

using platform::ClientError;

struct ErrorCase {
  std::string name;
  ClientError error;
  std::string portal;     // portal_error_text
  std::string agent_bar;  // agent_bar_error_text
};

TEST(PortalErrorText, ShowsTheAnswersMessageElseTheStatusAndForTheBarAnUnknownAgent) {
  const std::string message = R"({"error":{"message":"slow down, \"please\" \u00e9","code":7}})";
  const ErrorCase cases[] = {
      {"message of a 429", ClientError::server(429, message), "slow down, \"please\" é",
       "slow down, \"please\" é"},
      {"404 without a body", ClientError::server(404, ""), "the portal answered 404",
       std::string(kUnknownAgent)},
      {"404 with a message", ClientError::server(404, R"({"error":{"message":"gone"}})"), "gone",
       "gone"},
      {"HTML page", ClientError::server(500, "<html><body>oops</body></html>"),
       "the portal answered 500", "the portal answered 500"},
      {"error is a string", ClientError::server(400, R"({"error":"bad"})"),
       "the portal answered 400", "the portal answered 400"},
      {"message is a number", ClientError::server(400, R"({"error":{"message":3}})"),
       "the portal answered 400", "the portal answered 400"},
      {"message is null", ClientError::server(404, R"({"error":{"message":null}})"),
       "the portal answered 404", std::string(kUnknownAgent)},
      {"empty message", ClientError::server(409, R"({"error":{"message":""}})"), "", ""},
      {"trailing characters", ClientError::server(400, R"({"error":{"message":"x"}} x)"),
       "the portal answered 400", "the portal answered 400"},
      {"blank space after the document",
       ClientError::server(400, " {\"error\":{\"message\":\"x\"}}\n"), "x", "x"},
      {"not an object", ClientError::server(400, R"([{"message":"x"}])"), "the portal answered 400",
       "the portal answered 400"},
      {"nested too deep", ClientError::server(502, std::string(5000, '[')),
       "the portal answered 502", "the portal answered 502"},
      {"connection failure", ClientError::http("error sending request"),
       "HTTP error: error sending request", "HTTP error: error sending request"},
      {"not signed in", ClientError::not_authenticated(), "Not authenticated — sign in first",
       "Not authenticated — sign in first"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(portal_error_text(c.error), c.portal) << c.name;
    EXPECT_EQ(agent_bar_error_text(c.error), c.agent_bar) << c.name;
  }
}

}  // namespace
}  // namespace zorvi::coding
