#include "attach/stops.h"

#include <algorithm>
#include <iterator>
#include <utility>
#include <variant>

#include "remote/remote_link.h"

namespace zorvi::attach {

using remote::RemoteEntry;

void Stops::sent(std::string id, std::string text, screen::CtrlCMark entered) {
  // A session that posts no ids posts a request too large to show as a note without its text.
  const bool as_note =
      remote::posted_value(RemoteEntry{RemoteEntry::Request{text}}).at("kind") == "note";
  forget_ended();
  messages_.push_back(Message{.id = std::move(id),
                              .text = std::move(text),
                              .entry = owner_.enter(entered, Owner::Held::UntilItBegins),
                              .as_note = as_note});
}

bool Stops::changes_work(const RemoteEntry& entry) {
  return std::holds_alternative<RemoteEntry::Request>(entry.value) ||
         std::holds_alternative<RemoteEntry::Note>(entry.value) ||
         std::holds_alternative<RemoteEntry::Busy>(entry.value) ||
         std::holds_alternative<RemoteEntry::Sharing>(entry.value);
}

Stops::Taken Stops::take(const RemoteEntry& entry, screen::CtrlCMark counted) {
  Taken out;
  if (changes_work(entry)) out.given = give(counted);
  names_ = names_ || entry.id.has_value();
  if (const auto* sharing = std::get_if<RemoteEntry::Sharing>(&entry.value)) {
    if (sharing->on) sharing_resumed();
  } else if (const auto* busy = std::get_if<RemoteEntry::Busy>(&entry.value)) {
    out.stop_due = busy_report(busy->busy, entry.id);
  } else {
    out.ours = request_came(entry);
  }
  return out;
}

// None for an entry that stands for no request. A note only guessed to stand for one is shown all
// the same (false): it may be another's, and it says no more than that something was too large.
std::optional<bool> Stops::request_came(const RemoteEntry& entry) {
  const auto* request = std::get_if<RemoteEntry::Request>(&entry.value);
  const auto* note = std::get_if<RemoteEntry::Note>(&entry.value);
  // While the session is idle, the note that stands for a request too large to post.
  const bool long_request = !busy_ && note && note->text == remote::kTooLargeNote;
  if (!request && !(note && (entry.id || long_request))) return std::nullopt;
  if (Message* running = in(Stage::Running, Stage::Stopping)) end(*running, Why::WorkEnded);
  pass_next();
  requested_ = true;
  work_ = entry.id;
  unnamed_stop_sent_ = false;
  if (entry.id) {
    const bool ours = find(*entry.id) != nullptr;
    // One whose work ended already: its echo is still known for its own.
    if (Message* named = took(*entry.id)) move(*named, Stage::Next, Known::ById);
    return ours;
  }
  if (names_) return false;
  // Only the earliest of ours still waiting can be the one the session takes now.
  Message* earliest = in(Stage::Waiting);
  if (earliest == nullptr || !(request ? earliest->text == request->text : earliest->as_note)) {
    return false;
  }
  move(*earliest, Stage::Next, Known::ByGuess);
  return request != nullptr;
}

bool Stops::busy_report(bool busy, const std::optional<std::string>& id) {
  // The same work goes on, unless the report names other work than the work shown.
  const bool other_work = busy && id && id != work_;
  if (busy == running() && !other_work) {
    busy_ = busy;
    return false;
  }
  busy_ = busy;
  unnamed_stop_sent_ = false;
  // The work shown has ended, whether or not its end was reported.
  if (Message* ended = in(Stage::Running, Stage::Stopping)) end(*ended, Why::WorkEnded);
  if (!busy) {
    work_.reset();
    return false;
  }
  // The work that begins is the one the report names, else that of the request that came since
  // the last work. With neither, its request was never seen here (entries were lost): it is
  // nobody's we know.
  if (id || !requested_) work_ = id;
  Message* ours = nullptr;
  if (id) {
    if (const Message* next = in(Stage::Next); next != nullptr && next->id != *id) pass_next();
    ours = took(*id);
  } else if (requested_) {
    ours = in(Stage::Next);
  }
  requested_ = false;
  if (ours == nullptr) return false;
  move(*ours, Stage::Running, id ? Known::ById : ours->known);
  return owner_.stopped(ours->entry);
}

void Stops::pass_next() {
  Message* next = in(Stage::Next);
  if (next == nullptr) return;
  if (next->known == Known::ById) {
    end(*next, Why::WorkEnded);
  } else {
    move(*next, Stage::Waiting, next->known);
  }
}

Stops::Message* Stops::took(std::string_view id) {
  Message* named = find(id);
  if (named == nullptr || (named->stage == Stage::Ended && named->why == Why::WorkEnded &&
                           named->known == Known::ById)) {
    return nullptr;
  }
  // The session takes messages in the order sent: those before the one named never began.
  for (Message& before : messages_) {
    if (&before == named) break;
    if (before.stage == Stage::Waiting) end(before, Why::Skipped);
  }
  return named;
}

void Stops::sharing_resumed() {
  // Each comes back with nothing kept should its id show up, also one that had ended before.
  for (Message& m : messages_) {
    if (m.stage != Stage::Ended) end(m, Why::SharingPaused);
    m.owned.stopped = false;
  }
  // Whatever runs now was not seen to begin: its first Ctrl-C sends its Stop.
  work_.reset();
  unnamed_stop_sent_ = false;
}

Stops::Given Stops::give(screen::CtrlCMark to, bool asking) {
  Given out;
  for (const Owner::Given& given : owner_.give(to)) {
    ++out.given;
    if (given.whose == Owner::Whose::Kept) {
      ++out.kept;
      continue;
    }
    if (given.whose != Owner::Whose::Work || !(running() || asking) || out.stop) continue;
    const Message* ours = in(Stage::Running, Stage::Stopping);
    if (given.entry) {
      if (ours != nullptr && ours->entry == *given.entry) out.stop = take_due();
    } else if (ours != nullptr) {
      out.stopping = out.stopping || ours->stage == Stage::Stopping;
    } else if (unnamed_stop_sent_) {
      out.stopping = true;
    } else {
      unnamed_stop_sent_ = true;
      out.stop = remote::TerminalStop{};
    }
  }
  out.stopping = out.stopping || out.stop.has_value();
  return out;
}

std::optional<remote::TerminalStop> Stops::take_due() {
  Message* running = in(Stage::Running);
  if (running == nullptr || !owner_.stopped(running->entry)) return std::nullopt;
  move(*running, Stage::Stopping, running->known);
  return remote::TerminalStop{running->id};
}

// One that comes back from Ended has the Ctrl-C it had (none after a pause of sharing).
void Stops::move(Message& m, Stage to, Known known) {
  if (m.stage == Stage::Ended) owner_.enter_again(m.owned);
  if (to == Stage::Running) owner_.begins(m.entry);
  m.stage = to;
  m.known = known;
}

void Stops::end(Message& m, Why why) {
  if (m.stage != Stage::Ended) {
    m.owned = owner_.ends(m.entry).value_or(Owner::Ended{.entry = m.entry});
  }
  m.stage = Stage::Ended;
  m.why = why;
}

template <class... S>
Stops::Message* Stops::in(S... stages) {
  const auto it = std::ranges::find_if(
      messages_, [&](const Message& m) { return ((m.stage == stages) || ...); });
  return it == messages_.end() ? nullptr : &*it;
}

Stops::Message* Stops::find(std::string_view id) {
  const auto it = std::ranges::find(messages_, id, &Message::id);
  return it == messages_.end() ? nullptr : &*it;
}

// Only the last messages that ended are kept, so that their requests are still known for ours.
void Stops::forget_ended() {
  static constexpr std::size_t kEndedKept = 64;
  const auto ended = [](const Message& m) { return m.stage == Stage::Ended; };
  for (auto n = std::ranges::count_if(messages_, ended);
       n >= static_cast<std::ptrdiff_t>(kEndedKept); --n) {
    messages_.erase(std::ranges::find_if(messages_, ended));
  }
}

}  // namespace zorvi::attach
