// What the session screens need of the link to the portal's Terminal page.
//
// The link itself (posting entries, the command stream, placed sessions) sits above the screens;
// it implements this interface and is attached to the session screen handle, which shares it by
// reference counting. Every operation is thread-safe. The blocking waits watch the calling task's
// stop token (base::this_task) and throw base::Cancelled promptly when stop is requested: the
// screens race them against the person by running each on its own task and dropping the loser.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/session_mode.h"
#include "screen/remote_entry.h"

namespace zorvi::screen {

// What a stop of the running turn asks for: a plain stop (Ctrl-C, the Terminal page's stop), or
// the pause or end of one run (the Terminal page, the portal's agent bar).
struct StopRequest {
  enum class Kind : std::uint8_t { Stop, Pause, End };
  Kind kind = Kind::Stop;
  std::string run;  // the run a pause or end names; empty for a plain stop
  bool operator==(const StopRequest&) const = default;
};

class RemoteLinkPort {
 public:
  virtual ~RemoteLinkPort() = default;

  // Queues `entry` for the Terminal page, tagged with the sub-agent id when one is given. Never
  // fails towards the caller; whether anything is posted (remote on, sharing) is the link's call.
  virtual void send(RemoteEntry entry, std::optional<std::string> subagent) = 0;

  // Stores the remote-on flag; switching off drops every entry still queued. Wakes the link.
  virtual void set_remote_on(bool on) = 0;
  // Replaces the model name the link announces for the session, then wakes the link.
  virtual void set_model_name(std::string name) = 0;

  // Removes every copy of `id` from the terminal ids closed from the Terminal page; true when it
  // was there.
  virtual bool take_closed_terminal(std::string_view id) = 0;
  // Takes the pending (key, run id) slot when its key equals `key` exactly; else leaves it.
  virtual std::optional<std::string> take_pending_run(std::string_view key) = 0;
  // Takes the mode the Terminal page asked for, if any.
  virtual std::optional<platform::SessionMode> take_mode_request() = 0;
  // The session's identifier while remote control is on; none while it is off.
  virtual std::optional<std::string> remote_id() = 0;

  // A message typed on the Terminal page that is already queued, taken without waiting: none
  // when the queue is empty or another task is reading it right now.
  virtual std::optional<PageMessage> try_message() = 0;
  // Waits for the first of: a message from the Terminal page (its text and id); the Terminal page
  // ending the session (none); the link's closed flag (none). Other link events that arrive
  // meanwhile are consumed and dropped. Blocking; a wait stopped before it took a message leaves
  // that message with the link.
  virtual std::optional<PageMessage> next_message() = 0;

  // Puts a question to the Terminal page and answers its call id ("call-{n}").
  virtual std::string ask(std::string question, std::string label, std::string arg) = 0;
  // Waits until the Terminal page decided the question `call` and answers its allow flag.
  // Blocking.
  virtual bool wait_decision(std::string_view call) = 0;
  // Records that the question `call` was decided here and tells the Terminal page.
  virtual void answered(std::string_view call, bool allow) = 0;

  // Gives what is still queued for the Terminal page a short time to be posted (the link's own
  // limit); returns at once when nothing is queued or the link has ended. Blocking.
  virtual void flush() {}

  // Waits until the Terminal page asks to stop, pause or end a run. Orders given before the call
  // do not count. Blocking.
  virtual StopRequest wait_stopped() = 0;
};

}  // namespace zorvi::screen
