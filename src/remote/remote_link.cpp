/*
 * Links a terminal session with the portal in both directions. Entries from the session go through
 * a queue, which one task posts in batches; another task holds an event stream open and hands its
 * commands to apply_command(), which leaves messages, orders, decisions and pending values for the
 * session to collect. In the relay form, the queue feeds a channel and commands arrive through a
 * callback instead. The session's threads and the tasks share this state under separate mutexes
 * for queue, input, decisions, pending values, link state and metadata. Input orders are numbered,
 * so that one meant for earlier work does not reach the current turn.
 */
#include "remote/remote_link.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "agent/subagents.h"
#include "base/json/reader.h"
#include "base/text/utf8.h"
#include "base/uuid.h"

namespace zorvi::remote {

namespace {

using platform::ClientError;
using Clock = std::chrono::steady_clock;

// Turns a stop request into the exception that unwinds a cancelled task.
void throw_if_stopped(const std::stop_token& token) {
  if (token.stop_requested()) throw base::Cancelled{};
}

// One JSON value and nothing but white space after it, whatever its shape; a value nested deeper
// than any reader goes counts too, as the event around it still ends where it should.
bool is_whole_json(std::string_view text) {
  base::json::Reader reader(text);
  if (reader.skip() && reader.finish()) return true;
  return reader.error().message == base::json::kTooDeep;
}

// Keeps a notice on one line: "refused\r\ndetails" gives "refused", and a text without a line
// break is returned whole.
std::string first_line(std::string_view text) {
  const auto end = text.find_first_of("\r\n");
  return std::string(end == std::string_view::npos ? text : text.substr(0, end));
}

}  // namespace

std::string random_uuid() { return base::new_uuid_string(); }

platform::ClientResult<platform::ApiPath> terminal_path(std::string_view id) {
  return platform::ApiPath::of({"api", "v1", "me", "terminals", id});
}

// Measures the same compact text that post_entries() sends, in bytes; an entry of exactly limit
// bytes still goes as it is. A larger one is replaced by a short note, which is not measured
// again.
nlohmann::json posted_value(const RemoteEntry& entry, std::size_t limit,
                            std::optional<std::string_view> subagent) {
  // The mark is part of what is posted, so it counts towards the limit.
  const auto marked = [&](nlohmann::json value) {
    if (subagent && value.is_object()) value["subagent"] = std::string(*subagent);
    return value;
  };
  nlohmann::json value = marked(entry.to_value());
  if (compact_text(value).size() <= limit) return value;
  RemoteEntry note{RemoteEntry::Note{std::string(kTooLargeNote)}};
  // The id moves to the note so that a follower can still match it with the message it stands for.
  note.id = entry.id;
  return marked(note.to_value());
}

// terminal_path_ is built from the member terminal_id_, because the parameter has already been
// moved from. This needs terminal_id_ to be declared before terminal_path_ in the class, as
// members are initialised in declaration order.
RemoteLink::RemoteLink(std::string terminal_id, std::string_view server,
                       std::optional<std::string> token, LinkMeta meta,
                       std::shared_ptr<LinkPrinter> printer, std::optional<JournalFolder> journal,
                       LinkLimits limits)
    : terminal_id_(std::move(terminal_id)),
      terminal_path_(terminal_path(terminal_id_)),
      client_(server, std::move(token), limits.client),
      limits_(limits),
      printer_(std::move(printer)),
      journal_(std::move(journal)),
      meta_(std::move(meta)) {
  auto [sender, receiver] = base::make_oneshot<std::monostate>();
  first_online_.emplace(std::move(sender));
  first_online_receiver_ = std::move(receiver);
}

base::OneShotReceiver<std::monostate> RemoteLink::take_first_online() {
  std::lock_guard lock(state_mutex_);
  // Moves the receiver out, so it can be taken once; the spawn functions do so before they start
  // their tasks.
  return std::move(first_online_receiver_);
}

// ---- Sending ----------------------------------------------------------------------------------

void RemoteLink::send(const RemoteEntry& entry, std::optional<std::string_view> subagent) {
  // A busy entry is posted with the id of the message whose work it begins, so that a follower
  // knows that work for the message's though it never saw its request.
  if (const auto* busy = std::get_if<RemoteEntry::Busy>(&entry.value)) {
    // This bookkeeping comes before the check of on_ and paused_ because push_control() and
    // next_control() need it even when nothing is posted.
    std::lock_guard lock(input_mutex_);
    // Orders that came before this work began were for none of it; those that come from here on
    // are its own, even before the turn waits for them (while it prepares its request).
    if (busy->busy && !busy_.load()) {
      // Marks the number of the first order that belongs to this work. With 3 orders received so
      // far, numbers 0 to 2 are old and the next one, number 3, is the first to count. A repeated
      // busy mark during the same work does not move it.
      turn_begins_at_ = controls_received_;
      work_of_ = entry.id;
    }
    if (!busy->busy) work_of_.reset();
    busy_ = busy->busy;
  }
  if (!on_.load() || paused_.load()) return;
  enqueue_back(posted_value(entry, limits_.entry_limit, subagent), true);
}

void RemoteLink::enqueue_back(nlohmann::json value, bool trim) {
  {
    std::lock_guard lock(queue_mutex_);
    // Trimming drops the oldest entries: with a limit of 3, a fourth entry pushes out the first.
    // Sharing and busy marks queued by commands pass trim as false, so adding them pushes nothing
    // out, even if the queue then exceeds its limit.
    queue_.push_back(std::move(value));
    while (trim && queue_.size() > limits_.queue_limit) queue_.pop_front();
  }
  queue_signal_.notify_one();
}

std::string RemoteLink::ask(std::string_view question, std::string_view label,
                            std::string_view arg) {
  // The atomic counter gives concurrent questions different call names. The name ties the question
  // to its decision in wait_decision() and answered().
  const std::uint64_t n = question_counter_.fetch_add(1);
  std::string call = "call-" + std::to_string(n);
  send(RemoteEntry{RemoteEntry::Ask{call, std::string(question), std::string(label),
                                    std::string(arg)}});
  return call;
}

void RemoteLink::answered(std::string_view call, bool allow) {
  {
    std::lock_guard lock(decisions_mutex_);
    // Removes a decision that arrived from the page but was not taken, so it does not linger once
    // the question is settled.
    if (auto it = decisions_.find(call); it != decisions_.end()) decisions_.erase(it);
  }
  send(RemoteEntry{RemoteEntry::Answered{std::string(call), allow}});
}

bool RemoteLink::wait_decision(const std::string& call) {
  const std::stop_token token = base::this_task::stop_token();
  std::unique_lock lock(decisions_mutex_);
  // The decision may already be in the map before this wait begins, in which case it returns at
  // once. The wait yields false when a stop is requested and there is still no decision, so one
  // that has arrived wins over a stop.
  if (!decisions_cv_.wait(lock, token, [&] { return decisions_.contains(call); })) {
    throw base::Cancelled{};
  }
  auto it = decisions_.find(call);
  const bool allow = it->second;
  decisions_.erase(it);
  return allow;
}

void RemoteLink::set_on(bool on) {
  // Stored before the queue is cleared: post_entries() checks on_ under queue_mutex_ before it
  // puts a failed batch back, so old entries cannot return to the queue after this clearing.
  on_ = on;
  if (!on) {
    std::lock_guard lock(queue_mutex_);
    queue_.clear();
  }
  wake_.notify_one();
}

void RemoteLink::set_model(std::string model) {
  {
    std::lock_guard lock(meta_mutex_);
    meta_.model = std::move(model);
  }
  // Wakes follow_commands(), which drops its connection and attaches again, since the model is
  // sent in the attach request.
  wake_.notify_one();
}

LinkMeta RemoteLink::meta() const {
  std::lock_guard lock(meta_mutex_);
  return meta_;
}

std::optional<std::string> RemoteLink::take_pending_resume(std::string_view key) {
  std::lock_guard lock(pending_mutex_);
  // The key is the text of the message that a Resume command queued. Another message leaves the
  // pending run in place until its own text comes up.
  if (!pending_resume_ || pending_resume_->second != key) return std::nullopt;
  std::string run = std::move(pending_resume_->first);
  pending_resume_.reset();
  return run;
}

bool RemoteLink::was_ended(std::string_view run) {
  std::lock_guard lock(pending_mutex_);
  const auto before = ended_runs_.size();
  // Removes every record of the run, and the change in size tells whether there was one. A second
  // question about the same run therefore gives false, unless it was ended again.
  std::erase(ended_runs_, run);
  return ended_runs_.size() != before;
}

std::optional<platform::SessionMode> RemoteLink::take_pending_mode() {
  std::lock_guard lock(pending_mutex_);
  return std::exchange(pending_mode_, std::nullopt);
}

LinkState RemoteLink::state() const {
  std::lock_guard lock(state_mutex_);
  return state_;
}

std::vector<nlohmann::json> RemoteLink::queued() const {
  std::lock_guard lock(queue_mutex_);
  return {queue_.begin(), queue_.end()};
}

// ---- Waits of the session -----------------------------------------------------------------------

PageMessage RemoteLink::pop_message_locked() {
  // The caller must hold input_mutex_ and have checked that messages_ is not empty.
  PageMessage message = std::move(messages_.front());
  messages_.pop_front();
  return message;
}

std::optional<PageMessage> RemoteLink::try_message() {
  std::lock_guard lock(input_mutex_);
  if (messages_.empty()) return std::nullopt;
  return pop_message_locked();
}

// Waits for input while the session is idle. Queued messages go first, even before an End that
// arrived earlier; then orders are discarded until an End is found. No value means that the
// session was ended or the link closed.
std::optional<PageMessage> RemoteLink::next_input() {
  const std::stop_token token = base::this_task::stop_token();
  std::unique_lock lock(input_mutex_);
  while (true) {
    if (!messages_.empty()) return pop_message_locked();
    while (!controls_.empty()) {
      LinkControl control = std::move(controls_.front());
      controls_.pop_front();
      if (std::holds_alternative<LinkControl::End>(control.value)) return std::nullopt;
    }
    // Checked after the queues, so messages received before the link closed are still delivered.
    if (closed_.load()) return std::nullopt;
    input_cv_.wait(lock, token,
                   [&] { return !messages_.empty() || !controls_.empty() || closed_.load(); });
    // The wait also returns on a stop request. A message that arrives at the same moment stays in
    // the queue, as nothing has been popped yet.
    throw_if_stopped(token);
  }
}

std::optional<LinkControl> RemoteLink::next_control() {
  const std::stop_token token = base::this_task::stop_token();
  std::unique_lock lock(input_mutex_);
  // While work runs, the orders since it began are kept for it; otherwise only those to come.
  const std::uint64_t keep_from = busy_.load() ? turn_begins_at_ : controls_received_;
  // The oldest queued order has the number controls_received_ minus the queue size. With 5
  // received and 2 queued, these are numbers 3 and 4: if the turn began at 4, number 3 is dropped
  // and 4 is kept; when idle, keep_from is 5 and both go.
  while (!controls_.empty() && controls_received_ - controls_.size() < keep_from) {
    controls_.pop_front();
  }
  if (!input_cv_.wait(lock, token, [&] { return !controls_.empty(); })) throw base::Cancelled{};
  LinkControl control = std::move(controls_.front());
  controls_.pop_front();
  return control;
}

// Gives queued entries a limited time to be posted. It returns early once the queue is empty with
// no batch under way, or once the link is closed; entries may remain when the time runs out.
void RemoteLink::flush() {
  const auto deadline = Clock::now() + limits_.flush_limit;
  while (Clock::now() < deadline) {
    if (closed_.load()) return;
    {
      std::lock_guard lock(queue_mutex_);
      // Both are read under one lock because post_entries() sets posting_ in the same hold in
      // which it empties the queue; otherwise a batch in transit could look like nothing left to
      // send.
      if (!posting_ && queue_.empty()) return;
    }
    base::sleep_for(std::min<Clock::duration>(limits_.flush_poll, deadline - Clock::now()));
  }
}

// ---- Commands ---------------------------------------------------------------------------------

void RemoteLink::push_message(std::string text, std::optional<std::string> id) {
  {
    std::lock_guard lock(input_mutex_);
    messages_.push_back(PageMessage{std::move(text), std::move(id)});
  }
  input_cv_.notify_all();
}

void RemoteLink::push_control(LinkControl control, const std::optional<std::string>& for_message) {
  {
    std::lock_guard lock(input_mutex_);
    // An order that names a message counts only while that message's work runs. A stop for "m1"
    // that arrives during the work for "m2" is dropped and does not stop the wrong work; an order
    // without an id is queued regardless.
    if (for_message && (!busy_.load() || work_of_ != for_message)) return;
    controls_.push_back(std::move(control));
    // Must change together with the push, under the same lock, as next_control() derives each
    // order's number from this count and the queue size.
    ++controls_received_;
  }
  input_cv_.notify_all();
}

void RemoteLink::print(std::string_view text) {
  if (printer_) printer_->print_line(text);
}

void RemoteLink::apply_command(const TerminalCommand& command) {
  using C = TerminalCommand;
  std::visit(
      [&](const auto& c) {
        using V = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<V, C::Message>) {
          push_message(c.text, c.id);
        } else if constexpr (std::is_same_v<V, C::Decision>) {
          {
            std::lock_guard lock(decisions_mutex_);
            // The decision is kept even if nobody waits for it yet; a later one for the same call
            // replaces one not yet taken.
            decisions_.insert_or_assign(c.call, c.allow);
          }
          decisions_cv_.notify_all();
        } else if constexpr (std::is_same_v<V, C::Stop>) {
          push_control(LinkControl{LinkControl::Stop{}}, c.id);
        } else if constexpr (std::is_same_v<V, C::StopSubagent>) {
          // A text that does not parse as a UUID is passed over without notice.
          if (auto id = base::Uuid::parse(c.subagent)) agent::subagents::stop(*id);
        } else if constexpr (std::is_same_v<V, C::Local>) {
          {
            std::lock_guard lock(queue_mutex_);
            queue_.clear();
          }
          // Goes straight to the queue because send() posts nothing while paused_ is set. Clearing
          // the queue first drops what was still waiting, leaving the sharing mark to tell the
          // page about the change.
          queue_sharing(false);
          paused_ = true;
          if (printer_) {
            printer_->set_remote_mark(false);
            printer_->print_line(kSharingPaused);
          }
        } else if constexpr (std::is_same_v<V, C::Pause>) {
          push_control(LinkControl{LinkControl::Pause{c.run}});
        } else if constexpr (std::is_same_v<V, C::Resume>) {
          std::string key = "Carry on with \"" + c.goal +
                            "\" from where you were paused: the steps already done are on your "
                            "plan; do the rest.";
          {
            // Stored before the message is pushed, so that a session woken by the message finds
            // the run under that text in take_pending_resume().
            std::lock_guard lock(pending_mutex_);
            pending_resume_ = std::pair{c.run, key};
          }
          push_message(std::move(key));
        } else if constexpr (std::is_same_v<V, C::End>) {
          {
            // Recorded before the order is queued: next_input() reports an End without its run,
            // and was_ended() can then tell which run it was.
            std::lock_guard lock(pending_mutex_);
            ended_runs_.push_back(c.run);
          }
          push_control(LinkControl{LinkControl::End{c.run}});
        } else if constexpr (std::is_same_v<V, C::Mode>) {
          // Wakes nobody; the mode waits for take_pending_mode(), and a newer one replaces it.
          std::lock_guard lock(pending_mutex_);
          pending_mode_ = c.mode;
        } else if constexpr (std::is_same_v<V, C::ForgetHistory>) {
          forget_history(c);
        } else if constexpr (std::is_same_v<V, C::Remote>) {
          paused_ = false;
          queue_sharing(true);
          // Busy entries sent during the pause were not posted, though send() kept busy_ up to
          // date, so the current state is told again here. Bypassing send() also leaves the turn's
          // order mark and message id untouched.
          enqueue_back(RemoteEntry{RemoteEntry::Busy{busy_.load()}}.to_value(), false);
          if (printer_) {
            printer_->set_remote_mark(true);
            printer_->print_line(kSharingAgain);
          }
        }
      },
      command.value);
}

