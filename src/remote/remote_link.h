// The session's one link to the portal's Terminal page.
//
// Toward the portal, the session hands the link `RemoteEntry` values: `send` turns each into its
// JSON object and queues it, and the entry poster posts the queue in batches. From the portal,
// the command stream carries `TerminalCommand`s that `apply_command` carries out on the link's
// state, where the session picks them up at its next wait (`next_input`, `next_control`,
// `take_pending_mode`, …). An editor session has no platform connection: a relay hands its
// entries to the editor side and takes commands through a function.
//
// Thread-safe: the session loop, the turn and its approval gate, the screen and the link's own
// tasks use one link at once. Every lock is short and never held across a wait. Blocking waits
// watch the calling task's stop token and throw base::Cancelled.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/sync/channel.h"
#include "base/sync/notify.h"
#include "base/sync/oneshot.h"
#include "base/sync/task.h"
#include "platform/client_error.h"
#include "platform/http_client.h"
#include "platform/session_mode.h"
#include "remote/remote_entry.h"
#include "remote/terminal_command.h"

namespace zorvi::remote {

// Where the link prints its notices: the session screen's printer, or an adapter over it.
class LinkPrinter {
 public:
  virtual ~LinkPrinter() = default;
  // Prints one line on the session screen.
  virtual void print_line(std::string_view text) = 0;
  // Sets the status bar's remote mark; a screen without a status bar ignores it.
  virtual void set_remote_mark(bool on) = 0;
};

// The session's run-journal folder, as far as `ForgetHistory` needs it.
struct JournalFolder {
  std::filesystem::path folder;
  // Deletes the journals of the given run ids; gives the first failure's text, if any.
  std::function<std::optional<std::string>(const std::vector<std::string>& runs)> forget;
};

// What the command stream tells the platform about the session at each connection.
struct LinkMeta {
  std::string folder;
  std::string host;
  std::string model;
};

// A stop, pause or end order for the running turn.
struct LinkControl {
  struct Stop {
    bool operator==(const Stop&) const = default;
  };
  struct Pause {
    std::string run;
    bool operator==(const Pause&) const = default;
  };
  struct End {
    std::string run;
    bool operator==(const End&) const = default;
  };
  std::variant<Stop, Pause, End> value;
  bool operator==(const LinkControl&) const = default;
};

// The most compact JSON bytes one posted entry may have.
inline constexpr std::size_t kEntryLimit = 61440;

// The link's limits; the defaults are the program's, tests shorten the waits.
struct LinkLimits {
  std::chrono::milliseconds first_delay{2000};
  std::chrono::milliseconds max_delay{60000};
  std::chrono::milliseconds stable_connection{30000};  // a connection this long resets back-off
  std::chrono::milliseconds flush_limit{3000};
  std::chrono::milliseconds flush_poll{50};
  std::size_t batch_limit = 128;
  std::size_t queue_limit = 2000;
  std::size_t entry_limit = kEntryLimit;
  std::size_t stream_limit = 8 * 1024 * 1024;
  platform::HttpClientOptions client{};
};

// Link states reported by the tasks.
enum class LinkState : std::uint8_t { Unknown = 0, Online = 1, Offline = 2 };

// The note queued in place of an entry too large to post.
inline constexpr std::string_view kTooLargeNote =
    "(something too large to show here \xE2\x80\x94 see the terminal)";
inline constexpr std::string_view kSharingPaused =
    "Sharing paused from the browser: it sees nothing until it switches back to Remote.";
inline constexpr std::string_view kSharingAgain = "Sharing with the browser again.";
inline constexpr std::string_view kRemoteOn =
    "Remote control is on: this session is live on the portal's Terminal page. /remote off keeps "
    "it to this terminal.";
inline constexpr std::string_view kRemoteBack = "Remote control is back.";
inline constexpr std::string_view kClosedFromPage =
    "Closed from the Terminal page: this session ends here.";

// The JSON value the link posts for `entry`, with the key "subagent" when `subagent` is given: its
// own, or kTooLargeNote in its place when its compact text, that key included, is over `limit`
// bytes. The note keeps the entry's id (it stands for the request of that message) and the key.
nlohmann::json posted_value(const RemoteEntry& entry, std::size_t limit = kEntryLimit,
                            std::optional<std::string_view> subagent = std::nullopt);

// A new random version-4 UUID in its 36-character text form, from the system's random source.
std::string random_uuid();

// "/api/v1/me/terminals/{id}": the path of a session's terminal on the portal, below which its
// link posts and listens and `attach` follows it. Made once where the id comes in; an id that
// cannot be one segment of it (empty, "." or "..") fails as platform::ApiPath says.
platform::ClientResult<platform::ApiPath> terminal_path(std::string_view id);

class RemoteLink {
 public:
  // Use spawn_tasks or spawn_relay; this is public for tests that drive a link by hand.
  RemoteLink(std::string terminal_id, std::string_view server, std::optional<std::string> token,
             LinkMeta meta, std::shared_ptr<LinkPrinter> printer,
             std::optional<JournalFolder> journal, LinkLimits limits = {});
  RemoteLink(const RemoteLink&) = delete;
  RemoteLink& operator=(const RemoteLink&) = delete;

