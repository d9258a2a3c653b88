// The parts a session runs with over the platform: the remote link to the portal's Terminal page
// (its entry poster and command stream), the agent bar (its client, stream task and card), and
// the loop over both, which gives the link a moment to post what it still holds when the session
// ends.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "bar/agent_bar_client.h"
#include "remote/remote_link.h"
#include "session/session.h"
#include "session/session_loop.h"

namespace zorvi::session {

struct LinkedOptions {
  remote::LinkLimits link{};
  bar::AgentBarOptions bar{};
  // What the loop runs with besides the bar (tests: the model provider, the idle wait).
  LoopParts loop{};
  // A placed session's "attached" line, written once the link has posted for the first time.
  std::function<void()> on_attached;
};

// The remote link, the agent bar and the loop, each over the view's session screen. A view
// without a session screen (tests) gets the link with its notices dropped and no agent bar.
SessionParts linked_parts(LinkedOptions options = {});

// The session's run journal as the remote link uses it (the Terminal page's history deletions);
// none without a journal.
std::optional<remote::JournalFolder> link_journal(const std::shared_ptr<RunJournal>& journal);

}  // namespace zorvi::session
