#include "acp/editor_channel.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <utility>

#include "base/json/reader.h"
#include "base/sync/oneshot.h"
#include "base/sync/task.h"
#include "base/text/utf8.h"
#include "remote/remote_entry.h"

namespace zorvi::acp {

// What the reader shares with every handle: the waiters of outgoing requests.
struct ChannelCore {
  std::mutex mutex;
  std::map<std::string, base::OneShotSender<nlohmann::json>, std::less<>> pending;
  bool reader_ended = false;
  std::condition_variable ended_cv;

  // Takes the waiter of `id`, if any.
  std::optional<base::OneShotSender<nlohmann::json>> take(const std::string& id) {
    std::lock_guard lock(mutex);
    auto it = pending.find(id);
    if (it == pending.end()) return std::nullopt;
    auto sender = std::move(it->second);
    pending.erase(it);
    return sender;
  }
};

namespace {

using Json = nlohmann::json;

bool write_line(int fd, const std::string& text) {
  std::string line = text;
  line.push_back('\n');
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// A closed queue means the writer has ended: the message is dropped.
void queue_text(base::Sender<std::string>& out, std::string text) {
  (void)out.try_send(std::move(text));
}

// The answers are written by hand around the id's own text, keys in sorted order.
std::string response_text(const RequestId& id, const Json& result) {
  return R"({"id":)" + id.text + R"(,"jsonrpc":"2.0","result":)" + remote::compact_text(result) +
         "}";
}

std::string error_text(const RequestId& id, std::int64_t code, std::string_view message) {
  return R"({"error":)" +
         remote::compact_text(Json{{"code", code}, {"message", std::string(message)}}) +
         R"(,"id":)" + id.text + R"(,"jsonrpc":"2.0"})";
}

const RequestId kNullId{"null"};

// The exact text of the value under `key` in the object `line` (the last one when the key is
// repeated, as when the object was read); `line` is known to be a well-formed object.
std::string member_text(std::string_view line, std::string_view key) {
  base::json::Reader reader(line);
  std::string_view text;
  if (!reader.begin_object("object")) return {};
  std::string_view name;
  while (reader.next_key(name) == base::json::Next::kItem) {
    const bool wanted = name == key;
    if (!reader.read_colon()) return {};
    if (wanted ? !reader.capture(text) : !reader.skip()) return {};
  }
  return std::string(text);
}

// `json` (well-formed JSON text) without the white space between its tokens: every number,
// string and literal stays exactly as written, and the answer stays one compact line (a carriage
// return between tokens would end the line for some readers).
std::string without_blanks(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  bool in_string = false;
  bool escaped = false;
  for (const char c : json) {
    if (in_string) {
      in_string = escaped || c != '"';
      escaped = !escaped && c == '\\';
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      continue;
    } else {
      in_string = c == '"';
    }
    out.push_back(c);
  }
  return out;
}

// The id as it was written, whatever its type: a number no JSON value here holds exactly
// (18446744073709551616, 1e2, -0), a string with its escapes, an object or an array with all of
// these inside. Should the text not be found again, the value as read stands in, so an answer
// is never left without an id.
RequestId request_id(std::string_view line, const Json& id) {
  std::string text = without_blanks(member_text(line, "id"));
  if (text.empty()) text = remote::compact_text(id);
  return RequestId{std::move(text)};
}

// One input line: a message for the loop, an answer for a waiter, a parse error, or nothing.
// False when the loop no longer takes messages.
bool handle_line(std::string_view line, ChannelCore& core, base::Sender<std::string>& out,
                 base::Sender<IncomingMessage>& incoming) {
  Json value;
  base::json::Reader reader(line);
  if (!reader.read_value(value) || !reader.finish()) {
    queue_text(out, error_text(kNullId, kParseErrorCode, kParseError));
    return true;
  }
  if (!value.is_object()) return true;
  std::optional<std::string> method;
  if (auto it = value.find("method"); it != value.end() && it->is_string()) {
    method = it->get<std::string>();
  }
  const auto id = value.find("id");
  if (method) {
    Json params = nullptr;
    if (auto it = value.find("params"); it != value.end()) params = *it;
    std::optional<RequestId> request;
    if (id != value.end()) request = request_id(line, *id);
    return incoming.send(
        IncomingMessage{std::move(*method), std::move(params), std::move(request)});
  }
  if (id != value.end() && id->is_string()) {
    if (auto waiter = core.take(id->get<std::string>())) (void)waiter->send(std::move(value));
  }
  return true;
}

void read_input(int fd, ChannelLimits limits, std::shared_ptr<ChannelCore> core,
                base::Sender<std::string> out, base::Sender<IncomingMessage> incoming) {
  std::string buffer;
  bool skipping = false;  // inside a line over the limit
  char chunk[8192];
  auto line_done = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!base::text::is_valid_utf8(line)) return false;
    return handle_line(line, *core, out, incoming);
  };
  bool go_on = true;
  while (go_on) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0 && !buffer.empty() && !skipping) (void)line_done(buffer);
      break;
    }
    std::string_view piece(chunk, static_cast<std::size_t>(n));
    while (go_on && !piece.empty()) {
      const auto end = piece.find('\n');
      const std::string_view part = piece.substr(0, end);
      if (!skipping) {
        if (buffer.size() + part.size() > limits.max_line) {
          queue_text(out, error_text(kNullId, kParseErrorCode, kParseError));
          buffer.clear();
          skipping = true;
        } else {
          buffer.append(part);
        }
      }
      if (end == std::string_view::npos) break;
      if (!skipping) go_on = line_done(buffer);
      buffer.clear();
      skipping = false;
      piece.remove_prefix(end + 1);
    }
  }
  // The waiters of requests stay as they are: no answer can come any more, and none is made up
  // for them (a made-up refusal would let a turn go on and answer the editor after its input
  // ended). They wait until the loop stops their tasks.
  {
    std::lock_guard lock(core->mutex);
    core->reader_ended = true;
  }
  core->ended_cv.notify_all();
}

}  // namespace