  const std::string& terminal_id() const { return terminal_id_; }
  const platform::HttpClient& client() const { return client_; }
  // The receiver of the first-online signal; taken once (an empty receiver afterwards).
  base::OneShotReceiver<std::monostate> take_first_online();

  // ---- What the session and its screen call ------------------------------------------------
  // Queues an entry (a `Busy` entry's flag is always recorded). Nothing is queued while remote
  // control is off or sharing is paused. An entry over the size limit becomes kTooLargeNote;
  // `subagent` adds the key "subagent". A request entry carries the id of the message it was
  // posted for, as the session gives it, and so does the note in its place. A `Busy` entry that
  // begins work names the message that work is for by its id (none: the person's own request);
  // that id is kept here and not posted.
  void send(const RemoteEntry& entry, std::optional<std::string_view> subagent = std::nullopt);
  // Queues an `Ask` entry and gives its id, "call-{n}" (n counts from 1 for the link's life).
  std::string ask(std::string_view question, std::string_view label, std::string_view arg);
  // The question `call` was decided in the terminal: a decision the page sent for it is dropped
  // and an `Answered` entry queued.
  void answered(std::string_view call, bool allow);
  // Waits for the page's decision on `call` and takes it (true: allowed).
  bool wait_decision(const std::string& call);
  void set_on(bool on);
  bool is_on() const { return on_.load(); }
  bool is_paused() const { return paused_.load(); }
  void set_model(std::string model);
  LinkMeta meta() const;
  std::optional<std::string> take_pending_resume(std::string_view key);
  bool was_ended(std::string_view run);
  std::optional<platform::SessionMode> take_pending_mode();
  bool is_closed() const { return closed_.load(); }
  LinkState state() const;

  // The next request typed on the page, with its id; none when an end order came or the link
  // closed. Stop and pause orders that arrive meanwhile are discarded. A message is taken only as
  // this returns it: a wait stopped first leaves it queued.
  std::optional<PageMessage> next_input();
  // A request typed on the page that is already waiting, taken without waiting.
  std::optional<PageMessage> try_message();
  // A running turn's stop signal: orders given before its work began (the `Busy` entry that says
  // so), or before the call when no work runs, are discarded; waits for the next. A Stop that
  // names a message is an order only while that message's work runs: one that comes before or
  // after it stops nothing.
  std::optional<LinkControl> next_control();
  // Waits until the queue has been posted, the link closed, or the flush limit passed.
  void flush();

  // ---- What the page's commands do -----------------------------------------------------------
  void apply_command(const TerminalCommand& command);
  void report_state(LinkState state, const std::optional<platform::ClientError>& error);
  void queue_sharing(bool on);

  // ---- Task bodies (run by spawn_tasks / spawn_relay) ---------------------------------------
  void post_entries();
  void follow_commands();
  void relay_entries(base::Sender<RemoteEntry> entries);

