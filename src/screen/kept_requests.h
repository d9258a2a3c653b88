// The requests a session screen took beside the one a wait answered, each the request of a later
// wait, in the order taken: the person's line (shown as sent already), or what the Terminal page
// gave (a message, or the page ending the session: none).
//
// A kept line is the last request entered and it has not begun: the first Ctrl-C past its Enter
// drops it at once, said to be stopped, and it never runs; the Ctrl-C after that one are the
// running work's. Nor does a line go unsaid when the session ends before it runs: it is named and
// said not to have run. Thread-safe.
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
#include "screen/messages.h"
#include "screen/remote_entry.h"
#include "screen/session_screen.h"

namespace zorvi::screen {

class KeptRequests {
 public:
  using Request = std::variant<EnteredLine, std::optional<PageMessage>>;

  KeptRequests() = default;
  KeptRequests(const KeptRequests&) = delete;
  KeptRequests& operator=(const KeptRequests&) = delete;
  // Stops watching for the kept lines' Ctrl-C.
  ~KeptRequests();

  // Why a kept line never ran.
  enum class Dropped : std::uint8_t { Stopped, SessionEnded };
  // Keeps the person's line. `stop` is raised by a Ctrl-C past its Enter, which drops it; `say`
  // tells the person why the line was dropped (from a task of its own when it was stopped).
  using Say = std::function<void(const EnteredLine& line, Dropped why)>;
  void keep_line(EnteredLine line, StopSignal stop, Say say);
  void keep(std::optional<PageMessage> given);
  // The next kept request that still stands; a line with a Ctrl-C since its Enter is dropped, said.
  std::optional<Request> take();
  // Drops every kept line, each said not to have run: the session ends.
  void drop_lines();

 private:
  struct Line {
    enum class State : std::uint8_t { Kept, Taken, Dropped };
    Line(EnteredLine e, StopSignal s, Say w)
        : entered(std::move(e)), stop(std::move(s)), say(std::move(w)) {}
    EnteredLine entered;
    StopSignal stop;
    Say say;
    State state = State::Kept;
  };

  // Marks `line` dropped; true when it stood till now (neither taken nor dropped), so that it is
  // said once.
  bool drop(Line& line);

  std::mutex mutex_;
  std::deque<std::variant<std::shared_ptr<Line>, std::optional<PageMessage>>> queue_;
  std::vector<base::Task> watches_;  // one per kept line: its Ctrl-C drops it at once
};

}  // namespace zorvi::screen
