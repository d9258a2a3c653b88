// The fake platform's Terminal relay: sessions attach and post entries, followers read them live,
// commands from the page or from `attach` reach the session's command stream.
#include <algorithm>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/sync/task.h"
#include "base/text/percent.h"
#include "testkit/fake_platform.h"

namespace zorvi::testkit {

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// How long a live stream waits for news before it lets the server look for a hung-up peer.
constexpr std::chrono::milliseconds kPoll{20};
// A live stream with nothing to say sends a comment this often, as the platform does, so that the
// client's read time-out does not end it.
constexpr std::chrono::milliseconds kKeepAlive{5000};
// In an event stream a line that starts with a colon is a comment, which clients skip, and the
// blank line ends the block.
constexpr std::string_view kKeepAliveText = ": keep-alive\n\n";

// Answers the keep-alive comment when `last` is that long ago (and restarts the count), else "".
std::string keep_alive(Clock::time_point& last) {
  const auto now = Clock::now();
  // The live streams also restart `last` when they send real events, so the comment follows a
  // quiet spell and not a fixed beat: after events at 0 and 3000 ms it is due at 8000 ms.
  if (now - last < kKeepAlive) return {};
  last = now;
  return std::string(kKeepAliveText);
}

constexpr std::string_view kTerminals = "/api/v1/me/terminals";

std::string utc_now() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  gmtime_r(&now, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

// The terminal id of a request to .../terminals/{id}/{what}.
std::string terminal_of(const RecordedRequest& request) {
  // Skips the prefix and its slash, and decodes only after cutting at the next slash, so an
  // escaped slash stays part of the id: ".../terminals/a%2Fb/stream" gives "a%2Fb", then "a/b".
  // The path must start with the prefix, which the route patterns see to.
  std::string_view rest = std::string_view(request.path).substr(kTerminals.size() + 1);
  return base::text::decode_percent(rest.substr(0, rest.find('/')));
}

}  // namespace

// The state shared by the route handlers, the live streams on server threads and the test's own
// calls, all under `mutex`. has_ended(), touch() and wait_a_little() expect the caller to hold it.
// Whatever changes something a wait looks at must call touch() before it lets go of the mutex, or
// the waiter sleeps on until its time-out.
struct FakePlatform::Relay {
  struct Terminal {
    bool known = false;  // attached at least once: it has a folder, host and model
    std::string folder;
    std::string host;
    std::string model;
    std::string started_at;
    // Counts from 1 at the first attach and stays the same on later ones; 0 means never attached,
    // which wait_terminal relies on.
    std::size_t order = 0;
    std::vector<std::string> entries;
    // Kept across a hang-up, so what arrives between two sessions goes out on the next command
    // stream.
    std::deque<std::string> commands;
    // The number of the session's current command stream; a stream whose number is no longer
    // current ends.
    std::uint64_t session = 0;
    std::size_t attaches = 0;
    bool connected = false;
    std::optional<Clock::time_point> hung_up_at;
    std::deque<Reply> session_answers;
    std::deque<Reply> follow_answers;
  };

  mutable std::mutex mutex;
  // The `_any` kind is needed because wait_a_little waits with a stop token.
  mutable std::condition_variable_any changed;
  std::uint64_t version = 0;  // counts changes, so that waits see them
  // `std::less<>` lets find() take a string_view without building a string. Map nodes do not move
  // on insertion, so a reference to a Terminal outlives the unlocked part of a wait.
  std::map<std::string, Terminal, std::less<>> terminals;
  std::size_t opened = 0;
  std::chrono::milliseconds grace = kTerminalGrace;

  void touch() {
    ++version;
    changed.notify_all();
  }

  // With a grace of 100 ms, a terminal hung up at 0 is still open at 99 ms and ended at 100 ms. No
  // touch() marks that moment; a follower notices it because its wait lasts kPoll at most.
  bool has_ended(const Terminal& t) const {
    return !t.connected && t.hung_up_at && Clock::now() - *t.hung_up_at >= grace;
  }

  // Waits a short while for a change, on a server thread (its stop token ends the wait).
  void wait_a_little(std::unique_lock<std::mutex>& lock) {
    // Read under the lock that the wait gives up, so a change made in between cannot be missed.
    const std::uint64_t seen = version;
    const std::stop_token token = base::this_task::stop_token();
    changed.wait_for(lock, token, kPoll, [&] { return version != seen; });
    if (token.stop_requested()) throw base::Cancelled{};
  }

