#include "attach/follow.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/sync/oneshot.h"
#include "base/sync/task.h"
#include "base/text/white_space.h"
#include "remote/remote_link.h"
#include "screen/session_screen.h"
#include "screen/text_width.h"
#include "screen/texts.h"

namespace zorvi::attach {
namespace {

using remote::RemoteEntry;
using remote::TerminalCommand;
using screen::ScreenPrompt;
using screen::ScreenUpdate;
using screen::SessionScreen;
using screen::StyledLine;

// What the loop waits for. Prompts are numbered; an answer names the prompt it belongs to, so an
// answer to a prompt that was taken down is told apart from the one on show.
struct Incoming {
  FollowMessage message;
};
struct Typed {
  std::uint64_t prompt = 0;
  std::optional<screen::EnteredLine> line;  // none: leave
};
struct Chosen {
  std::uint64_t prompt = 0;
  std::optional<std::size_t> index;  // none: cancelled
};
struct StopPressed {
  std::uint64_t prompt = 0;
};
// The session began on a message that a Ctrl-C was pressed for; queued behind the entries already
// here, so that work they show ended gets no Stop.
struct StopDue {};
// A line completed in a prompt that was already taken down asked to leave.
struct Leave {};
using Event = std::variant<Incoming, Typed, Chosen, StopPressed, StopDue, Leave>;

bool asks_to_leave(std::string_view line) {
  const std::string_view trimmed = base::text::trim(line);
  return trimmed == "/exit" || trimmed == "/quit";
}

std::string first_line(std::string_view text) {
  const std::size_t lf = text.find('\n');
  if (lf == std::string_view::npos) return std::string(text);
  std::string_view line = text.substr(0, lf);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return std::string(line);
}

// The question's title and its one detail line: the label padded to 8 characters, then the
// first line of the argument.
std::pair<StyledLine, std::vector<StyledLine>> question_lines(const RemoteEntry::Ask& ask) {
  std::string label = ask.label;
  const std::size_t width = screen::display_width(label);
  if (width < 8) label.append(8 - width, ' ');
  StyledLine detail = StyledLine::single(label, screen::kStrong);
  if (!ask.arg.empty()) detail.push(first_line(ask.arg), screen::kPlain);
  return {StyledLine::single(ask.question, screen::kWorking), {std::move(detail)}};
}

// Which work each Ctrl-C stops. A Ctrl-C is the message's whose Enter came last before it, of
// the messages the session may still begin on or works on: that message's work gets one Stop,
// naming it, once the session is busy with it, however many Ctrl-C were pressed for it. A Ctrl-C
// with no such message stops the running work, whatever it is. Places are marks in the screen's
// count of Ctrl-C. A message is known by the id it was sent with, which the session puts on the
// request it posts for it (and on the note posted in that request's place). Until the session has
// posted an id it may be one that posts none: its requests are matched by text, and a message
// too large to post as a request by the first such note while the session is idle. Such a guess
// is kept open: when a request with the message's id comes after all, that is its work. A Stop
// that went with the guess then reached work that was not the message's, which a session that
// posts ids does not stop by it: the message's Stop goes again, once, as its own work begins.
class Stops {
 public:
  explicit Stops(const SessionScreen& screen) : screen_(screen) {}

  // A message entered at `entered` was sent with `id`.
  void sent(std::string id, std::string text, screen::CtrlCMark entered) {
    // A session that posts no ids posts a request too large to show as a note without its text.
    const bool as_note =
        remote::posted_value(RemoteEntry{RemoteEntry::Request{text}}).at("kind") == "note";
    messages_.push_back(Message{std::move(id), std::move(text), entered.pressed, as_note});
  }

  // A request prompt opens; true when a Ctrl-C at it is a waiting message's, not the prompt's.
  // Counting goes on from where the work's stop left it: a Ctrl-C pressed during other work and
  // read only as it ended is the waiting message's too.
  bool prompt_opens() {
    work_stop_.reset();
    if (!counting_from_) counting_from_ = taken_down_.pressed;
    return next_ || std::ranges::any_of(messages_,
                                        [](const Message& m) { return m.state == State::Waiting; });
  }
  // The prompt went down at `at`: at a line's Enter, or taken down for what came.
  void prompt_down(screen::CtrlCMark at) { taken_down_ = at; }

