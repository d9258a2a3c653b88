// The `chat` loop: a conversation with one model of the platform, line by line.
//
// Each line that is not a command is added to the conversation as a user message and the whole
// conversation is sent as a ChatML transcript; the answer is printed (streamed piece by piece, or
// whole), and its visible part is kept as the assistant's message. Lines starting with "/" are
// commands: they show or change the settings, or clear, save and load the conversation, and are
// never sent. No failure of a request, a command or `--resume` ends the conversation: a failed
// request is reported and leaves the conversation as it was before its line. The conversation
// ends at the end of input, Ctrl-C at the prompt, `/exit` or `/quit`.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "chat/output.h"
#include "chat/settings.h"
#include "chat/streams.h"
#include "model/chat_history.h"
#include "platform/client_error.h"
#include "platform/http_client.h"

namespace zorvi::chat::repl {

// Runs the conversation to its end. Fails only when the line reader fails
// (ClientError::Io "the line editor: {}"), or, once the conversation has ended, when standard
// output could not be written.
platform::ClientResult<void> run(ChatSettings settings, const platform::HttpClient& client,
                                 const ChatStreams& streams);

// Runs one command line (its text after the leading "/", trimmed). Answers true when the
// conversation is to end. Every problem is a notice on `err`; nothing here fails.
bool handle_command(std::string_view text, ChatSettings& settings, model::ChatHistory& history,
                    Output& out, Output& err);

// `/journal-preload [on|off]`: reads or sets the daemon's preference with a freshly minted user
// token. `argument` is the rest of the line, trimmed.
void journal_preload(std::string_view argument, const platform::HttpClient& client,
                     const ChatSettings& settings, Output& out, Output& err,
                     std::chrono::milliseconds daemon_connect_timeout = std::chrono::seconds(5));

// The budget warning of an answer, dimmed on `err`; nothing without a signal or for a state
// other than "warn" and "over".
void print_budget_warning(const std::optional<platform::BudgetSignal>& signal, Output& err);

}  // namespace zorvi::chat::repl
