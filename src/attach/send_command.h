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

// POST {terminal}/commands (the followed session's remote::terminal_path) with the command as
// its body. Nothing is retried.
platform::ClientResult<void> post_command(const platform::HttpClient& client,
                                          const platform::ApiPath& terminal,
                                          const remote::TerminalCommand& command);

// What the follow loop keeps while it follows one session.
struct FollowContext {
  const screen::SessionScreen& screen;
  const platform::HttpClient& client;
  platform::ApiPath terminal;  // the session's remote::terminal_path
};

// Posts the command; when that fails, shows "Not sent: {error}" as a problem line. True when sent.
bool send_command(FollowContext& context, const remote::TerminalCommand& command);

}  // namespace zorvi::attach