void RemoteLink::forget_history(const TerminalCommand::ForgetHistory& forget) {
  if (!journal_) return;
  std::optional<std::string> failure;
  if (forget.everything) {
    // Only regular *.jsonl files directly in the folder; links and folders are left alone.
    std::error_code ec;
    // The error_code overloads keep file system errors from throwing; a folder that cannot be
    // opened ends the loop before its first step.
    std::filesystem::directory_iterator it(journal_->folder, ec);
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      const std::filesystem::path& path = it->path();
      const std::string name = path.filename().string();
      if (!base::text::is_valid_utf8(name) || !name.ends_with(".jsonl")) continue;
      std::error_code type_ec;
      // is_regular_file() follows links and is true for a link to a file, hence the separate
      // is_symlink() test.
      if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec)) continue;
      std::error_code remove_ec;
      std::filesystem::remove(path, remove_ec);
      // A file already gone counts as deleted. Other failures do not stop the loop, and the first
      // one is kept for the notice.
      if (remove_ec && remove_ec != std::errc::no_such_file_or_directory && !failure) {
        failure = remove_ec.message();
      }
    }
    // Opening the folder or reading it further failed: said unless it was "not found", and only
    // when no deletion failed before it.
    if (ec && ec != std::errc::no_such_file_or_directory && !failure) failure = ec.message();
  } else if (journal_->forget) {
    failure = journal_->forget(forget.runs);
  }
  if (failure) print("A conversation you deleted on the portal is still on this computer: " + *failure);
}

