// Chat conversation files: `/save` writes the conversation, `/load` and `chat --resume` read one.
//
// A file is UTF-8 text holding one JSON array of messages in conversation order, each written as
// {"role": …, "text": …} and pretty-printed with two-space indentation ("[]" when empty). On
// reading, an element may also be an array of two strings, role first; other members are
// ignored. Tool calls and tool results are saved as their role with an empty text, and every
// role but "system" and "assistant" comes back as a user message.
//
// Saving replaces the file atomically (a temporary file in the same folder renamed over it), so
// a failed save leaves the old file whole; an existing file keeps its permissions, a new one is
// readable by its owner only, as are folders the save creates.
#pragma once

#include <filesystem>
#include <string>

#include "model/chat_history.h"
#include "platform/client_error.h"

namespace zorvi::chat {

// The file text of `history` (the layout above, without a final line feed).
std::string chat_file_text(const model::ChatHistory& history);

// Writes `history` to `path`, creating missing folders. What stands at `path` and is no regular
// file (a FIFO, a socket, a device, through a link too) or may not be written is refused and left
// as it is. Failures: ClientError::Io with the system's error text ("not a regular file").
platform::ClientResult<void> chat_save(const model::ChatHistory& history,
                                       const std::filesystem::path& path);

// Reads the conversation at `path` into a new history without a word budget; nothing partial on
// failure. Failures are ClientError::Io: the system's error text, "stream did not contain valid
// UTF-8", or the JSON reader's message with its place ("missing field `text` at line 3 column
// 3").
platform::ClientResult<model::ChatHistory> chat_load(const std::filesystem::path& path);

}  // namespace zorvi::chat