  // Every entry comes here, with whether the session is busy. None for an entry that stands for no
  // request; else whether it is the request of a message sent from here, shown as its line was
  // entered. A note only guessed to stand for one is shown all the same: it may be another's, and
  // it says no more than that something was too large. The session takes messages in the order
  // sent: those before the one named never began and are dropped.
  std::optional<bool> request_came(const RemoteEntry& entry, bool busy) {
    const auto* request = std::get_if<RemoteEntry::Request>(&entry.value);
    const auto* note = std::get_if<RemoteEntry::Note>(&entry.value);
    const bool unnamed_long = !names_ && !busy && note && note->text == remote::kTooLargeNote;
    if (!request && !(note && (entry.id || unnamed_long))) return std::nullopt;
    names_ = names_ || entry.id.has_value();
    // Named before without its busy report: it did not begin either.
    if (const auto unbegun = find(next_);
        unbegun != messages_.end() && unbegun->state == State::Begun) {
      messages_.erase(unbegun);
    }
    next_.reset();
    auto it = messages_.end();
    if (entry.id) {
      if (const auto named = find(entry.id); named != messages_.end()) {
        it = messages_.erase(messages_.begin(), named);
        // Its Stop went to work only guessed to be its own: its own gets it now.
        if (it->state == State::Guessed && it->stopped) {
          it->stopped = false;
          it->stop_owed = true;
        }
        it->state = State::Begun;
      }
    } else if (!names_) {
      it = std::ranges::find_if(messages_, [&](const Message& m) {
        return m.state == State::Waiting && (request ? m.text == request->text : m.as_note);
      });
      if (it != messages_.end()) {
        for (auto taken = messages_.begin(); taken != std::next(it); ++taken) guessed(*taken);
      }
    }
    forget_counted();
    if (it == messages_.end()) return false;
    next_ = it->id;
    return it->state == State::Begun || request;
  }

  // The session reported busy with work from where the last prompt went down, or done. True when
  // the work is a message's that a Ctrl-C was pressed for: its Stop is due.
  bool busy(bool busy) {
    due_ = false;
    if (!busy) {
      // Only a guess stays open to its id once its work is done.
      if (const auto done = find(work_); done != messages_.end() && done->state == State::Begun) {
        messages_.erase(done);
      }
      work_.reset();
      return false;
    }
    if (counting_from_ && taken_down_.pressed > *counting_from_) {
      counted_.emplace_back(*counting_from_, taken_down_.pressed);
    }
    counting_from_.reset();
    work_ = std::exchange(next_, std::nullopt);
    const auto work = find(work_);
    if (work != messages_.end() && !work->stopped) {
      // Up to the Enter of the message sent after it.
      const std::uint64_t next = std::next(work) == messages_.end()
                                     ? std::numeric_limits<std::uint64_t>::max()
                                     : std::next(work)->entered;
      due_ = work->stop_owed || std::ranges::any_of(counted_, [&](const auto& span) {
               return std::max(span.first, work->entered) < std::min(span.second, next);
             });
    }
    forget_counted();
    return due_;
  }

  // The Stop due for the message whose work runs, unless it went already.
  std::optional<remote::TerminalStop> take_due() {
    if (!std::exchange(due_, false)) return std::nullopt;
    return stop(find(work_));
  }
  // The stop of the work, counted from where the last prompt went down. It lasts until a Ctrl-C
  // raises it or the next prompt opens, so a Ctrl-C pressed while an entry is shown still counts.
  screen::StopSignal& work_stop() {
    if (!work_stop_) work_stop_.emplace(screen_.turn_stop(taken_down_));
    return *work_stop_;
  }
  // A Ctrl-C raised the work's stop: the Stop it sends now, if any. One pressed for a message that
  // waits is kept for it; the next counts from past it.
  std::optional<remote::TerminalStop> pressed() {
    const screen::CtrlCMark at = work_stop_->after();
    work_stop_.reset();
    const std::uint64_t from = std::exchange(taken_down_, at).pressed;
    const auto owner =
        std::ranges::find_if(messages_.rbegin(), messages_.rend(), [&](const Message& m) {
          return m.entered < at.pressed &&
                 (m.state == State::Waiting || m.id == next_ || m.id == work_);
        });
    if (owner == messages_.rend()) return remote::TerminalStop{};
    if (owner->id == work_) return stop(std::prev(owner.base()));
    counted_.emplace_back(from, at.pressed);
    return std::nullopt;
  }