  Reply attach(const std::string& id, const json& body, std::shared_ptr<Relay> self) {
    std::lock_guard lock(mutex);
    Terminal& t = terminals[id];
    // A queued answer replaces the whole attach: the terminal is not marked known, no session
    // number is used up and `attaches` stays as it was.
    if (!t.session_answers.empty()) {
      Reply answer = std::move(t.session_answers.front());
      t.session_answers.pop_front();
      return answer;
    }
    // A second attach keeps the start time and the place in the list, while folder, host and model
    // below are taken anew.
    if (!t.known) {
      t.known = true;
      t.started_at = utc_now();
      t.order = ++opened;
    }
    t.folder = body.value("folder", "");
    t.host = body.value("host", "");
    t.model = body.value("model", "");
    t.hung_up_at.reset();
    t.connected = true;
    // Taking a new number ends the previous command stream, which finds its own number outdated at
    // its next turn.
    const std::uint64_t number = ++t.session;
    ++t.attaches;
    touch();
    Reply stream(200);
    stream.content_type("text/event-stream").end(ReplyEnd::Close);
    auto last = std::make_shared<Clock::time_point>(Clock::now());
    // Both callbacks hold `self`, so the relay lives as long as a stream does. They run after
    // attach() has returned and therefore lock the mutex themselves.
    stream.live(
        [self, id, number, last]() -> std::optional<std::string> {
          std::unique_lock lock(self->mutex);
          Terminal& t = self->terminals[id];
          if (t.session != number) return std::nullopt;  // dropped or replaced
          if (t.commands.empty()) self->wait_a_little(lock);
          // The wait released the mutex, so the number is checked again: commands that came in
          // after a new attach belong to the newer stream. This one ends at its next call.
          if (t.session != number || t.commands.empty()) return keep_alive(*last);
          std::string events;
          for (const std::string& command : t.commands) events += sse_event(command, "command");
          t.commands.clear();
          *last = Clock::now();
          return events;
        },
        [self, id, number] {
          std::lock_guard lock(self->mutex);
          Terminal& t = self->terminals[id];
          // The hang-up of a replaced stream may arrive late. If session 2 is running when stream
          // 1 closes, 1 != 2 and the terminal stays connected.
          if (t.session != number) return;
          t.connected = false;
          t.hung_up_at = Clock::now();
          self->touch();
        });
    return stream;
  }

