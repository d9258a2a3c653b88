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
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/sync/oneshot.h"
#include "base/sync/task.h"
#include "base/text/white_space.h"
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
// A line completed in a prompt that was already taken down asked to leave.
struct Leave {};
using Event = std::variant<Incoming, Typed, Chosen, StopPressed, Leave>;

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

// The messages sent to the session that it has not begun to work on, in the order sent, and
// which of them each Ctrl-C is for: the one whose Enter came last before it, unless the session
// was working on something else when it came (then it was that work's). Places are marks in the
// screen's count of Ctrl-C; a message is stopped by a Ctrl-C counted past its Enter and up to the
// next one's, while they are counted for messages.
class WaitingMessages {
 public:
  bool empty() const { return messages_.empty(); }
  bool counting() const { return counting_from_.has_value(); }

  // A message entered at `entered` was sent.
  void sent(std::string text, screen::CtrlCMark entered) {
    messages_.push_back(Message{std::move(text), entered.pressed});
  }
  // From `from` on, Ctrl-C are counted for messages (again).
  void count_from(screen::CtrlCMark from) { counting_from_ = from.pressed; }
  // The session reported a request it takes. It takes messages in the order sent: those sent
  // before the one it names never began and are dropped. Of two alike, the first is named.
  void request_taken(std::string_view text) {
    // One named before without its busy report did not begin either.
    if (!messages_.empty() && messages_.front().begun) messages_.pop_front();
    const auto named = std::ranges::find(messages_, text, &Message::text);
    if (named != messages_.end()) {
      messages_.erase(messages_.begin(), named);
      messages_.front().begun = true;
    }
    forget_counted();
  }
  // The session reported busy with work from `at` on, where Ctrl-C are that work's. True when the
  // work is a message's that a Ctrl-C was pressed for, however many.
  bool work_begins(screen::CtrlCMark at) {
    if (counting_from_ && at.pressed > *counting_from_) {
      counted_.emplace_back(*counting_from_, at.pressed);
    }
    counting_from_.reset();
    if (messages_.empty() || !messages_.front().begun) return false;
    const std::uint64_t entered = messages_.front().entered;
    messages_.pop_front();
    const std::uint64_t next =
        messages_.empty() ? std::numeric_limits<std::uint64_t>::max() : messages_.front().entered;
    const bool stopped = std::ranges::any_of(counted_, [&](const auto& span) {
      return std::max(span.first, entered) < std::min(span.second, next);
    });
    forget_counted();
    return stopped;
  }

 private:
  struct Message {
    std::string text;
    std::uint64_t entered = 0;
    // The session reported its request; its next busy report is this message's work.
    bool begun = false;
  };

  // Drops what no waiting message can be stopped by: what was counted up to the first one's Enter.
  void forget_counted() {
    if (messages_.empty()) {
      counted_.clear();
      return;
    }
    std::erase_if(counted_,
                  [&](const auto& span) { return span.second <= messages_.front().entered; });
  }

  std::deque<Message> messages_;
  // Spans (from, to] of the count in which Ctrl-C were counted for messages.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> counted_;
  // While Ctrl-C are counted for messages, where that began; none while the session works.
  std::optional<std::uint64_t> counting_from_;
};