 private:
  // Waiting: the session has not begun on it. Guessed: before the session posted any id, a
  // request of its text (or a long note) was taken for it, or for one sent after it; only its id
  // is kept. Begun: a request named it.
  enum class State { Waiting, Guessed, Begun };
  struct Message {
    std::string id;
    std::string text;
    std::uint64_t entered = 0;
    bool as_note = false;
    State state = State::Waiting;
    bool stopped = false;    // its Stop went
    bool stop_owed = false;  // the guess was wrong: its own work gets its Stop
  };
  using Iterator = std::deque<Message>::iterator;

  Iterator find(const std::optional<std::string>& id) {
    if (!id) return messages_.end();
    return std::ranges::find(messages_, *id, &Message::id);
  }
  // A session that never posts an id keeps little of each message a guess took.
  static void guessed(Message& message) {
    if (message.state == State::Guessed) return;
    message.state = State::Guessed;
    message.text = {};
    message.text.shrink_to_fit();
  }
  std::optional<remote::TerminalStop> stop(Iterator message) {
    if (message == messages_.end() || message->stopped) return std::nullopt;
    message->stopped = true;
    message->stop_owed = false;
    return remote::TerminalStop{message->id};
  }

  // Drops what no message still to stop can be stopped by: what was counted up to its Enter.
  void forget_counted() {
    const auto first = std::ranges::find(messages_, false, &Message::stopped);
    if (first == messages_.end()) {
      counted_.clear();
      return;
    }
    std::erase_if(counted_, [&](const auto& span) { return span.second <= first->entered; });
  }

  const SessionScreen& screen_;
  // The messages sent, in that order, until the session is done with them.
  std::deque<Message> messages_;
  // The message whose request came: its work begins with the next busy report.
  std::optional<std::string> next_;
  // The message whose work runs.
  std::optional<std::string> work_;
  // The session posts ids: its requests without one are not ours, whatever their text.
  bool names_ = false;
  // Spans (from, to] of the count in which Ctrl-C were counted for messages.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> counted_;
  // While Ctrl-C are counted at prompts, where that began; none while the session works.
  std::optional<std::uint64_t> counting_from_;
  std::optional<screen::StopSignal> work_stop_;
  // The Stop of the message whose work runs is due and has not been looked at yet.
  bool due_ = false;
  // Where the last prompt went down (or the last stop ended) in the screen's count of Ctrl-C.
  screen::CtrlCMark taken_down_ = {};
};

class Follower {
 public:
  Follower(FollowContext& context, base::Receiver<FollowMessage> messages)
      : c_(context), stops_(context.screen) {
    auto [post, inbox] = base::make_channel<Event>();
    post_ = post;
    inbox_ = std::move(inbox);
    forwarder_ = base::Task("zorvi-follow", [messages = std::move(messages), post]() mutable {
      while (auto message = messages.recv()) post.send(Incoming{std::move(*message)});
      post.send(Incoming{std::nullopt});
    });
  }

  ~Follower() {
    forwarder_.cancel();
    waiters_.clear();
  }

  void run() {
    while (!(c_.busy ? busy_step() : idle_step())) {
    }
  }

 private:
  bool full() const { return c_.screen.kind() == SessionScreen::Kind::Full; }
  bool inline_screen() const { return c_.screen.kind() == SessionScreen::Kind::Inline; }

  // Keeps a task that waits for the full screen's reply until that reply came: a prompt that is
  // taken down always gets one, and a line typed just before still counts.
  void keep_waiter(std::string name, std::move_only_function<void()> body) {
    std::erase_if(waiters_, [](const base::Task& t) { return t.finished(); });
    waiters_.emplace_back(std::move(name), std::move(body));
  }

