// The one line the session shows for a platform call that failed.
#pragma once

#include <string>
#include <string_view>

#include "platform/client_error.h"

namespace zorvi::coding {

inline constexpr std::string_view kUnknownAgent = "the portal does not know that agent";

// A failure without an answer: the error's own display text. An answer: the message of its body's
// {"error": {"message": "…"}} when the body is exactly one JSON document of that shape (the text
// as decoded, even when empty), else "the portal answered {status}".
std::string portal_error_text(const platform::ClientError& error);

// The same for the agent-bar and workflow calls, where a 404 answer without a message reads
// "the portal does not know that agent".
std::string agent_bar_error_text(const platform::ClientError& error);

}  // namespace zorvi::coding
