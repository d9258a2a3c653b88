// What a session shows, in the form in which it is mirrored to the portal's Terminal page.
//
// The screens build one `RemoteEntry` for each request, step, result, edit, checklist, answer,
// note, problem and mode change they show, and hand it to the remote link (remote_port.h); the
// attach view draws entries it receives back (`SessionScreen::show_entry`). The record is plain
// data here; its JSON form belongs to the remote link, which sits above the screens.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "platform/session_mode.h"

namespace zorvi::screen {

// One checklist item as mirrored: its text and one of the words "pending", "active", "done",
// "failed" (read back as free text).
struct RemotePlanItem {
  std::string text;
  std::string status;
  bool operator==(const RemotePlanItem&) const = default;
};

struct RemoteEntry {
  struct Request {
    std::string text;
    bool operator==(const Request&) const = default;
  };
  struct Step {
    std::string label, arg, note;
    bool operator==(const Step&) const = default;
  };
  struct Result {
    std::string text;
    bool failed = false;
    bool operator==(const Result&) const = default;
  };
  struct Diff {
    std::uint64_t start = 0;
    std::vector<std::string> removed, added;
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
    std::string call, question, label, arg;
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
    platform::SessionMode mode = platform::SessionMode::Plan;
    bool operator==(const Mode& o) const { return mode == o.mode; }
  };
  struct Sharing {
    bool on = false;
    bool operator==(const Sharing&) const = default;
  };

  using Value = std::variant<Request, Step, Result, Diff, Checklist, Answer, Note, Problem, Ask,
                             Answered, Busy, Mode, Sharing>;
  Value value;
  bool operator==(const RemoteEntry&) const = default;
};

}  // namespace zorvi::screen
