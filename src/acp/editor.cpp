#include "acp/editor.h"

#include <fmt/format.h>
#include <unistd.h>

#include <expected>
#include <filesystem>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "acp/editor_turn.h"
#include "base/json/reader.h"
#include "base/regular_file.h"
#include "base/sync/task.h"

namespace zorvi::acp {

namespace {

using Json = nlohmann::json;
using remote::RemoteEntry;
using remote::TerminalCommand;

// Tasks that outlive the message that started them; stopped and joined when dropped.
class TaskSet {
 public:
  void add(base::Task task) {
    std::lock_guard lock(mutex_);
    std::erase_if(tasks_, [](const base::Task& t) { return t.finished(); });
    tasks_.push_back(std::move(task));
  }
  // Stops every task and waits for it.
  void stop_all() {
    std::vector<base::Task> tasks;
    {
      std::lock_guard lock(mutex_);
      tasks.swap(tasks_);
    }
    for (auto& task : tasks) task.request_stop();
    tasks.clear();
  }
  ~TaskSet() { stop_all(); }

 private:
  std::mutex mutex_;
  std::vector<base::Task> tasks_;
};

std::optional<std::string> string_param(const Json& params, std::string_view key) {
  if (!params.is_object()) return std::nullopt;
  auto it = params.find(key);
  if (it == params.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Why a cwd cannot be the session's folder: the error code and message of the answer.
struct Refusal {
  std::int64_t code;
  std::string message;
};

// The session's folder for the text of session/new's "cwd", made canonical, or why it cannot be
// one. The system reads a path only up to a NUL, so a text holding one would start the session
// in another folder, and a file would start a session whose every edit fails: both are invalid
// parameters. A folder the system cannot make canonical (missing, empty, out of reach) is an
// I/O error naming the cwd as the editor sent it.
std::expected<std::filesystem::path, Refusal> session_folder(const std::string& cwd) {
  const auto invalid = [&](const std::error_code& error) {
    return std::unexpected(
        Refusal{kInvalidParams, fmt::format("session/new cwd {} cannot be used: {}",
                                            base::json::quote_for_message(cwd), error.message())});
  };
  const auto io = [&](const std::error_code& error) {
    return std::unexpected(
        Refusal{kServerError,
                platform::ClientError::io(fmt::format("{}: {}", cwd, error.message())).display()});
  };
  if (auto whole = base::refuse_nul(cwd); !whole) return invalid(whole.error());
  std::error_code error;
  std::filesystem::path folder = std::filesystem::canonical(cwd, error);
  if (error) return io(error);
  const bool is_folder = std::filesystem::is_directory(folder, error);
  if (error) return io(error);
  if (!is_folder) return invalid(std::make_error_code(std::errc::not_a_directory));
  return folder;
}

// A task, or the system's reason why its thread could not be started (a thread limit, memory):
// a request that needs a thread is then answered, and the loop goes on.
std::expected<base::Task, std::string> start_task(std::string name,
                                                  std::move_only_function<void()> body) {
  try {
    return base::Task(std::move(name), std::move(body));
  } catch (const std::system_error& e) {
    return std::unexpected(e.code().message());
  }
}

// The running session when `params` names it.
std::shared_ptr<EditorSession> named_session(const SessionSlot& slot, const Json& params) {
  auto session = slot.current();
  if (!session) return nullptr;
  auto id = string_param(params, "sessionId");
  if (!id || *id != session->id) return nullptr;
  return session;
}

class Loop {
 public:
  Loop(const EditorChannel& channel, const EditorStartRecord& record,
       const EditorSessionStarter& starter, std::string session_id)
      : channel(channel), record(record), starter(starter), session_id(std::move(session_id)) {}

  const EditorChannel& channel;
  const EditorStartRecord& record;
  const EditorSessionStarter& starter;
  std::string session_id;
  std::shared_ptr<SessionSlot> slot = std::make_shared<SessionSlot>();
  // Declared before `tasks`: the sessions are stopped after the turns and starts.
  std::shared_ptr<TaskSet> sessions = std::make_shared<TaskSet>();
  TaskSet tasks;

  // The start task answers session/new; the reason when that task could not be started.
  std::optional<std::string> start_session(std::filesystem::path folder, RequestId id) {
    auto task = start_task("acp-start", [channel = channel, record = record, starter = starter,
                                         sid = session_id, slot = slot, sessions = sessions,
                                         folder = std::move(folder), id = std::move(id)]() mutable {
      auto [ready, ready_rx] = base::make_oneshot<EditorHandle>();
      auto result = std::make_shared<std::optional<platform::ClientResult<void>>>();
      auto end = std::make_shared<base::Watch<SessionEnd>>();
      auto started = start_task("acp-session", [starter, folder, record, result, end,
                                                ready = std::move(ready)]() mutable {
        SessionEnd outcome{.ended = true, .failure = std::nullopt};
        try {
          *result = starter(folder, record, std::move(ready));
          if (!**result) outcome.failure = (*result)->error().display();
        } catch (const base::Cancelled&) {
          end->set(std::move(outcome));
          throw;
        } catch (const std::exception& e) {
          outcome.failure = e.what();
          end->set(std::move(outcome));
          throw;  // still the task's crash, reported as such
        } catch (...) {
          outcome.failure = "unknown exception";
          end->set(std::move(outcome));
          throw;
        }
        end->set(std::move(outcome));
      });
      if (!started) {
        slot->clear();
        return channel.respond_error(id, kServerError, std::string(kNoThread) + started.error());
      }
      base::Task session_task = std::move(*started);
      auto handle = ready_rx.wait();
      if (handle) {
        auto session = std::make_shared<EditorSession>();
        session->id = sid;
        session->command = std::move(handle->commands);
        session->entries = std::move(handle->entries);
        session->end = std::move(end);
        slot->fill(session);
        channel.respond(id, Json{{"sessionId", sid}});
        sessions->add(std::move(session_task));
        return;
      }
      slot->clear();
      session_task.join();
      // The task has ended: `end` holds the cause, be it the start's own error (answered as it
      // is) or a crash, such as a thread the session could not start (named after the note).
      const std::optional<std::string> failure = end->get().failure;
      if (*result && !**result) {
        channel.respond_error(id, kServerError, (*result)->error().display());
      } else if (failure) {
        channel.respond_error(id, kServerError, std::string(kCouldNotStart) + ": " + *failure);
      } else {
        channel.respond_error(id, kServerError, kCouldNotStart);
      }
    });
    if (!task) return std::move(task.error());
    tasks.add(std::move(*task));
    return std::nullopt;
  }

  // Queues the prompt for the session's turn thread, starting the thread with the first prompt;
  // the reason when it could not be started.
  std::optional<std::string> queue_turn(const std::shared_ptr<EditorSession>& session,
                                        QueuedPrompt prompt) {
    if (!session->prompts) {
      auto [queue, queued] = base::make_channel<QueuedPrompt>();
      auto task = start_task("acp-turns",
                             [queued = std::move(queued), session, channel = channel]() mutable {
                               while (auto next = queued.recv()) {
                                 run_prompt_turn(next->text, next->request_id, session, channel);
                               }
                             });
      if (!task) return std::move(task.error());
      tasks.add(std::move(*task));
      session->prompts = std::move(queue);
    }
    (void)session->prompts->send(std::move(prompt));
    return std::nullopt;
  }

  void handle_request(IncomingMessage& message) {
    const RequestId& id = *message.id;
    if (message.method == "initialize") {
      channel.respond(id, Json{{"agentCapabilities", Json::object()},
                               {"authMethods", Json::array()},
                               {"protocolVersion", 1}});
    } else if (message.method == "session/new") {
      auto cwd = string_param(message.params, "cwd");
      if (!cwd) return channel.respond_error(id, kInvalidParams, kNeedsCwd);
      auto folder = session_folder(*cwd);
      if (!folder) return channel.respond_error(id, folder.error().code, folder.error().message);
      if (!slot->try_mark_starting()) return channel.respond_error(id, kServerError, kAlreadyRuns);
      if (auto failed = start_session(std::move(*folder), id)) {
        slot->clear();
        channel.respond_error(id, kServerError, std::string(kNoThread) + *failed);
      }
    } else if (message.method == "session/prompt") {
      auto session = named_session(*slot, message.params);
      if (!session) return channel.respond_error(id, kInvalidParams, kNoSuchSession);
      Json prompt = nullptr;
      if (message.params.is_object()) {
        if (auto it = message.params.find("prompt"); it != message.params.end()) prompt = *it;
      }
      if (auto failed = queue_turn(session, QueuedPrompt{acp_prompt_text(prompt), id})) {
        channel.respond_error(id, kServerError, std::string(kNoThread) + *failed);
      }
    } else {
      channel.respond_error(id, kMethodNotFoundCode, kMethodNotFound);
    }
  }

  void handle_notification(const IncomingMessage& message) {
    if (message.method != "session/cancel") return;
    auto session = named_session(*slot, message.params);
    if (!session) return;
    session->cancelled.store(true);
    session->command(TerminalCommand{TerminalCommand::Stop{}});
  }
};

}  // namespace

bool SessionSlot::try_mark_starting() {
  std::lock_guard lock(mutex_);
  if (!std::holds_alternative<std::monostate>(value_)) return false;
  value_ = Starting{};
  return true;
}

void SessionSlot::fill(std::shared_ptr<EditorSession> session) {
  std::lock_guard lock(mutex_);
  value_ = std::move(session);
}

void SessionSlot::clear() {
  std::lock_guard lock(mutex_);
  value_ = std::monostate{};
}

std::shared_ptr<EditorSession> SessionSlot::current() const {
  std::lock_guard lock(mutex_);
  if (auto* session = std::get_if<std::shared_ptr<EditorSession>>(&value_)) return *session;
  return nullptr;
}

std::string editor_session_id() { return "zorvi-" + std::to_string(::getpid()); }

namespace {

// Waits until the session's task has ended; the cause when it broke off.
std::optional<std::string> wait_for_end(base::Watch<SessionEnd>& end) {
  while (true) {
    auto [outcome, seen] = end.get_versioned();
    if (outcome.ended) return outcome.failure;
    (void)end.wait_changed(seen);  // never closed: a new value, or Cancelled
  }
}

}  // namespace

void run_prompt_turn(const std::string& text, const RequestId& request_id,
                     const std::shared_ptr<EditorSession>& session, const EditorChannel& channel) {
  // Cleared only once this turn runs: a cancel for the turn before it still counts for that
  // turn, even when this prompt arrived in between.
  session->cancelled.store(false);
  session->command(TerminalCommand{TerminalCommand::Message{text}});
  TurnState state;
  bool idle = false;  // the session finished the request (else its entry stream ended)
  while (auto entry = session->entries.recv()) {
    if (const auto* busy = std::get_if<RemoteEntry::Busy>(&entry->value)) {
      if (busy->busy) {
        state.busy_seen = true;
      } else if (state.busy_seen) {
        idle = true;
        break;
      }
      continue;
    }
    if (const auto* ask = std::get_if<RemoteEntry::Ask>(&entry->value)) {
      auto answer = channel.request(
          "session/request_permission",
          permission_params(session->id, state, ask->question, ask->label, ask->arg));
      // An editor answers its open question "cancelled" when it cancels the turn, and the cancel
      // came first: the stop it sent takes the question down. No refusal goes after it, which
      // the turn could take for a "no" and go on with before the stop reaches it.
      if (session->cancelled.load()) continue;
      bool allow = false;
      if (answer && answer->is_object()) {
        if (auto it = answer->find("result"); it != answer->end()) allow = is_allowed(*it);
      }
      session->command(TerminalCommand{TerminalCommand::Decision{ask->call, allow}});
      continue;
    }
    for (auto& update : entry_updates(*entry, state)) {
      channel.notify("session/update",
                     Json{{"sessionId", session->id}, {"update", std::move(update)}});
    }
  }
  // A session that broke off (a thread it could not start, for one) did nothing of the request:
  // the editor is told why instead of "end_turn".
  if (!idle) {
    if (auto failure = wait_for_end(*session->end)) {
      return channel.respond_error(request_id, kServerError, std::string(kBrokeOff) + *failure);
    }
  }
  channel.respond(request_id,
                  Json{{"stopReason", session->cancelled.load() ? "cancelled" : "end_turn"}});
}

void serve(const EditorChannel& channel, base::Receiver<IncomingMessage> incoming,
           const EditorStartRecord& record, const EditorSessionStarter& starter,
           std::string session_id) {
  Loop loop(channel, record, starter, std::move(session_id));
  while (auto message = incoming.recv()) {
    if (message->id) {
      loop.handle_request(*message);
    } else {
      loop.handle_notification(*message);
    }
  }
  loop.tasks.stop_all();
  loop.sessions->stop_all();
}

}  // namespace zorvi::acp