void RemoteLink::queue_sharing(bool on) {
  enqueue_back(RemoteEntry{RemoteEntry::Sharing{on}}.to_value(), false);
}

void RemoteLink::report_state(LinkState state, const std::optional<ClientError>& error) {
  if (state == LinkState::Online) {
    std::optional<base::OneShotSender<std::monostate>> sender;
    {
      std::lock_guard lock(state_mutex_);
      // Emptying the optional under the lock makes the signal fire once, however often the link
      // comes online later.
      sender = std::exchange(first_online_, std::nullopt);
    }
    if (sender) sender->send(std::monostate{});
  }
  LinkState old;
  {
    std::lock_guard lock(state_mutex_);
    // The notice depends on the change and not on the state alone, so repeated failures are
    // announced once. A link that goes from Unknown to Offline and then Online prints the offline
    // notice followed by kRemoteBack, not kRemoteOn.
    old = std::exchange(state_, state);
  }
  std::optional<std::string> notice;
  if (state == LinkState::Online && old == LinkState::Unknown) {
    notice = std::string(kRemoteOn);
  } else if (state == LinkState::Online && old == LinkState::Offline) {
    notice = std::string(kRemoteBack);
  } else if (state == LinkState::Offline && old != LinkState::Offline) {
    std::string cause = error ? " (" + first_line(error->display()) + ")" : "";
    notice = "Remote control is offline" + cause + "; this session works as usual and keeps trying.";
  }
  if (notice) print(*notice);
}

