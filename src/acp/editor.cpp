#include "acp/editor.h"

#include <unistd.h>

#include <type_traits>
#include <utility>
#include <vector>

#include "acp/editor_turn.h"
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

  void start_session(std::filesystem::path folder, RequestId id) {
    tasks.add(base::Task("acp-start", [channel = channel, record = record, starter = starter,
                                       sid = session_id, slot = slot, sessions = sessions,
                                       folder = std::move(folder), id = std::move(id)]() mutable {
      auto [ready, ready_rx] = base::make_oneshot<EditorHandle>();
      auto result = std::make_shared<std::optional<platform::ClientResult<void>>>();
      base::Task session_task(
          "acp-session", [starter, folder, record, result, ready = std::move(ready)]() mutable {
            *result = starter(folder, record, std::move(ready));
          });
      auto handle = ready_rx.wait();
      if (handle) {
        auto session = std::make_shared<EditorSession>();
        session->id = sid;
        session->command = std::move(handle->commands);
        session->entries = std::move(handle->entries);
        slot->fill(session);
        channel.respond(id, Json{{"sessionId", sid}});
        sessions->add(std::move(session_task));
        return;
      }
      slot->clear();
      session_task.join();
      if (*result && !**result) {
        channel.respond_error(id, kServerError, (*result)->error().display());
      } else {
        channel.respond_error(id, kServerError, kCouldNotStart);
      }
    }));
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
      if (!slot->try_mark_starting()) return channel.respond_error(id, kServerError, kAlreadyRuns);
      start_session(std::filesystem::path(*cwd), id);
    } else if (message.method == "session/prompt") {
      auto session = named_session(*slot, message.params);
      if (!session) return channel.respond_error(id, kInvalidParams, kNoSuchSession);
      Json prompt = nullptr;
      if (message.params.is_object()) {
        if (auto it = message.params.find("prompt"); it != message.params.end()) prompt = *it;
      }
      tasks.add(
          base::Task("acp-turn", [text = acp_prompt_text(prompt), id, session, channel = channel] {
            run_prompt_turn(text, id, session, channel);
          }));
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

void run_prompt_turn(const std::string& text, const RequestId& request_id,
                     const std::shared_ptr<EditorSession>& session, const EditorChannel& channel) {
  std::unique_lock lock(session->entry_lock);
  // Cleared only once this turn holds the lock: a cancel for the turn before it still counts
  // for that turn, even when this prompt arrived in between.
  session->cancelled.store(false);
  session->command(TerminalCommand{TerminalCommand::Message{text}});
  TurnState state;
  while (auto entry = session->entries.recv()) {
    if (const auto* busy = std::get_if<RemoteEntry::Busy>(&entry->value)) {
      if (busy->busy) {
        state.busy_seen = true;
      } else if (state.busy_seen) {
        break;
      }
      continue;
    }
    if (const auto* ask = std::get_if<RemoteEntry::Ask>(&entry->value)) {
      auto answer = channel.request(
          "session/request_permission",
          permission_params(session->id, state, ask->question, ask->label, ask->arg));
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
