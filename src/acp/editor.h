// The editor link's request loop and its one session: `serve` answers initialize, starts the
// session on session/new (refusing a second one, also while the first still starts), runs a turn
// per session/prompt, one after another on the session's turn thread, and passes session/cancel
// on to the session.
//
// The coding session itself is reached through an `EditorSessionStarter`: a function that runs
// the session for a folder (the cwd of session/new made canonical: a cwd that holds NUL or names
// something that is no folder is answered -32602 with the reason, one the system cannot make
// canonical -32000 "I/O error: {cwd}: {reason}", and nothing starts) and, once it takes commands,
// hands back its command function and its entry stream on the ready one-shot (at most once). It
// returns when the session ends, with an error when the start failed.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "acp/editor_channel.h"
#include "base/sync/channel.h"
#include "base/sync/oneshot.h"
#include "base/sync/watch.h"
#include "platform/client_error.h"
#include "remote/remote_entry.h"
#include "remote/terminal_command.h"

namespace zorvi::acp {

inline constexpr std::string_view kNeedsCwd = "session/new needs cwd";
inline constexpr std::string_view kNoSuchSession = "no such session";
inline constexpr std::string_view kMethodNotFound = "method not found";
inline constexpr std::string_view kAlreadyRuns =
    "this zorvi already runs a session; start another `zorvi acp` for a new one";
// Alone, or followed by ": " and the cause when the session broke off before it was ready.
inline constexpr std::string_view kCouldNotStart = "the session could not start";
// Followed by the cause: the session stopped after its start without ending itself.
inline constexpr std::string_view kBrokeOff = "the session broke off: ";
// Followed by the system's reason.
inline constexpr std::string_view kNoThread = "could not start a thread: ";
inline constexpr std::int64_t kInvalidParams = -32602;
inline constexpr std::int64_t kMethodNotFoundCode = -32601;
inline constexpr std::int64_t kServerError = -32000;

// What a started session hands the editor link.
struct EditorHandle {
  std::function<void(const remote::TerminalCommand&)> commands;
  base::Receiver<remote::RemoteEntry> entries;
};

// What every session start receives besides its folder.
struct EditorStartRecord {
  std::string name;
  std::string server;
  std::string token;
  std::optional<std::string> model;
};

using EditorSessionStarter = std::function<platform::ClientResult<void>(
    const std::filesystem::path& folder, const EditorStartRecord& record,
    base::OneShotSender<EditorHandle> ready)>;

// A session/prompt waiting for its turn.
struct QueuedPrompt {
  std::string text;
  RequestId request_id;
};

// How the coding session's task ended, once it has.
struct SessionEnd {
  bool ended = false;
  // The cause when the session broke off (a crash, such as a thread it could not start, or an
  // error); none when it ended by itself.
  std::optional<std::string> failure;
};

// The running session of the process.
struct EditorSession {
  std::string id;
  std::function<void(const remote::TerminalCommand&)> command;
  // Read by one turn at a time: the session's turn thread.
  base::Receiver<remote::RemoteEntry> entries;
  // Set by the session's task as it ends. The entry stream may end first (the session drops it
  // while it ends), so a turn that finds the stream ended waits for this.
  std::shared_ptr<base::Watch<SessionEnd>> end = std::make_shared<base::Watch<SessionEnd>>();
  std::atomic<bool> cancelled{false};
  // The queue of the turn thread, which runs the prompts in arrival order; none until the first
  // prompt has started it. Touched by the request loop only.
  std::optional<base::Sender<QueuedPrompt>> prompts;
};

// Empty, marked as starting, or holding the running session. Short locks only.
class SessionSlot {
 public:
  struct Starting {};
  // Marks the slot as starting; false when it already starts or holds a session.
  bool try_mark_starting();
  void fill(std::shared_ptr<EditorSession> session);
  void clear();
  std::shared_ptr<EditorSession> current() const;

 private:
  mutable std::mutex mutex_;
  std::variant<std::monostate, Starting, std::shared_ptr<EditorSession>> value_;
};

// "zorvi-{process id}".
std::string editor_session_id();

// One turn: sends the prompt, relays entries as updates and questions as permission requests
// until the session is idle again (or gone), then answers the prompt request with its stop
// reason, or with an error naming the cause when the session has broken off. Turns of one
// session must not overlap: the session's turn thread runs them.
void run_prompt_turn(const std::string& text, const RequestId& request_id,
                     const std::shared_ptr<EditorSession>& session, const EditorChannel& channel);

// The request loop: takes messages until the channel's input ends. A session start runs as a
// task of its own, the turns on one thread per session; a request whose thread cannot be started
// is answered with an error. Tasks still running when the input ends are stopped before it
// returns.
void serve(const EditorChannel& channel, base::Receiver<IncomingMessage> incoming,
           const EditorStartRecord& record, const EditorSessionStarter& starter,
           std::string session_id = editor_session_id());

}  // namespace zorvi::acp