  // Snapshot of the queued values, oldest first (for tests and the relay).
  std::vector<nlohmann::json> queued() const;

 private:
  void enqueue_back(nlohmann::json value, bool trim);
  void print(std::string_view text);
  // Queues an order; one `for_message` is dropped unless that message's work runs.
  void push_control(LinkControl control, const std::optional<std::string>& for_message = {});
  void push_message(std::string text, std::optional<std::string> id = std::nullopt);
  // Takes the first waiting message (there is one).
  PageMessage pop_message_locked();
  void forget_history(const TerminalCommand::ForgetHistory& forget);
  // One connection of the command stream; its error, if it ended with one.
  std::optional<platform::ClientError> run_connection(const LinkMeta& meta);

  const std::string terminal_id_;
  // terminal_path of the id, made once: an id that is no path segment fails every request.
  const platform::ClientResult<platform::ApiPath> terminal_path_;
  const platform::HttpClient client_;
  const LinkLimits limits_;
  const std::shared_ptr<LinkPrinter> printer_;
  const std::optional<JournalFolder> journal_;

  mutable std::mutex meta_mutex_;
  LinkMeta meta_;
  base::Notify wake_;

  std::atomic<bool> on_{true};
  std::atomic<bool> paused_{false};
  std::atomic<bool> busy_{false};

  mutable std::mutex queue_mutex_;
  std::deque<nlohmann::json> queue_;
  bool posting_ = false;
  base::Notify queue_signal_;

  mutable std::mutex state_mutex_;
  LinkState state_ = LinkState::Unknown;
  std::optional<base::OneShotSender<std::monostate>> first_online_;
  base::OneShotReceiver<std::monostate> first_online_receiver_;

  std::atomic<bool> closed_{false};

  std::mutex decisions_mutex_;
  std::condition_variable_any decisions_cv_;
  std::map<std::string, bool, std::less<>> decisions_;
  std::atomic<std::uint64_t> question_counter_{1};

  // Requests and orders from the page, and the closed flag's wake-ups, under one lock.
  std::mutex input_mutex_;
  std::condition_variable_any input_cv_;
  std::deque<PageMessage> messages_;
  // The message the running work is for, from its `Busy` entry; none for the person's own.
  std::optional<std::string> work_of_;
  std::deque<LinkControl> controls_;     // the last ones received, oldest first
  std::uint64_t controls_received_ = 0;  // ever
  std::uint64_t turn_begins_at_ = 0;     // controls_received_ when the running work began

  std::mutex pending_mutex_;
  std::vector<std::string> ended_runs_;
  std::optional<std::pair<std::string, std::string>> pending_resume_;  // {run, key}
  std::optional<platform::SessionMode> pending_mode_;
};

// A session's link with its two platform tasks; dropping it stops the tasks.
struct RemoteLinkHandle {
  base::OneShotReceiver<std::monostate> first_online;
  std::shared_ptr<RemoteLink> link;
  base::Task stream;
  base::Task poster;
};

// An editor session's link: the relay task, the command function and the entries it relays.
struct EditorLinkHandle {
  base::OneShotReceiver<std::monostate> first_online;  // never fires: nothing is posted
  std::shared_ptr<RemoteLink> link;
  base::Task relay;
  std::function<void(const TerminalCommand&)> command;
  base::Receiver<RemoteEntry> entries;
};

RemoteLinkHandle spawn_tasks(std::string terminal_id, std::string_view server,
                             std::optional<std::string> token, LinkMeta meta,
                             std::shared_ptr<LinkPrinter> printer,
                             std::optional<JournalFolder> journal, LinkLimits limits = {});
EditorLinkHandle spawn_relay(std::string terminal_id, std::string_view server,
                             std::optional<std::string> token, LinkMeta meta,
                             std::shared_ptr<LinkPrinter> printer,
                             std::optional<JournalFolder> journal, LinkLimits limits = {});

}  // namespace zorvi::remote