  Reply follow(const std::string& id, std::shared_ptr<Relay> self) {
    std::lock_guard lock(mutex);
    Terminal& t = terminals[id];
    if (!t.follow_answers.empty()) {
      Reply answer = std::move(t.follow_answers.front());
      t.follow_answers.pop_front();
      return answer;
    }
    // An ended terminal is still known, so following it replays its entries and then reports the
    // close.
    if (!t.known) return reply(404, "no such terminal");
    Reply stream(200);
    stream.content_type("text/event-stream");
    // Each follower has its own count and starts at 0, so one that joins late still gets every
    // entry from the first.
    auto sent = std::make_shared<std::size_t>(0);
    auto closed = std::make_shared<bool>(false);
    auto last = std::make_shared<Clock::time_point>(Clock::now());
    stream.live([self, id, sent, closed, last]() -> std::optional<std::string> {
      if (*closed) return std::nullopt;
      std::unique_lock lock(self->mutex);
      const Terminal* t = &self->terminals[id];
      // Waits only when there is nothing to send and no end to report, so a backlog goes out at
      // once.
      if (*sent == t->entries.size() && !self->has_ended(*t)) {
        self->wait_a_little(lock);
        t = &self->terminals[id];
      }
      std::string events;
      for (; *sent < t->entries.size(); ++*sent) {
        // The entry is stored as JSON text and is spliced in unquoted; `seq` counts from 1. The
        // first entry {"a":1} goes out as {"seq":1,"entry":{"a":1}}.
        events += sse_event(
            R"({"seq":)" + std::to_string(*sent + 1) + R"(,"entry":)" + t->entries[*sent] + "}",
            "entry");
      }
      // The close is reported only when no entry is left over. `closed` then makes the next call
      // end the stream, so the event goes out once.
      if (events.empty() && self->has_ended(*t)) {
        *closed = true;
        return sse_event("", "closed");
      }
      if (events.empty()) return keep_alive(*last);
      *last = Clock::now();
      return events;
    });
    return stream;
  }
};

void FakePlatform::add_terminal_routes() {
  relay_ = std::make_shared<Relay>();
  std::shared_ptr<Relay> relay = relay_;
  const std::string one = std::string(kTerminals) + "/[^/]+/";
  route("GET", std::string(kTerminals), [relay](const RecordedRequest&) {
    std::lock_guard lock(relay->mutex);
    std::vector<std::pair<std::size_t, json>> open;
    for (const auto& [id, t] : relay->terminals) {
      if (!t.known || relay->has_ended(t)) continue;
      open.emplace_back(t.order, json{{"id", id},
                                      {"folder", t.folder},
                                      {"host", t.host},
                                      {"model", t.model},
                                      {"started_at", t.started_at},
                                      {"attached", t.connected}});
    }
    std::sort(open.begin(), open.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    json list = json::array();
    for (auto& [order, summary] : open) list.push_back(std::move(summary));
    // Ids are decoded from request paths and may hold bytes that are not UTF-8; `replace`
    // substitutes them where dump() would otherwise throw.
    return reply_json(200, list.dump(-1, ' ', false, json::error_handler_t::replace));
  });
  route("POST", PathMatch::regex(one + "attach"), [relay](const RecordedRequest& request) {
    // With exceptions off, a body that does not parse becomes a discarded value, which is no
    // object and gets the 400 too.
    const json body = json::parse(request.body, nullptr, false);
    if (!body.is_object()) return reply(400, "an attach needs its folder, host and model");
    return relay->attach(terminal_of(request), body, relay);
  });
  route("POST", PathMatch::regex(one + "entries"), [relay](const RecordedRequest& request) {
    const json body = json::parse(request.body, nullptr, false);
    if (!body.is_array()) return reply(400, "entries come as an array");
    std::lock_guard lock(relay->mutex);
    // Creates the terminal when the id is new. It keeps its entries but stays unlisted and cannot
    // be followed until a session attaches.
    auto& entries = relay->terminals[terminal_of(request)].entries;
    for (const json& entry : body) {
      entries.push_back(entry.dump(-1, ' ', false, json::error_handler_t::replace));
    }
    relay->touch();
    return reply(200);
  });
  route("POST", PathMatch::regex(one + "commands"), [relay](const RecordedRequest& request) {
    const json body = json::parse(request.body, nullptr, false);
    if (!body.is_object()) return reply(400, "a command is an object");
    std::lock_guard lock(relay->mutex);
    auto it = relay->terminals.find(terminal_of(request));
    // During the grace period a command is still accepted and waits for the session to come back.
    if (it == relay->terminals.end() || !it->second.known || relay->has_ended(it->second)) {
      return reply(404, "no such terminal");
    }
    it->second.commands.push_back(request.body);
    relay->touch();
    return reply(200);
  });
  route("GET", PathMatch::regex(one + "stream"), [relay](const RecordedRequest& request) {
    return relay->follow(terminal_of(request), relay);
  });
}

void FakePlatform::set_terminal_grace(std::chrono::milliseconds grace) {
  std::lock_guard lock(relay_->mutex);
  relay_->grace = grace;
  relay_->touch();
}

void FakePlatform::page_command(std::string_view id, std::string command_json) {
  std::lock_guard lock(relay_->mutex);
  // Unlike the route, this does not ask whether the terminal is known, so a test can queue a
  // command before the first attach.
  relay_->terminals[std::string(id)].commands.push_back(std::move(command_json));
  relay_->touch();
}

std::vector<std::string> FakePlatform::terminal_entries(std::string_view id) const {
  std::lock_guard lock(relay_->mutex);
  auto it = relay_->terminals.find(id);
  return it == relay_->terminals.end() ? std::vector<std::string>{} : it->second.entries;
}

std::vector<std::string> FakePlatform::wait_terminal_entries(
    std::string_view id, std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(relay_->mutex);
  auto count = [&] {
    auto it = relay_->terminals.find(id);
    return it == relay_->terminals.end() ? 0 : it->second.entries.size();
  };
  // The result of the wait is dropped: on a time-out the caller gets the entries there are, which
  // may be fewer than `n`.
  relay_->changed.wait_for(lock, timeout, [&] { return count() >= n; });
  auto it = relay_->terminals.find(id);
  return it == relay_->terminals.end() ? std::vector<std::string>{} : it->second.entries;
}

std::string FakePlatform::wait_terminal(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(relay_->mutex);
  std::string id;
  relay_->changed.wait_for(lock, timeout, [&] {
    std::size_t first = 0;
    for (const auto& [key, t] : relay_->terminals) {
      // Picks the terminal that attached first, not the first by id, since the map is sorted by
      // id. On a time-out `id` is still empty.
      if (t.known && (first == 0 || t.order < first)) {
        first = t.order;
        id = key;
      }
    }
    return first != 0;
  });
  return id;
}

bool FakePlatform::wait_session(std::string_view id, std::size_t attaches,
                                std::chrono::milliseconds timeout) const {
  std::unique_lock lock(relay_->mutex);
  return relay_->changed.wait_for(lock, timeout, [&] {
    auto it = relay_->terminals.find(id);
    return it != relay_->terminals.end() && it->second.attaches >= attaches && it->second.connected;
  });
}

void FakePlatform::drop_session(std::string_view id) {
  std::lock_guard lock(relay_->mutex);
  auto& t = relay_->terminals[std::string(id)];
  // The new number ends the running stream and also makes its close callback return early. No
  // hang-up time is recorded here, so dropping a connected session does not start the grace
  // period.
  ++t.session;
  t.connected = false;
  relay_->touch();
}

void FakePlatform::next_session_answers(std::string_view id, std::vector<Reply> answers) {
  std::lock_guard lock(relay_->mutex);
  auto& queue = relay_->terminals[std::string(id)].session_answers;
  for (Reply& answer : answers) queue.push_back(std::move(answer));
}

void FakePlatform::next_follow_answers(std::string_view id, std::vector<Reply> answers) {
  std::lock_guard lock(relay_->mutex);
  auto& queue = relay_->terminals[std::string(id)].follow_answers;
  for (Reply& answer : answers) queue.push_back(std::move(answer));
}

}  // namespace zorvi::testkit
