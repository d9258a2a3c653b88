// The `chat` and `prompt` commands as the dispatcher runs them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "chat/streams.h"
#include "cli/session_commands.h"
#include "platform/client_error.h"
#include "platform/http_client.h"

namespace zorvi::chat {

// `zorvi chat`: chooses the model, then holds the conversation (repl::run).
platform::ClientResult<void> run_chat(const cli::Chat& chat, const platform::HttpClient& client,
                                      std::string daemon_url, const ChatStreams& streams);

// `zorvi prompt`: one prompt (from --input, else all of standard input, read before anything is
// sent), one answer on standard output without its reasoning, followed by a line feed unless it
// ends with one; with `json`, one compact JSON line with the answer and its statistics instead.
// Streamed (--stream), the answer is printed as it arrives. A failure prints no JSON line; text
// already streamed stays.
platform::ClientResult<void> run_prompt(const cli::Prompt& prompt, bool json,
                                        const platform::HttpClient& client,
                                        const ChatStreams& streams);

}  // namespace zorvi::chat
