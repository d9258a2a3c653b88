#include "chat/chat_file.h"

#include <sys/stat.h>

#include <system_error>
#include <vector>

#include "base/json/record.h"
#include "base/json/writer.h"
#include "base/text/utf8.h"
#include "os/files.h"
#include "os/outside_file.h"

namespace zorvi::chat {

namespace {

using platform::ClientError;
using platform::ClientResult;
namespace fs = std::filesystem;

constexpr fs::perms kOwnerFile = fs::perms::owner_read | fs::perms::owner_write;
constexpr fs::perms kOwnerFolder = fs::perms::owner_all;

// One element of the file.
struct StoredMessage {
  std::string role;
  std::string text;
};

bool read_json(base::json::Reader& r, StoredMessage& x) {
  return base::json::RecordReader(r, "StoredMessage")
      .field("role", x.role)
      .field("text", x.text)
      .read();
}

std::string json_string(std::string_view text) {
  base::json::Writer w;
  w.string(text);
  // A string alone always writes (invalid UTF-8 is replaced).
  return w.finish().value_or("\"\"");
}

model::PromptRole role_of(std::string_view word) {
  if (word == "system") return model::PromptRole::System;
  if (word == "assistant") return model::PromptRole::Assistant;
  return model::PromptRole::User;
}

// The permissions of the file at `path` when it exists, else those of a new conversation file.
fs::perms mode_for(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
    return static_cast<fs::perms>(info.st_mode & 07777);
  }
  return kOwnerFile;
}

ClientError io_error(std::error_code error) { return ClientError::io(error.message()); }

}  // namespace

std::string chat_file_text(const model::ChatHistory& history) {
  const auto& messages = history.messages();
  if (messages.empty()) return "[]";
  std::string out = "[";
  bool first = true;
  for (const model::PromptMessage& message : messages) {
    out += first ? "\n" : ",\n";
    first = false;
    const auto* text = std::get_if<model::PromptContent::Text>(&message.content.value);
    out += "  {\n    \"role\": ";
    out += json_string(model::role_word(message.role));
    out += ",\n    \"text\": ";
    out += json_string(text ? std::string_view(text->text) : std::string_view());
    out += "\n  }";
  }
  out += "\n]";
  return out;
}

ClientResult<void> chat_save(const model::ChatHistory& history, const fs::path& path) {
  const std::string text = chat_file_text(history);
  const fs::path folder = path.parent_path();
  if (!folder.empty()) {
    if (auto made = os::create_folders(folder, kOwnerFolder); !made) {
      return std::unexpected(io_error(made.error()));
    }
  }
  // Replacing goes through a rename, which neither the file's own permissions nor its kind stop:
  // a FIFO, a socket or a device would be swapped for a regular file, a read-only file overwritten.
  if (auto allowed = os::check_may_write(path); !allowed) {
    return std::unexpected(io_error(allowed.error()));
  }
  if (auto written = os::replace_file(path, text, mode_for(path)); !written) {
    return std::unexpected(io_error(written.error()));
  }
  return {};
}

ClientResult<model::ChatHistory> chat_load(const fs::path& path) {
  // The path is the person's, and may name a FIFO or a device: neither may hold or flood the chat.
  auto bytes = os::read_outside_file(path, os::kWholeTextMaxBytes);
  if (!bytes) return std::unexpected(io_error(bytes.error()));
  if (!base::text::is_valid_utf8(*bytes)) {
    return std::unexpected(ClientError::io("stream did not contain valid UTF-8"));
  }
  auto stored = base::json::parse_record<std::vector<StoredMessage>>(*bytes);
  if (!stored) return std::unexpected(ClientError::io(stored.error().to_string()));
  model::ChatHistory history;
  for (StoredMessage& message : *stored) {
    history.push(model::PromptMessage::text(role_of(message.role), std::move(message.text)));
  }
  return history;
}

}  // namespace zorvi::chat