  // The next event for prompt `id`: a message, an answer to that prompt, or Leave. Lines completed
  // in prompts already taken down are sent on the way, and so is a Stop due.
  Event next(std::uint64_t id) {
    while (true) {
      std::optional<Event> event = inbox_.recv();
      if (!event) return Incoming{std::nullopt};
      if (std::holds_alternative<Incoming>(*event)) return std::move(*event);
      if (auto* typed = std::get_if<Typed>(&*event)) {
        if (typed->prompt == id) return std::move(*event);
        if (typed->line && take_line(typed->line)) return Leave{};
      } else if (auto* chosen = std::get_if<Chosen>(&*event)) {
        if (chosen->prompt == id) return std::move(*event);
      } else if (auto* stop = std::get_if<StopPressed>(&*event)) {
        if (stop->prompt == id) return std::move(*event);
      } else if (std::holds_alternative<StopDue>(*event)) {
        if (auto stop = stops_.take_due()) send_stop(std::move(*stop));
      }
    }
  }

  // A line the person entered; true when the loop ends.
  bool take_line(const std::optional<screen::EnteredLine>& line) {
    if (!line || asks_to_leave(line->text)) return true;
    std::string id = remote::random_uuid();
    if (!send_command(c_, TerminalCommand{TerminalCommand::Message{line->text, id}})) return false;
    stops_.sent(std::move(id), line->text, line->mark);
    return false;
  }

  void send_stop(TerminalCommand::Stop stop) {
    (void)send_command(c_, TerminalCommand{std::move(stop)});
  }

  void set_busy(bool busy) {
    c_.busy = busy;
    if (stops_.busy(busy)) post_.send(StopDue{});
  }

  bool busy_step() {
    const std::uint64_t id = ++prompt_;
    Event event;
    {
      base::Task stop_wait("zorvi-follow-stop",
                           [&stop = stops_.work_stop(), post = post_, id]() mutable {
                             stop.wait();
                             post.send(StopPressed{id});
                           });
      screen::BusyGuard busy = c_.screen.show_busy();
      event = next(id);
    }
    if (std::holds_alternative<StopPressed>(event)) {
      if (auto stop = stops_.pressed()) send_stop(std::move(*stop));
      return false;
    }
    if (std::holds_alternative<Leave>(event)) return true;
    return handle(std::get<Incoming>(event).message);
  }

  bool idle_step() {
    const bool counts = stops_.prompt_opens();
    const std::uint64_t id = ++prompt_;
    Event event;
    if (full()) {
      auto [reply, answer] = base::make_oneshot<std::optional<screen::EnteredLine>>();
      c_.screen.send(ScreenUpdate{ScreenUpdate::Ask{
          ScreenPrompt{ScreenPrompt::ReadLine{std::move(reply), /*ctrl_c_stops=*/counts}}}});
      keep_waiter("zorvi-follow-line", [answer = std::move(answer), post = post_, id]() mutable {
        auto got = answer.wait();
        post.send(Typed{id, got ? std::move(*got) : std::nullopt});
      });
      event = next(id);
      if (!std::holds_alternative<Typed>(event)) stops_.prompt_down(c_.screen.withdraw_prompt());
    } else if (inline_screen()) {
      auto abandoned = std::make_shared<std::atomic<bool>>(false);
      base::Task reader("zorvi-follow-read", [screen = c_.screen.inline_screen(), abandoned,
                                              post = post_, id, counts]() mutable {
        auto request = screen->read_request(
            StyledLine::single(screen::texts::kInlineHint, screen::kDim), *abandoned,
            counts ? screen::InlineScreen::EmptyLineCtrlC::Stops
                   : screen::InlineScreen::EmptyLineCtrlC::LeaveHint);
        using Kind = screen::InlineScreen::Request::Kind;
        if (request.kind == Kind::Text) {
          post.send(Typed{id, screen::EnteredLine{std::move(request.text), request.at_enter}});
        } else if (request.kind == Kind::None) {
          post.send(Typed{id, std::nullopt});
        }
      });
      event = next(id);
      if (!std::holds_alternative<Typed>(event)) {
        // Given up at once; a line completed meanwhile waits in the inbox and is still sent.
        abandoned->store(true);
        reader.cancel();
        stops_.prompt_down(c_.screen.withdraw_prompt());
      }
    } else {
      event = next(id);
    }
    if (auto* typed = std::get_if<Typed>(&event)) {
      if (typed->line) stops_.prompt_down(typed->line->mark);
      return take_line(typed->line);
    }
    if (std::holds_alternative<Leave>(event)) return true;
    return handle(std::get<Incoming>(event).message);
  }

