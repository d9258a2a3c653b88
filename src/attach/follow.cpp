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
using Event = std::variant<Incoming, Typed, Chosen, StopPressed, StopDue>;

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

// Which work each Ctrl-C stops. A Ctrl-C is the message's whose Enter came last before it, of the
// messages the session has not finished; it stays that message's until the message's work has
// ended. That message's work gets one Stop, naming it, once the session is busy with it, however
// many Ctrl-C were pressed for it; until then the Ctrl-C is kept, and no Stop goes to other work.
// A Ctrl-C with no such message stops the running work, whatever it is. Places are marks in the
// screen's count of Ctrl-C; each Ctrl-C is given to its message once, where its prompt went down
// or as the work's stop takes it.
//
// A message is known by the id it was sent with, which the session puts on the request it posts
// for it (and on the note posted in that request's place). Until the session has posted an id it
// may be one that posts none: its requests are matched by text, and a message too large to post
// as a request by the first such note while the session is idle. Such a guess is only a guess:
// the message stays open to its id, and to its Ctrl-C, after the guessed work ended. A Stop that
// went with the guess reached work that was not the message's if its own request comes after all
// (a session that posts ids does not stop by it): its Stop goes again, once, as its own work
// begins.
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

  // A request prompt opens; true when a Ctrl-C at it is a message's (kept for it), not the
  // prompt's.
  bool prompt_opens() {
    work_stop_.reset();
    return !messages_.empty();
  }
  // The prompt went down at `at` (a line's Enter, or taken down for what came): the Ctrl-C
  // pressed at it, and any the work's stop did not take before it ended, go to their messages.
  void prompt_down(screen::CtrlCMark at) { (void)assign(at); }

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
        unbegun != messages_.end() && unbegun->state == State::Named) {
      messages_.erase(unbegun);
    }
    next_.reset();
    auto it = messages_.end();
    if (entry.id) {
      if (const auto named = find(entry.id); named != messages_.end()) {
        it = messages_.erase(messages_.begin(), named);
        // A Stop that went with a guess reached other work: its own work gets one.
        if (it->state == State::Guessed) it->stop_sent = false;
        it->state = State::Named;
      }
    } else if (!names_) {
      it = std::ranges::find_if(messages_, [&](const Message& m) {
        return m.state == State::Waiting && (request ? m.text == request->text : m.as_note);
      });
      if (it != messages_.end()) {
        for (auto taken = messages_.begin(); taken != std::next(it); ++taken) guessed(*taken);
      }
    }
    if (it == messages_.end()) return false;
    next_ = it->id;
    return it->state == State::Named || request;
  }

  // The session reported busy with work from where the last prompt went down, or done; a report
  // that repeats the last one (as the link sends when sharing resumes) changes nothing. True when
  // a Stop is due for the work that begins.
  bool busy(bool busy) {
    if (busy == busy_) return false;
    busy_ = busy;
    if (!busy) {
      // A guess stays open to its id once its work is done.
      if (const auto done = find(work_); done != messages_.end() && done->state == State::Running) {
        messages_.erase(done);
      }
      work_.reset();
      return false;
    }
    work_ = std::exchange(next_, std::nullopt);
    const auto work = find(work_);
    if (work == messages_.end()) return false;
    if (work->state == State::Named) work->state = State::Running;
    return work->stop_wanted && !work->stop_sent;
  }

  // The Stop of the running work's message, if a Ctrl-C wants it and it has not gone.
  std::optional<remote::TerminalStop> take_due() {
    const auto work = find(work_);
    if (work == messages_.end() || !work->stop_wanted || work->stop_sent) return std::nullopt;
    work->stop_sent = true;
    return remote::TerminalStop{work->id};
  }
  // The stop of the work, counted from where the last Ctrl-C was given. It lasts until a Ctrl-C
  // raises it or the next prompt opens, so a Ctrl-C pressed while an entry is shown still counts.
  screen::StopSignal& work_stop() {
    if (!work_stop_) work_stop_.emplace(screen_.turn_stop(counted_));
    return *work_stop_;
  }
  // A Ctrl-C raised the work's stop: the Stop it sends now, if any.
  std::optional<remote::TerminalStop> pressed() {
    const screen::CtrlCMark at = work_stop_->after();
    work_stop_.reset();
    if (assign(at)) return remote::TerminalStop{};
    return take_due();
  }

  // A Ctrl-C is kept for a message whose work has not begun (or was only guessed).
  bool kept() const {
    return std::ranges::any_of(messages_,
                               [](const Message& m) { return m.stop_wanted && !m.stop_sent; });
  }
  // A Ctrl-C pressed while the session works would be kept: it is a message's that is not
  // running.
  bool keeps() const { return !messages_.empty() && messages_.back().id != work_; }

 private:
  // Waiting: the session has not begun on it. Guessed: before the session posted any id, a
  // request of its text (or a long note) was taken for it, or for one sent after it; only its id
  // is kept. Named: a request named it; its work begins with the next busy report. Running: that
  // work runs. Done with, it is dropped.
  enum class State { Waiting, Guessed, Named, Running };
  struct Message {
    std::string id;
    std::string text;
    std::uint64_t entered = 0;
    bool as_note = false;
    State state = State::Waiting;
    bool stop_wanted = false;  // a Ctrl-C was pressed for it
    bool stop_sent = false;    // its Stop went to the work taken for its own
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
  // Gives each Ctrl-C counted past the last one given, up to `to`, to its message: the one
  // entered last before it. One given to a message whose work does not run wants its Stop anew:
  // a Stop that went with a guess reached work that is over. True when one came before every
  // such Enter: no message's.
  bool assign(screen::CtrlCMark to) {
    const std::uint64_t from = counted_.pressed;
    if (to.pressed <= from) return false;
    counted_ = to;
    for (auto m = messages_.begin(); m != messages_.end(); ++m) {
      const std::uint64_t until = std::next(m) == messages_.end()
                                      ? to.pressed
                                      : std::min(to.pressed, std::next(m)->entered);
      if (std::max(from, m->entered) >= until) continue;
      m->stop_wanted = true;
      if (m->id != work_) m->stop_sent = false;
    }
    return messages_.empty() || from < std::min(to.pressed, messages_.front().entered);
  }

  const SessionScreen& screen_;
  // The messages sent, in that order, until the session is done with them.
  std::deque<Message> messages_;
  // The message whose request came: its work begins with the next busy report.
  std::optional<std::string> next_;
  // The message whose work (its own or guessed) runs.
  std::optional<std::string> work_;
  bool busy_ = false;
  // The session posts ids: its requests without one are not ours, whatever their text.
  bool names_ = false;
  // Every Ctrl-C up to here in the screen's count is given to its message.
  screen::CtrlCMark counted_ = {};
  std::optional<screen::StopSignal> work_stop_;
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
  // taken down always gets one.
  void keep_waiter(std::string name, std::move_only_function<void()> body) {
    std::erase_if(waiters_, [](const base::Task& t) { return t.finished(); });
    waiters_.emplace_back(std::move(name), std::move(body));
  }

  // The next event for prompt `id`: a message, or an answer to that prompt. A Stop due is sent on
  // the way.
  Event next(std::uint64_t id) {
    while (true) {
      std::optional<Event> event = inbox_.recv();
      if (!event) return Incoming{std::nullopt};
      if (std::holds_alternative<Incoming>(*event)) return std::move(*event);
      if (auto* typed = std::get_if<Typed>(&*event)) {
        if (typed->prompt == id) return std::move(*event);
      } else if (auto* chosen = std::get_if<Chosen>(&*event)) {
        if (chosen->prompt == id) return std::move(*event);
      } else if (auto* stop = std::get_if<StopPressed>(&*event)) {
        if (stop->prompt == id) return std::move(*event);
      } else if (std::holds_alternative<StopDue>(*event)) {
        send_stop(stops_.take_due());
      }
    }
  }

  // A line the person entered; true when the loop ends.
  bool take_line(const std::optional<screen::EnteredLine>& line) {
    if (!line || asks_to_leave(line->text)) return true;
    std::string id = remote::random_uuid();
    if (!send_command(c_, TerminalCommand{TerminalCommand::Message{line->text, id}})) return false;
    stops_.sent(std::move(id), line->text, line->mark);
    show_stops();
    return false;
  }

  // Sends the Stop, if any; the screen says "Stopping…" first.
  void send_stop(std::optional<TerminalCommand::Stop> stop) {
    if (!stop) return;
    show_stops(/*stopping=*/true);
    (void)send_command(c_, TerminalCommand{std::move(*stop)});
  }

  // Tells the full screen how Ctrl-C stands when that changed, or with `stopping` as a Stop goes.
  void show_stops(bool stopping = false) {
    const ScreenUpdate::CtrlCKept now{stops_.kept(), stops_.keeps(), stopping};
    if (!stopping && shown_ == now) return;
    shown_ = ScreenUpdate::CtrlCKept{now.kept, now.keeps};
    c_.screen.send(ScreenUpdate{now});
  }

  // The busy mark stands for the whole of a work, whatever is shown and pressed meanwhile.
  void set_busy(bool busy) {
    c_.busy = busy;
    const bool due = stops_.busy(busy);
    show_stops();
    if (!busy) {
      busy_mark_.reset();
    } else if (!busy_mark_) {
      busy_mark_.emplace(c_.screen.show_busy());
    }
    if (due) post_.send(StopDue{});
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
      event = next(id);
    }
    if (std::holds_alternative<StopPressed>(event)) {
      // The screen hears how the Ctrl-C was taken, whatever it shows already, once its Stop went.
      std::optional<TerminalCommand::Stop> stop = stops_.pressed();
      if (stop) (void)send_command(c_, TerminalCommand{*stop});
      shown_.reset();
      show_stops(/*stopping=*/stop.has_value());
      if (!stop && inline_screen() && stops_.kept()) {
        c_.screen.note(std::nullopt, screen::texts::kCtrlCKept);
      }
      return false;
    }
    return handle(std::get<Incoming>(event).message);
  }

  bool idle_step() {
    const bool counts = stops_.prompt_opens();
    const std::uint64_t id = ++prompt_;
    // A line entered at the prompt as it went down: its reader leaves it here too.
    auto given = std::make_shared<std::optional<screen::EnteredLine>>();
    Event event;
    if (full()) {
      auto [reply, answer] = base::make_oneshot<std::optional<screen::EnteredLine>>();
      c_.screen.send(ScreenUpdate{ScreenUpdate::Ask{
          ScreenPrompt{ScreenPrompt::ReadLine{std::move(reply), /*ctrl_c_stops=*/counts}}}});
      base::Task waiter("zorvi-follow-line",
                        [answer = std::move(answer), given, post = post_, id]() mutable {
                          auto got = answer.wait();
                          if (got) *given = *got;
                          post.send(Typed{id, got ? std::move(*got) : std::nullopt});
                        });
      event = next(id);
      if (!std::holds_alternative<Typed>(event)) {
        // The screen answers the prompt before it answers the withdrawal.
        const screen::CtrlCMark down = c_.screen.withdraw_prompt();
        waiter.join();
        if (took_down(down, *given)) return true;
      }
    } else if (inline_screen()) {
      auto abandoned = std::make_shared<std::atomic<bool>>(false);
      // While a Ctrl-C is kept, each prompt says so in place of its usual hint.
      const StyledLine hint = stops_.kept()
                                  ? StyledLine::single(screen::texts::kCtrlCKept, screen::kWorking)
                                  : StyledLine::single(screen::texts::kInlineHint, screen::kDim);
      base::Task reader("zorvi-follow-read", [screen = c_.screen.inline_screen(), abandoned, given,
                                              hint, post = post_, id, counts]() mutable {
        auto request =
            screen->read_request(hint, *abandoned,
                                 counts ? screen::InlineScreen::EmptyLineCtrlC::Stops
                                        : screen::InlineScreen::EmptyLineCtrlC::LeaveHint);
        using Kind = screen::InlineScreen::Request::Kind;
        if (request.kind == Kind::Text) {
          *given = screen::EnteredLine{std::move(request.text), request.at_enter};
          post.send(Typed{id, *given});
        } else if (request.kind == Kind::None) {
          post.send(Typed{id, std::nullopt});
        }
      });
      event = next(id);
      if (!std::holds_alternative<Typed>(event)) {
        // Given up at once; the read has ended when the task is joined.
        abandoned->store(true);
        reader.cancel();
        if (took_down(c_.screen.withdraw_prompt(), *given)) return true;
      }
    } else {
      event = next(id);
    }
    if (auto* typed = std::get_if<Typed>(&event)) {
      if (typed->line) stops_.prompt_down(typed->line->mark);
      return take_line(typed->line);
    }
    return handle(std::get<Incoming>(event).message);
  }

  // The prompt went down at `down` for what came, `given` the line entered at it meanwhile: that
  // line is sent first, so that the Ctrl-C after its Enter are its own. True when the loop ends.
  bool took_down(screen::CtrlCMark down, const std::optional<screen::EnteredLine>& given) {
    if (given && take_line(given)) return true;
    stops_.prompt_down(down);
    show_stops();
    return false;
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
      show_stops();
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
  std::optional<screen::BusyGuard> busy_mark_;
  std::optional<ScreenUpdate::CtrlCKept> shown_;  // as the full screen was last told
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
