#include "attach/follow.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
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

// Which messages sent to the session wait for it to begin on them, and which work each Ctrl-C
// stops: while the session works, that work; else the message's whose Enter came last before it,
// once the session begins on it, with one Stop however many. Places are marks in the screen's
// count of Ctrl-C. A message is known by the id it was sent with, which the session puts on the
// request it posts for it (and on the note posted in that request's place). Until the session has
// posted an id it may be one that posts none: its requests are matched by text, and a message
// too large to post as a request by the first such note while the session is idle. Such a guess
// is kept open: when a request with the message's id comes after all, that is its work.
class Stops {
 public:
  explicit Stops(const SessionScreen& screen) : screen_(screen) {}

  // A message entered at `entered` was sent with `id`.
  void sent(std::string id, std::string text, screen::CtrlCMark entered) {
    // A session that posts no ids posts a request too large to show as a note without its text.
    const bool as_note =
        remote::posted_value(RemoteEntry{RemoteEntry::Request{text}}).at("kind") == "note";
    messages_.push_back(Message{std::move(id), std::move(text), entered.pressed, ++sent_, as_note});
  }

  // A request prompt opens; true when a Ctrl-C at it is a waiting message's, not the prompt's.
  // After work, Ctrl-C count for messages from where the count stands, none pressed during it.
  bool prompt_opens() {
    work_stop_.reset();
    const bool counts = begun_ || !messages_.empty();
    if (!counting_from_) {
      counting_from_ = (counts ? screen_.withdraw_prompt() : taken_down_).pressed;
    }
    return counts;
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
    end_begun();  // named before without its busy report: it did not begin either
    if (entry.id) {
      if (const auto guess = std::ranges::find(guessed_, *entry.id, &Message::id);
          guess != guessed_.end()) {
        begin(std::move(*guess), true);
        guessed_.erase(guessed_.begin(), std::next(guess));
      } else if (const auto named = std::ranges::find(messages_, *entry.id, &Message::id);
                 named != messages_.end()) {
        guessed_.clear();
        begin(std::move(*named), true);
        messages_.erase(messages_.begin(), std::next(named));
      }
    } else if (!names_) {
      const auto guess = request ? std::ranges::find(messages_, request->text, &Message::text)
                                 : std::ranges::find(messages_, true, &Message::as_note);
      if (guess != messages_.end()) {
        for (auto it = messages_.begin(); it != guess; ++it) guess_made(std::move(*it));
        begin(std::move(*guess), false);
        messages_.erase(messages_.begin(), std::next(guess));
      }
    }
    const bool ours = begun_ && (begun_by_id_ || request);
    forget_counted();
    return ours;
  }

  // The session reported busy with work from where the last prompt went down, or done. True when
  // the work is a message's that a Ctrl-C was pressed for: its Stop is due.
  bool busy(bool busy) {
    work_.reset();
    if (!busy) {
      due_.reset();  // ended before its Stop went
      return false;
    }
    if (counting_from_ && taken_down_.pressed > *counting_from_) {
      counted_.emplace_back(*counting_from_, taken_down_.pressed);
    }
    counting_from_.reset();
    if (!begun_) return false;
    // Only a work known by its id is named by a Stop pressed while it runs: a guessed one may be
    // the session's own, which such a Stop stops as the running work.
    if (begun_by_id_) work_ = begun_->id;
    const std::uint64_t entered = begun_->entered;
    const std::uint64_t order = begun_->order;
    const std::optional<std::string> id = begun_->id;
    end_begun();
    // The first message sent after it, still waiting or only guessed to have run.
    const auto later =
        std::ranges::find_if(guessed_, [&](const Message& m) { return m.order > order; });
    const std::uint64_t next = later != guessed_.end() ? later->entered
                               : messages_.empty()     ? std::numeric_limits<std::uint64_t>::max()
                                                       : messages_.front().entered;
    if (std::ranges::any_of(counted_, [&](const auto& span) {
          return std::max(span.first, entered) < std::min(span.second, next);
        })) {
      due_ = id;
    }
    forget_counted();
    return due_.has_value();
  }

  // The work's Stop is due and has not gone yet.
  bool stop_due() const { return due_.has_value(); }
  // The stop of the work, counted from where the last prompt went down. It lasts until the Stop
  // it asks for or the next prompt, so a Ctrl-C pressed while an entry is shown still counts.
  screen::StopSignal& work_stop() {
    if (!work_stop_) work_stop_.emplace(screen_.turn_stop(taken_down_));
    return *work_stop_;
  }
  // A Stop goes for the work: the one due (which names its message), or the one its stop asked
  // for (the due one's too), after which the next counts from past the Ctrl-C that raised it.
  // Gives the message the Stop names; none for the running work, whatever it is.
  std::optional<std::string> stop_sent(bool pressed) {
    std::optional<std::string> names = pressed ? work_ : due_;
    due_.reset();
    if (pressed) {
      taken_down_ = work_stop_->after();
      work_stop_.reset();
    }
    return names;
  }

 private:
  struct Message {
    std::string id;
    std::string text;
    std::uint64_t entered = 0;
    std::uint64_t order = 0;  // in the order sent
    bool as_note = false;
  };

  void begin(Message message, bool by_id) {
    begun_ = std::move(message);
    begun_by_id_ = by_id;
  }
  // The begun message is done with: a guess stays open to its id.
  void end_begun() {
    if (begun_ && !begun_by_id_) guess_made(std::move(*begun_));
    begun_.reset();
  }
  // Only the id is kept of a message matched by a guess: a session that never posts one keeps
  // little of each.
  void guess_made(Message message) {
    message.text = {};
    message.text.shrink_to_fit();
    guessed_.push_back(std::move(message));
  }

  // Drops what no message still to work can be stopped by: what was counted up to its Enter.
  void forget_counted() {
    std::optional<std::uint64_t> first;
    for (const Message* m :
         {begun_ ? &*begun_ : nullptr, guessed_.empty() ? nullptr : &guessed_.front(),
          messages_.empty() ? nullptr : &messages_.front()}) {
      if (m != nullptr) first = std::min(first.value_or(m->entered), m->entered);
    }
    if (!first) {
      counted_.clear();
      return;
    }
    std::erase_if(counted_, [&](const auto& span) { return span.second <= *first; });
  }

  const SessionScreen& screen_;
  std::uint64_t sent_ = 0;
  std::deque<Message> messages_;
  // Messages a guess took before the session posted any id (those before the one guessed too),
  // in the order sent: a request that names one still makes its work that message's.
  std::deque<Message> guessed_;
  // The message whose request came; its work begins with the next busy report.
  std::optional<Message> begun_;
  bool begun_by_id_ = false;
  // The session posts ids: its requests without one are not ours, whatever their text.
  bool names_ = false;
  // The id of the message whose work runs, when its request named it.
  std::optional<std::string> work_;
  // Spans (from, to] of the count in which Ctrl-C were counted for messages.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> counted_;
  // While Ctrl-C are counted for messages, where that began; none while the session works.
  std::optional<std::uint64_t> counting_from_;
  std::optional<screen::StopSignal> work_stop_;
  // The message whose work's Stop is due and has not gone yet.
  std::optional<std::string> due_;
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
        if (stops_.stop_due()) send_stop(false);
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

  // The one way a Stop goes: for the work running, naming its message when it is one sent here.
  void send_stop(bool pressed) {
    (void)send_command(c_, TerminalCommand{TerminalCommand::Stop{stops_.stop_sent(pressed)}});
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
      send_stop(true);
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