  // Puts the question until it is answered here or elsewhere; true when the loop ends.
  bool ask(const RemoteEntry::Ask& question) {
    auto [title, details] = question_lines(question);
    const std::vector<std::string> options = {"Allow", "Refuse"};
    while (true) {
      const std::uint64_t id = ++prompt_;
      Event event;
      if (full()) {
        auto [reply, answer] = base::make_oneshot<std::optional<std::size_t>>();
        c_.screen.send(ScreenUpdate{ScreenUpdate::Ask{ScreenPrompt{
            ScreenPrompt::Choice{screen::PickerState::start(options.size(), 0), title, details,
                                 options, std::move(reply), screen::kWorking}}}});
        keep_waiter("zorvi-follow-ask", [answer = std::move(answer), post = post_, id]() mutable {
          auto got = answer.wait();
          post.send(Chosen{id, got ? *got : std::nullopt});
        });
        event = next(id);
        if (!std::holds_alternative<Chosen>(event)) {
          c_.screen.send(ScreenUpdate{ScreenUpdate::Withdraw{}});
        }
      } else if (inline_screen()) {
        auto abandoned = std::make_shared<std::atomic<bool>>(false);
        base::Task chooser(
            "zorvi-follow-ask",
            [screen = c_.screen.inline_screen(),
             choice = screen::InlineChoice{title, details, options, screen::kWorking}, abandoned,
             post = post_, id]() mutable {
              post.send(Chosen{id, screen->choose(choice, 0, *abandoned)});
            });
        event = next(id);
        if (!std::holds_alternative<Chosen>(event)) {
          abandoned->store(true);
          chooser.cancel();
        }
      } else {
        event = next(id);
      }

      if (auto* chosen = std::get_if<Chosen>(&event)) {
        if (chosen->index == 0u || chosen->index == 1u) {
          (void)send_command(
              c_, TerminalCommand{TerminalCommand::Decision{question.call, *chosen->index == 0}});
        }
        return false;
      }
      if (std::holds_alternative<Leave>(event)) return true;
      const FollowMessage& message = std::get<Incoming>(event).message;
      if (!message) return handle(message);
      if (const auto* answered = std::get_if<RemoteEntry::Answered>(&message->value);
          answered && answered->call == question.call) {
        c_.screen.note(std::nullopt,
                       answered->allow ? "✓ allowed elsewhere" : "✗ refused elsewhere");
        return false;
      }
      take(*message);
    }
  }

  // An entry that puts no question to the person (or one put while another is open, which shows
  // nothing).
  void take(const RemoteEntry& entry) {
    if (const std::optional<bool> ours = stops_.request_came(entry, c_.busy)) {
      if (!*ours) c_.screen.show_entry(entry);
    } else if (const auto* busy = std::get_if<RemoteEntry::Busy>(&entry.value)) {
      set_busy(busy->busy);
    } else {
      c_.screen.show_entry(entry);
    }
  }

  // One message of the follow channel; true when the loop ends.
  bool handle(const FollowMessage& message) {
    if (!message) {
      c_.screen.note(std::nullopt, kSessionEnded);
      return true;
    }
    if (const auto* question = std::get_if<RemoteEntry::Ask>(&message->value)) {
      return ask(*question);
    }
    if (const auto* answered = std::get_if<RemoteEntry::Answered>(&message->value)) {
      c_.screen.note(std::nullopt, answered->allow ? "✓ allowed" : "✗ refused");
    } else {
      take(*message);
    }
    return false;
  }

  FollowContext& c_;
  base::Sender<Event> post_;
  base::Receiver<Event> inbox_;
  std::uint64_t prompt_ = 0;
  std::vector<base::Task> waiters_;
  base::Task forwarder_;
  Stops stops_;
};

}  // namespace

void follow(FollowContext& context, base::Receiver<FollowMessage> messages) {
  Follower(context, std::move(messages)).run();
}

}  // namespace zorvi::attach