class Follower {
 public:
  Follower(FollowContext& context, base::Receiver<FollowMessage> messages) : c_(context) {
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
  // in prompts already taken down are sent on the way.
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
      }
    }
  }

  // A line the person entered; true when the loop ends.
  bool take_line(const std::optional<screen::EnteredLine>& line) {
    if (!line || asks_to_leave(line->text)) return true;
    if (!send_command(c_, TerminalCommand{TerminalCommand::Message{line->text}})) return false;
    c_.pending_echo = line->text;
    // From its Enter on, a Ctrl-C is this message's, however soon it came: it is stopped once the
    // session reports busy with it.
    waiting_.sent(line->text, line->mark);
    return false;
  }

  void set_busy(bool busy) {
    c_.busy = busy;
    // Whatever the work is, a Ctrl-C pressed from where the last prompt went down stops it (the
    // busy step counts from there); one pressed before stays with its message.
    if (busy && waiting_.work_begins(taken_down_)) stop_at_busy_ = true;
    if (!busy) stop_at_busy_ = false;  // ended before the busy step came
  }

  bool busy_step() {
    if (stop_at_busy_) {
      stop_at_busy_ = false;
      (void)send_command(c_, TerminalCommand{TerminalCommand::Stop{}});
      return false;
    }
    const std::uint64_t id = ++prompt_;
    Event event;
    {
      // The stop lasts until the Stop it asks for or the next idle step, so a Ctrl-C pressed while
      // an entry is shown between two busy steps still counts. It counts from where the last
      // prompt went down (on the inline screen, Ctrl-C comes as SIGINT meanwhile).
      if (!stop_) stop_.emplace(c_.screen.turn_stop(taken_down_));
      base::Task stop_wait("zorvi-follow-stop", [&stop = *stop_, post = post_, id]() mutable {
        stop.wait();
        post.send(StopPressed{id});
      });
      screen::BusyGuard busy = c_.screen.show_busy();
      event = next(id);
    }
    if (std::holds_alternative<StopPressed>(event)) {
      taken_down_ = stop_->after();
      stop_.reset();
      (void)send_command(c_, TerminalCommand{TerminalCommand::Stop{}});
      return false;
    }
    if (std::holds_alternative<Leave>(event)) return true;
    return handle(std::get<Incoming>(event).message);
  }

  bool idle_step() {
    // A Ctrl-C at the prompt is the prompt's, unless a message sent from it is still to begin:
    // then the prompt counts it as a message's stop. After the session worked, they count for
    // messages again from where the count stands now, so none pressed during the work is taken.
    stop_.reset();
    const bool counts = !waiting_.empty();
    if (!waiting_.counting())
      waiting_.count_from(counts ? c_.screen.withdraw_prompt() : taken_down_);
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
      if (!std::holds_alternative<Typed>(event)) taken_down_ = c_.screen.withdraw_prompt();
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
        taken_down_ = c_.screen.withdraw_prompt();
      }
    } else {
      event = next(id);
    }
    if (auto* typed = std::get_if<Typed>(&event)) {
      if (typed->line) taken_down_ = typed->line->mark;  // the prompt went down at its Enter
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
      if (!message) {
        c_.screen.note(std::nullopt, kSessionEnded);
        return true;
      }
      if (const auto* answered = std::get_if<RemoteEntry::Answered>(&message->value);
          answered && answered->call == question.call) {
        c_.screen.note(std::nullopt,
                       answered->allow ? "✓ allowed elsewhere" : "✗ refused elsewhere");
        return false;
      }
      if (const auto* busy = std::get_if<RemoteEntry::Busy>(&message->value)) {
        set_busy(busy->busy);
      } else {
        c_.screen.show_entry(*message);
      }
    }
  }

  // One message of the follow channel; true when the loop ends.
  bool handle(const FollowMessage& message) {
    if (!message) {
      c_.screen.note(std::nullopt, kSessionEnded);
      return true;
    }
    return std::visit(
        [&](const auto& e) -> bool {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, RemoteEntry::Request>) {
            waiting_.request_taken(e.text);
            if (c_.pending_echo == e.text) {
              c_.pending_echo.reset();
            } else {
              c_.screen.show_entry(*message);
            }
          } else if constexpr (std::is_same_v<E, RemoteEntry::Ask>) {
            return ask(e);
          } else if constexpr (std::is_same_v<E, RemoteEntry::Answered>) {
            c_.screen.note(std::nullopt, e.allow ? "✓ allowed" : "✗ refused");
          } else if constexpr (std::is_same_v<E, RemoteEntry::Busy>) {
            set_busy(e.busy);
          } else {
            c_.screen.show_entry(*message);
          }
          return false;
        },
        message->value);
  }

  FollowContext& c_;
  base::Sender<Event> post_;
  base::Receiver<Event> inbox_;
  std::uint64_t prompt_ = 0;
  std::vector<base::Task> waiters_;
  base::Task forwarder_;
  // The stop of the session's work: from the first busy step until the Stop it asks for or the
  // next idle step.
  std::optional<screen::StopSignal> stop_;
  WaitingMessages waiting_;
  // The session began on a message that a Ctrl-C was pressed for: the busy step sends Stop.
  bool stop_at_busy_ = false;
  // Where the last prompt went down (or the last stop ended) in the screen's count of Ctrl-C.
  screen::CtrlCMark taken_down_ = {};
};

}  // namespace

void follow(FollowContext& context, base::Receiver<FollowMessage> messages) {
  Follower(context, std::move(messages)).run();
}

}  // namespace zorvi::attach
