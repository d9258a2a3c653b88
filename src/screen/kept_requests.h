// The requests a session screen took beside the one a wait answered, each the request of a later
// wait, in the order taken: the person's line (shown as sent already), or what the Terminal page
// gave (a message, or the page ending the session: none).
//
// A kept line is an entry of the screen's owner of Ctrl-C, entered last and not begun: the Ctrl-C
// that owner gives it (the first past its Enter) drops it at once, said to be stopped, and it never
// runs; the Ctrl-C after that one are the running work's. Nor does a line go unsaid when the
// session ends before it runs: it is named and said not to have run. Thread-safe.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "base/sync/task.h"
#include "screen/ctrl_c_owner.h"
#include "screen/messages.h"
#include "screen/remote_entry.h"
#include "screen/session_screen.h"

namespace zorvi::screen {

class KeptRequests {
 public:
  using Request = std::variant<EnteredLine, std::optional<PageMessage>>;

  explicit KeptRequests(std::shared_ptr<CtrlCOwner> ctrl_c);
  KeptRequests(const KeptRequests&) = delete;
  KeptRequests& operator=(const KeptRequests&) = delete;
  // Stops watching for the kept lines' Ctrl-C.
  ~KeptRequests();

  // Why a kept line never ran.
  enum class Dropped : std::uint8_t { Stopped, SessionEnded };
  // Keeps the person's line. `watch` makes the signal a Ctrl-C counted past a mark raises, to see
  // the line's Ctrl-C come; `say` tells the person why the line was dropped (from a task of its
  // own when it was stopped).
  using Watch = std::function<StopSignal(CtrlCMark past)>;
  using Say = std::function<void(const EnteredLine& line, Dropped why)>;
  void keep_line(EnteredLine line, Watch watch, Say say);
  void keep(std::optional<PageMessage> given);
  // The next kept request that still stands, with the Ctrl-C up to `now` given: a line given one
  // is dropped, said.
  std::optional<Request> take(CtrlCMark now);
  // Drops every kept line, each said not to have run: the session ends.
  void drop_lines();

 private:
  struct Line {
    enum class State : std::uint8_t { Kept, Taken, Dropped };
    Line(EnteredLine e, CtrlCOwner::Entry n, Say w)
        : entered(std::move(e)), entry(n), say(std::move(w)) {}
    EnteredLine entered;
    CtrlCOwner::Entry entry;
    Say say;
    State state = State::Kept;
  };

  // Marks `line` dropped; true when it stood till now (neither taken nor dropped), so that it is
  // said once. It leaves the owner of Ctrl-C either way.
  bool drop(Line& line);
  // Waits for the Ctrl-C given to `line`, and drops it then.
  void watch(const std::shared_ptr<Line>& line, const Watch& watch);

  std::shared_ptr<CtrlCOwner> ctrl_c_;
  std::mutex mutex_;
  std::deque<std::variant<std::shared_ptr<Line>, std::optional<PageMessage>>> queue_;
  std::vector<base::Task> watches_;  // one per kept line: its Ctrl-C drops it at once
};

}  // namespace zorvi::screen
