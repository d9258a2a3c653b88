// What the Terminal page, or `attach` in another terminal, sends to a session: a request, a
// decision on a question, a stop, a change of sharing or mode, an action on a run, or an order to
// forget history. Written field by field in declared order with "kind" first; read from an
// object ("kind" anywhere) or the array form. A kind word this program does not know reads as
// `Unknown`, which the session ignores.
//
// `attach` gives each message an id of its own ("id"): the session puts it on the request entry it
// posts for that message, and a Stop that names it stops that message's work and nothing else.
// An id that cannot name a message (is_message_id) reads as none, so it never makes a command
// that reads without it unreadable.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/error.h"
#include "platform/session_mode.h"

namespace zorvi::remote {

// The two commands that may name a message, declared apart so that their ids can default to none
// where the union is made.
struct TerminalMessage {
  std::string text;
  std::optional<std::string> id = std::nullopt;  // none from the Terminal page
  bool operator==(const TerminalMessage&) const = default;
};
// Names the message whose work it stops; none (the Terminal page's): the work running.
struct TerminalStop {
  std::optional<std::string> id = std::nullopt;
  bool operator==(const TerminalStop&) const = default;
};

struct TerminalCommand {
  using Message = TerminalMessage;
  struct Decision {
    std::string call;
    bool allow = false;
    bool operator==(const Decision&) const = default;
  };
  using Stop = TerminalStop;
  struct StopSubagent {
    std::string subagent;
    bool operator==(const StopSubagent&) const = default;
  };
  struct Local {
    bool operator==(const Local&) const = default;
  };
  struct Pause {
    std::string run;
    bool operator==(const Pause&) const = default;
  };
  struct Resume {
    std::string run;
    std::string goal;
    bool operator==(const Resume&) const = default;
  };
  struct End {
    std::string run;
    bool operator==(const End&) const = default;
  };
  struct Mode {
    platform::SessionMode mode = platform::SessionMode::Manual;
    bool operator==(const Mode& o) const { return mode == o.mode; }
  };
  struct ForgetHistory {
    bool everything = false;
    std::vector<std::string> runs;
    bool operator==(const ForgetHistory&) const = default;
  };
  struct Remote {
    bool operator==(const Remote&) const = default;
  };
  struct Unknown {
    bool operator==(const Unknown&) const = default;
  };

  using Value = std::variant<Message, Decision, Stop, StopSubagent, Local, Pause, Resume, End, Mode,
                             ForgetHistory, Remote, Unknown>;
  Value value;

  bool operator==(const TerminalCommand&) const = default;

  // The kind word as written ("unknown" for Unknown).
  std::string_view kind() const;
  // One compact JSON object, keys in declared order with "kind" first.
  std::string to_json() const;
  // Reads one JSON text; only white space may follow the value.
  static base::json::Result<TerminalCommand> from_json_str(std::string_view text);
};

}  // namespace zorvi::remote
