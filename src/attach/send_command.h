// Posting one command to the followed session.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/client_error.h"
#include "platform/http_client.h"
#include "remote/terminal_command.h"
#include "screen/session_screen.h"

namespace zorvi::attach {

// POST /api/v1/me/terminals/{id}/commands with the command as its body. Nothing is retried.
platform::ClientResult<void> post_command(const platform::HttpClient& client,
                                          std::string_view terminal_id,
                                          const remote::TerminalCommand& command);

// What the follow loop keeps while it follows one session.
struct FollowContext {
  const screen::SessionScreen& screen;
  const platform::HttpClient& client;
  std::string terminal_id;
};

// Posts the command; when that fails, shows "Not sent: {error}" as a problem line. True when sent.
bool send_command(FollowContext& context, const remote::TerminalCommand& command);

}  // namespace zorvi::attach
