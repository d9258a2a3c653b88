// A local stand-in of the platform for trying zorvi without an account: the test kit's fake
// platform with a demo account (one running model, the session's start routes, an empty agent
// bar) and a scripted model that does a small piece of real work with the coding tools: it lists
// the project's files, reads the README, proposes to fix a typo in it with edit_file, and then
// says what came of it. It is a development aid, not part of zorvi.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "testkit/fake_platform.h"

namespace zorvi::demo {

// The token the stand-in accepts; every other one is refused.
inline constexpr std::string_view kDemoToken = "zorvi-demo-token";
// The one running model.
inline constexpr std::string_view kDemoModel = "zorvi-demo";

// The typo of the sample project's README, and its fix.
inline constexpr std::string_view kTypo = "prints teh greeting";
inline constexpr std::string_view kTypoFixed = "prints the greeting";

// The scripted model's reply to one conversation, in the agent's text protocol (Thought /
// Action / Action Input / Final Answer). The reply depends only on the messages: the step is read
// from the model's own earlier replies after the latest request, and each observation decides
// what comes next, so the same conversation always gets the same reply.
std::string demo_reply(const std::vector<testkit::PredictMessage>& messages);

// The fake platform set up as the demo account. It listens on 127.0.0.1 from construction on.
class DemoPlatform {
 public:
  DemoPlatform();

  std::string url() const { return platform_.url(); }
  testkit::FakePlatform& platform() { return platform_; }

 private:
  testkit::FakePlatform platform_;
};

}  // namespace zorvi::demo
