// Posting one command to the followed session.
#pragma once

#include <string_view>

#include "platform/client_error.h"
#include "platform/http_client.h"
#include "remote/terminal_command.h"

namespace zorvi::attach {

// POST /api/v1/me/terminals/{id}/commands with the command as its body. Nothing is retried.
platform::ClientResult<void> post_command(const platform::HttpClient& client,
                                          std::string_view terminal_id,
                                          const remote::TerminalCommand& command);

}  // namespace zorvi::attach
