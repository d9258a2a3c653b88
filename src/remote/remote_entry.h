// What a session shows, in the form it travels to the portal's Terminal page: one `RemoteEntry`
// per request, step, result, edit, checklist, answer, note, problem, question, decision, busy
// mark, mode change and sharing change.
//
// Written as a generic JSON object (keys in ascending byte order, every field present); read back
// from an object ("kind" anywhere, other keys skipped) or from the array form (kind first, then
// the fields in declared order).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/reader.h"
#include "platform/session_mode.h"

namespace zorvi::remote {

using platform::SessionMode;

// One item of a checklist entry; the status is free text ("pending", "active", "done",
// "failed" when the session writes it).
struct RemotePlanItem {
  std::string text;
  std::string status;
  bool operator==(const RemotePlanItem&) const = default;

  static nlohmann::json list_to_value(const std::vector<RemotePlanItem>& items);
};

// A request typed on the Terminal page (or sent by `attach`) as the session takes it: its text,
// and the id its message command gave, which the request entry posted for it carries back.
struct PageMessage {
  std::string text;
  std::optional<std::string> id = std::nullopt;
  bool operator==(const PageMessage&) const = default;
};

struct RemoteEntry {
  struct Request {
    std::string text;
    bool operator==(const Request&) const = default;
  };
  struct Step {
    std::string label;
    std::string arg;
    std::string note;
    bool operator==(const Step&) const = default;
  };
  struct Result {
    std::string text;
    bool failed = false;
    bool operator==(const Result&) const = default;
  };
  struct Diff {
    std::uint64_t start = 0;
    std::vector<std::string> removed;
    std::vector<std::string> added;
    bool operator==(const Diff&) const = default;
  };
  struct Checklist {
    std::string goal;
    std::vector<RemotePlanItem> items;
    bool operator==(const Checklist&) const = default;
  };
  struct Answer {
    std::string text;
    bool operator==(const Answer&) const = default;
  };
  struct Note {
    std::string text;
    bool operator==(const Note&) const = default;
  };
  struct Problem {
    std::string text;
    bool operator==(const Problem&) const = default;
  };
  struct Ask {
    std::string call;
    std::string question;
    std::string label;
    std::string arg;
    bool operator==(const Ask&) const = default;
  };
  struct Answered {
    std::string call;
    bool allow = false;
    bool operator==(const Answered&) const = default;
  };
  struct Busy {
    bool busy = false;
    bool operator==(const Busy&) const = default;
  };
  struct Mode {
    SessionMode mode = SessionMode::Manual;
    bool operator==(const Mode& o) const { return mode == o.mode; }
  };
  struct Sharing {
    bool on = false;
    bool operator==(const Sharing&) const = default;
  };

  using Value = std::variant<Request, Step, Result, Diff, Checklist, Answer, Note, Problem, Ask,
                             Answered, Busy, Mode, Sharing>;
  Value value;
  // The id of the message command this entry stands for, as that command gave it: on the request
  // the session posts for the message, on the note posted in that request's place, and on the
  // busy mark that begins the message's work. Written as "id"; a request that came otherwise, and
  // its work, have none.
  std::optional<std::string> id = std::nullopt;

  bool operator==(const RemoteEntry&) const = default;

  // The variant's kind word ("request", "step", …).
  std::string_view kind() const;
  // The entry as a JSON object with every field (sorted keys when written), and "id" when it has
  // one.
  nlohmann::json to_value() const;
  // Reads an entry from a value already parsed; "id" is taken when it can name a message
  // (is_message_id) in the object form, other extra keys ("subagent" among them) are skipped.
  static base::json::Result<RemoteEntry> deserialize(const nlohmann::json& value);
};

// Reads an entry object as the link queued it. A sub-agent's answer (an `answer` whose object
// holds "subagent", whatever its value) becomes the note "Subagent's answer: {text}", so that only
// the session's own answers read as answers; none when the value is no entry.
std::optional<RemoteEntry> read_relayed_entry(const nlohmann::json& value);

// The most bytes a message id may have.
inline constexpr std::size_t kMessageIdLimit = 64;
// Whether `id` can name a message: at most kMessageIdLimit printable ASCII bytes. Any other id,
// wherever it is read (a command, an entry read back), counts as none: it never makes what carries
// it unreadable, and it never makes a posted entry larger than a few bytes.
bool is_message_id(std::string_view id);
// Reads the value of an "id" member, whatever it is: a string that can name a message gives it,
// anything else (another type, a longer or unprintable string) gives none and is skipped.
bool read_message_id(base::json::Reader& r, std::optional<std::string>& out);

// Reads one item: {"text", "status"} (other keys skipped) or [text, status].
bool read_json(base::json::Reader& r, RemotePlanItem& item);

// The words of the thirteen kinds, in declared order.
extern const std::string_view kRemoteEntryKinds[13];

// Reads a mode field: "plan", "manual" or "auto" (exact), or an object whose only key is one of
// them with null or {} as its value.
bool read_mode_field(base::json::Reader& r, SessionMode& out);

// Compact JSON text of a generic value (sorted keys, UTF-8 kept, invalid UTF-8 replaced).
std::string compact_text(const nlohmann::json& value);

}  // namespace zorvi::remote