// ---- Tasks ------------------------------------------------------------------------------------

void RemoteLink::post_entries() {
  // Runs until its task is cancelled: takes a batch off the queue, posts it as one JSON array, and
  // on failure puts it back and waits. With a batch limit of 10, 25 queued entries go as 10, 10
  // and 5.
  const platform::ClientResult<platform::ApiPath> path = below(terminal_path_, {"entries"});
  auto delay = limits_.first_delay;
  while (true) {
    std::vector<nlohmann::json> batch;
    {
      std::lock_guard lock(queue_mutex_);
      // Set in the same lock hold that takes the batch, so flush() does not mistake entries in
      // transit for an empty queue.
      posting_ = !queue_.empty();
      const std::size_t n = std::min(queue_.size(), limits_.batch_limit);
      for (std::size_t i = 0; i < n; ++i) {
        batch.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
    }
    if (batch.empty()) {
      queue_signal_.wait();
      continue;
    }
    std::string body = "[";
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (i) body += ',';
      body += compact_text(batch[i]);
    }
    body += ']';
    // The server may have read a batch it left unanswered and shown it on the page: the batch
    // goes again only after the back-off, never at once.
    auto sent = client_.send_checked(client_.plain_request("POST", path)
                                         .json_body(std::move(body))
                                         .resend(base::http::Resend::Never));
    if (sent) {
      {
        std::lock_guard lock(queue_mutex_);
        posting_ = false;
      }
      delay = limits_.first_delay;
      report_state(LinkState::Online, std::nullopt);
      continue;
    }
    const ClientError& error = sent.error();
    const bool server = error.kind() == ClientError::Kind::Server;
    // A batch refused with 400 is dropped and not put back, so it cannot hold up the entries
    // behind it. The loop goes on at once, without a delay or an offline notice.
    if (server && error.status() == 400) {
      std::lock_guard lock(queue_mutex_);
      posting_ = false;
      continue;
    }
    // A 404 is retried like other failures, but without telling the user that the link is offline.
    if (!(server && error.status() == 404)) report_state(LinkState::Offline, error);
    {
      std::lock_guard lock(queue_mutex_);
      if (on_.load()) {
        // Pushing in reverse restores the order: batch a, b, c before a queued d gives a, b, c, d.
        // Trimming then drops the oldest, so a limit of 3 leaves b, c, d.
        for (auto it = batch.rbegin(); it != batch.rend(); ++it) queue_.push_front(std::move(*it));
        while (queue_.size() > limits_.queue_limit) queue_.pop_front();
      }
      posting_ = false;
    }
    base::sleep_for(delay);
    // The wait doubles after each failure up to max_delay: from 1 s it goes to 2 s, then 4 s. A
    // successful post resets it.
    delay = std::min(delay * 2, limits_.max_delay);
  }
}