struct EditorChannel::State {
  // Declared first so they are destroyed last: the writer drains what was queued.
  base::Task writer;
  base::Task reader;
  std::shared_ptr<ChannelCore> core = std::make_shared<ChannelCore>();
  mutable base::Sender<std::string> out;  // try_send is thread-safe
  std::atomic<std::uint64_t> next_id{1};
};

EditorChannel::Opened EditorChannel::open(int in_fd, int out_fd, ChannelLimits limits) {
  auto state = std::make_shared<State>();
  auto [out_sender, out_receiver] = base::make_channel<std::string>();
  auto [in_sender, in_receiver] = base::make_channel<IncomingMessage>();
  state->out = out_sender;
  state->writer = base::Task("acp-writer", [fd = out_fd, rx = std::move(out_receiver)]() mutable {
    while (auto text = rx.recv()) {
      if (!write_line(fd, *text)) break;
    }
    rx.close();
  });
  state->reader =
      base::Task("acp-reader",
                 [fd = in_fd, limits, core = state->core, out = std::move(out_sender),
                  in = std::move(in_sender)]() mutable { read_input(fd, limits, core, out, in); });
  return Opened{EditorChannel(std::move(state)), std::move(in_receiver)};
}

void EditorChannel::send(const Json& message) const {
  queue_text(state_->out, remote::compact_text(message));
}

void EditorChannel::respond(const RequestId& id, const Json& result) const {
  queue_text(state_->out, response_text(id, result));
}

void EditorChannel::respond_error(const RequestId& id, std::int64_t code,
                                  std::string_view message) const {
  queue_text(state_->out, error_text(id, code, message));
}

void EditorChannel::notify(std::string_view method, Json params) const {
  send(Json{{"jsonrpc", "2.0"}, {"method", std::string(method)}, {"params", std::move(params)}});
}

std::optional<Json> EditorChannel::request(std::string_view method, Json params) const {
  const std::string id = "zorvi-" + std::to_string(state_->next_id.fetch_add(1));
  auto [sender, receiver] = base::make_oneshot<Json>();
  bool input_ended = false;
  {
    std::lock_guard lock(state_->core->mutex);
    // A waiter already registered under this id is replaced and gets "no answer".
    state_->core->pending.insert_or_assign(id, std::move(sender));
    input_ended = state_->core->reader_ended;
  }
  // Once the input has ended nobody can answer: the request is not sent, and it waits to be
  // stopped as those sent before the end do.
  if (!input_ended) {
    send(Json{{"jsonrpc", "2.0"},
              {"id", id},
              {"method", std::string(method)},
              {"params", std::move(params)}});
  }
  auto answer = receiver.wait();
  if (!answer) return std::nullopt;
  return std::move(*answer);
}

void EditorChannel::wait_reader_ended() const {
  std::unique_lock lock(state_->core->mutex);
  state_->core->ended_cv.wait(lock, [&] { return state_->core->reader_ended; });
}

}  // namespace zorvi::acp