// Attaches to the terminal and carries out commands until the stream ends. Returns no value when
// the stream ended without an error, otherwise the error that ended it. Events with names other
// than "command" and "error" are ignored.
std::optional<ClientError> RemoteLink::run_connection(const LinkMeta& meta) {
  nlohmann::ordered_json body;
  body["folder"] = meta.folder;
  body["host"] = meta.host;
  body["model"] = meta.model;
  auto response = client_.send_checked(
      client_.stream_request("POST", below(terminal_path_, {"attach"}))
          .header("Accept", "text/event-stream")
          .json_body(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
  if (!response) return std::move(response.error());
  // A command cut short by the end of the body is never carried out.
  auto read = platform::read_complete_events(
      *response,
      [&](std::optional<std::string_view> name,
          std::string_view data) -> platform::ClientResult<void> {
        if (name == "command") {
          auto command = TerminalCommand::from_json_str(data);
          if (command) {
            apply_command(*command);
          } else if (!is_whole_json(data)) {
            // Not JSON at all: the stream itself is garbled, and what follows is not trusted.
            return std::unexpected(
                ClientError::other("unreadable command event: " + command.error().to_string()));
          }
          // A whole JSON value that is no command this program reads (a member missing or of
          // another type) is passed over as an unknown kind is: the commands after it still count.
        } else if (name == "error") {
          return std::unexpected(ClientError::other(std::string(data)));
        }
        return {};
      },
      limits_.stream_limit);
  if (!read) return std::move(read.error());
  return std::nullopt;
}

// Keeps a command connection open while on_ is set, reconnecting with a growing delay. The
// metadata is copied for each attempt, so a changed model takes effect with the next one.
void RemoteLink::follow_commands() {
  auto delay = limits_.first_delay;
  while (true) {
    if (!on_.load()) {
      wake_.wait();
      continue;
    }
    const LinkMeta meta = this->meta();
    const auto started = Clock::now();

    // The connection reads in a task of its own so that a wake (remote off, a new model) can
    // drop it at once: dropping the task cancels its blocking reads.
    struct Outcome {
      std::mutex mutex;
      bool done = false;
      std::optional<ClientError> error;
    };
    auto outcome = std::make_shared<Outcome>();
    bool woken = false;
    {
      base::Task connection("remote-commands", [this, meta, outcome] {
        std::optional<ClientError> error = run_connection(meta);
        {
          std::lock_guard lock(outcome->mutex);
          outcome->done = true;
          outcome->error = std::move(error);
        }
        wake_.notify_one();
      });
      // wake_ is notified both by the connection's end and by set_on() or set_model(); the done
      // flag tells the two apart.
      wake_.wait();
      // Declared after connection and therefore released before connection is destroyed, so the
      // task can still take this mutex while it is being dropped.
      std::lock_guard lock(outcome->mutex);
      woken = !outcome->done;
    }
    if (woken) {
      delay = limits_.first_delay;
      continue;
    }
    // A connection that lasted long enough counts as healthy, and the next attempt starts again
    // from the shortest delay.
    if (Clock::now() - started >= limits_.stable_connection) delay = limits_.first_delay;
    const std::optional<ClientError>& error = outcome->error;
    if (error) {
      report_state(LinkState::Offline, error);
      // A 401 ends the task instead of being retried. closed_ is set under input_mutex_ so that
      // next_input() cannot miss it between checking its condition and going to sleep.
      if (error->kind() == ClientError::Kind::Server && error->status() == 401) {
        {
          std::lock_guard lock(input_mutex_);
          closed_ = true;
        }
        input_cv_.notify_all();
        return;
      }
    }
    // A wake cuts the delay short and resets it, so switching on or changing the model reconnects
    // at once.
    if (wake_.wait_for(delay)) {
      delay = limits_.first_delay;
    } else {
      delay = std::min(delay * 2, limits_.max_delay);
    }
  }
}

// Takes the place of post_entries() in the relay form: it empties the whole queue at once and
// passes the entries on in order. Values that cannot be read as entries are skipped, and the task
// ends when send() reports failure.
void RemoteLink::relay_entries(base::Sender<RemoteEntry> entries) {
  while (true) {
    std::vector<nlohmann::json> values;
    {
      std::lock_guard lock(queue_mutex_);
      values.assign(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
      // The moved-from values are still elements of the queue and must be removed before the lock
      // is released.
      queue_.clear();
    }
    if (values.empty()) {
      queue_signal_.wait();
      continue;
    }
    for (const auto& value : values) {
      auto entry = read_relayed_entry(value);
      if (!entry) continue;
      if (!entries.send(std::move(*entry))) return;
    }
  }
}

RemoteLinkHandle spawn_tasks(std::string terminal_id, std::string_view server,
                             std::optional<std::string> token, LinkMeta meta,
                             std::shared_ptr<LinkPrinter> printer,
                             std::optional<JournalFolder> journal, LinkLimits limits) {
  auto link = std::make_shared<RemoteLink>(std::move(terminal_id), server, std::move(token),
                                           std::move(meta), std::move(printer),
                                           std::move(journal), limits);
  RemoteLinkHandle handle;
  handle.first_online = link->take_first_online();
  handle.link = link;
  // Both tasks hold a shared pointer, so the link outlives the handle's own pointer for as long as
  // either task runs.
  handle.stream = base::Task("remote-stream", [link] { link->follow_commands(); });
  handle.poster = base::Task("remote-poster", [link] { link->post_entries(); });
  return handle;
}

// Builds a link without the stream and poster tasks: the caller reads entries from the channel and
// passes commands in through handle.command.
EditorLinkHandle spawn_relay(std::string terminal_id, std::string_view server,
                             std::optional<std::string> token, LinkMeta meta,
                             std::shared_ptr<LinkPrinter> printer,
                             std::optional<JournalFolder> journal, LinkLimits limits) {
  auto link = std::make_shared<RemoteLink>(std::move(terminal_id), server, std::move(token),
                                           std::move(meta), std::move(printer),
                                           std::move(journal), limits);
  auto [sender, receiver] = base::make_channel<RemoteEntry>();
  EditorLinkHandle handle;
  handle.first_online = link->take_first_online();
  handle.link = link;
  handle.relay = base::Task("remote-relay",
                            [link, sender = std::move(sender)]() mutable {
                              link->relay_entries(std::move(sender));
                            });
  // The callback holds a weak pointer so that it does not keep the link alive; once the link is
  // gone, commands are ignored.
  std::weak_ptr<RemoteLink> weak = link;
  handle.command = [weak](const TerminalCommand& command) {
    if (auto l = weak.lock()) l->apply_command(command);
  };
  handle.entries = std::move(receiver);
  return handle;
}

}  // namespace zorvi::remote
