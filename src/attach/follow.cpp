#include "attach/follow.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "attach/stops.h"
#include "base/sync/oneshot.h"
#include "base/sync/task.h"
#include "base/text/lines.h"
#include "base/text/white_space.h"
#include "remote/remote_link.h"
#include "screen/renderers.h"
#include "screen/session_screen.h"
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

// The question's title and its one detail line: the label as a step shows it, then the first
// line of the argument.
std::pair<StyledLine, std::vector<StyledLine>> question_lines(const RemoteEntry::Ask& ask) {
  StyledLine detail = StyledLine::single(screen::step_label(ask.label), screen::kStrong);
  if (!ask.arg.empty()) detail.push(base::text::first_line(ask.arg), screen::kPlain);
  return {StyledLine::single(ask.question, screen::kWorking), {std::move(detail)}};
}

// How the Ctrl-C just given reached the loop. `pressed`: one raised the work's stop, and the
// screen hears how it was taken, whatever it shows already. `said_at_prompt`: the request prompt
// said of each one kept that it was. `at_question`: a question is open on the inline screen,
// where a line printed now would break it; what is kept is said once it is over.
struct Heard {
  bool pressed = false;
  bool said_at_prompt = false;
  bool at_question = false;
};

class Follower {
 public:
  Follower(FollowContext& context, base::Receiver<FollowMessage> messages)
      : c_(context), stops_(context.screen.ctrl_c()) {
    auto [post, inbox] = base::make_channel<Event>();
    post_ = post;
    inbox_ = std::move(inbox);
    forwarder_ = base::Task("zorvi-follow", [messages = std::move(messages), post]() mutable {
      while (auto message = messages.recv()) post.send(Incoming{std::move(*message)});
      post.send(Incoming{std::nullopt});
    });
  }

  ~Follower() { forwarder_.cancel(); }

  void run() {
    while (!(stops_.busy() ? busy_step() : idle_step())) {
    }
  }

 private:
  bool full() const { return c_.screen.kind() == SessionScreen::Kind::Full; }
  bool inline_screen() const { return c_.screen.kind() == SessionScreen::Kind::Inline; }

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

  // Does what the Ctrl-C just given did, and shows just that: the Stop that goes, and on the
  // inline screen a word for each one kept for a waiting message (the full screen said so as it
  // took the key). True when a Stop went.
  bool act(const Stops::Given& given, Heard heard = {}) {
    if (given.stop) (void)send_command(c_, TerminalCommand{*given.stop});
    if (heard.pressed || given.given > 0) shown_.reset();
    show_stops(/*stopping=*/given.stopping);
    if (inline_screen() && !heard.said_at_prompt) {
      unsaid_kept_ += given.kept;
      if (!heard.at_question) say_kept();
    }
    return given.stop.has_value();
  }
  // On the inline screen, a line for each Ctrl-C kept and not yet said so.
  void say_kept() {
    for (; unsaid_kept_ > 0; --unsaid_kept_)
      c_.screen.note(std::nullopt, screen::texts::kCtrlCKept);
  }

  // Tells the full screen how Ctrl-C stands when that changed, or with `stopping` as a Stop goes.
  void show_stops(bool stopping = false) {
    const ScreenUpdate::CtrlCKept now{stops_.kept(), stopping};
    if (!stopping && shown_ == now) return;
    shown_ = ScreenUpdate::CtrlCKept{now.kept};
    c_.screen.send(ScreenUpdate{now});
  }

  // The busy mark stands for the whole of a work, whatever is shown and pressed meanwhile.
  void show_busy() {
    if (!stops_.busy()) {
      busy_mark_.reset();
    } else if (!busy_mark_) {
      busy_mark_.emplace(c_.screen.show_busy());
    }
  }

  // Every Ctrl-C counted so far is given as things stand, before what came changes whose it is:
  // one pressed while work was shown running (or, `asking`, a question was open) is that work's,
  // however late it is read.
  Stops::Given given_so_far(bool asking = false) {
    return stops_.give(c_.screen.count_now(), asking);
  }

  // The stop of the work, counted from where the last Ctrl-C was given. It lasts until a Ctrl-C
  // raises it or the next prompt opens, so a Ctrl-C pressed while an entry is shown still counts.
  screen::StopSignal& work_stop() {
    if (!work_stop_) work_stop_.emplace(c_.screen.turn_stop(c_.screen.ctrl_c().counted()));
    return *work_stop_;
  }

  // Waits for the work's stop (a Ctrl-C, or the Terminal page) as for a message; `id` names the
  // prompt on show, if any.
  base::Task watch_stop(std::uint64_t id) {
    return base::Task("zorvi-follow-stop", [&stop = work_stop(), post = post_, id]() mutable {
      stop.wait();
      post.send(StopPressed{id});
    });
  }

  // A Ctrl-C raised the work's stop, during the work or at a question (`asking`): the owner of
  // Ctrl-C says where it and those before it went, and the screen hears how it was taken,
  // whatever it shows already, once its Stop went. True when a Stop went.
  bool stop_pressed(bool asking = false) {
    const screen::CtrlCMark at = work_stop_->after();
    work_stop_.reset();
    return act(stops_.give(at, asking), {.pressed = true, .at_question = asking});
  }

  bool busy_step() {
    const std::uint64_t id = ++prompt_;
    Event event;
    {
      const base::Task stop_wait = watch_stop(id);
      event = next(id);
    }
    if (std::holds_alternative<StopPressed>(event)) {
      (void)stop_pressed();
      return false;
    }
    return handle(std::get<Incoming>(event).message);
  }

  // A prompt put on the screen on a task of its own: how the full screen shows it (its answer
  // goes to `reply`), or the inline screen's read of it, which gives up once `abandoned` is set
  // (none: given up, nothing to post).
  template <class Answer>
  struct Prompt {
    std::function<ScreenPrompt(base::OneShotSender<std::optional<Answer>>)> full;
    std::function<std::optional<std::optional<Answer>>(const std::atomic<bool>& abandoned)>
        on_inline;
  };
  // What the race of a prompt and the inbox gave: the first event, and for a prompt taken down
  // (an event that is not its answer), where it went in the count of Ctrl-C and an answer given
  // at it as it went.
  template <class Answer>
  struct Raced {
    Event event;
    screen::CtrlCMark down;
    std::optional<Answer> given;
  };
  // Puts `prompt` as prompt `id` and waits for the first of its answer (posted as `answered`
  // makes it) and a message. With `on_stop`, a Ctrl-C that raises the work's stop is taken by it
  // as the prompt stays up: when it says so (a Stop went), the prompt goes down for it. The prompt
  // is taken down when anything but its answer came first.
  template <class Answer, class Answered>
  Raced<Answer> race(std::uint64_t id, Prompt<Answer> prompt, Answered answered,
                     const std::function<bool()>& on_stop = {}) {
    Raced<Answer> out;
    // An answer given as the prompt went down: its task leaves it here too.
    auto given = std::make_shared<std::optional<Answer>>();
    std::optional<base::Task> stop_wait;
    if (on_stop) stop_wait.emplace(watch_stop(id));
    const auto next_event = [&] {
      while (true) {
        Event event = next(id);
        if (!std::holds_alternative<StopPressed>(event)) return event;
        stop_wait.reset();
        if (on_stop()) return event;
        stop_wait.emplace(watch_stop(id));
      }
    };
    using AnswerEvent = std::invoke_result_t<Answered, std::uint64_t, std::optional<Answer>>;
    const auto is_answer = [&] { return std::holds_alternative<AnswerEvent>(out.event); };
    if (full()) {
      auto [reply, answer] = base::make_oneshot<std::optional<Answer>>();
      c_.screen.send(ScreenUpdate{ScreenUpdate::Ask{prompt.full(std::move(reply))}});
      base::Task waiter("zorvi-follow-prompt",
                        [answer = std::move(answer), given, answered, post = post_, id]() mutable {
                          auto got = answer.wait();
                          std::optional<Answer> value = got ? std::move(*got) : std::nullopt;
                          *given = value;
                          post.send(answered(id, std::move(value)));
                        });
      out.event = next_event();
      if (!is_answer()) {
        // The screen answers the prompt before it answers the withdrawal.
        out.down = c_.screen.withdraw_prompt();
        waiter.join();
        out.given = *given;
      }
    } else if (inline_screen()) {
      auto abandoned = std::make_shared<std::atomic<bool>>(false);
      base::Task reader("zorvi-follow-prompt", [read = std::move(prompt.on_inline), abandoned,
                                                given, answered, post = post_, id]() mutable {
        if (std::optional<std::optional<Answer>> got = read(*abandoned)) {
          *given = *got;
          post.send(answered(id, std::move(*got)));
        }
      });
      out.event = next_event();
      if (!is_answer()) {
        // Given up at once; the read has ended when the task is joined.
        abandoned->store(true);
        reader.cancel();
        out.down = c_.screen.withdraw_prompt();
        out.given = *given;
      }
    } else {
      out.event = next_event();
    }
    return out;
  }

  bool idle_step() {
    // A request prompt opens: the work's stop counts anew from there.
    work_stop_.reset();
    const std::uint64_t id = ++prompt_;
    // While a Ctrl-C is kept, each inline prompt says so in place of its usual hint.
    const StyledLine hint = stops_.kept()
                                ? StyledLine::single(screen::texts::kCtrlCKept, screen::kWorking)
                                : StyledLine::single(screen::texts::kInlineHint, screen::kDim);
    Prompt<screen::EnteredLine> prompt{
        .full =
            [](base::OneShotSender<std::optional<screen::EnteredLine>> reply) {
              return ScreenPrompt{ScreenPrompt::ReadLine{std::move(reply)}};
            },
        .on_inline = [screen = c_.screen.inline_screen(), hint,
                      owner = &c_.screen.ctrl_c()](const std::atomic<bool>& abandoned)
            -> std::optional<std::optional<screen::EnteredLine>> {
          auto request = screen->read_request(hint, abandoned, owner);
          using Kind = screen::InlineScreen::Request::Kind;
          if (request.kind == Kind::Text) {
            return screen::EnteredLine{std::move(request.text), request.at_enter};
          }
          if (request.kind == Kind::None) return std::optional<screen::EnteredLine>();
          return std::nullopt;
        }};
    Raced<screen::EnteredLine> raced =
        race(id, std::move(prompt),
             [](std::uint64_t prompt_id, std::optional<screen::EnteredLine> line) {
               return Typed{prompt_id, std::move(line)};
             });
    if (auto* typed = std::get_if<Typed>(&raced.event)) {
      if (typed->line) {
        (void)act(stops_.give(typed->line->mark), {.said_at_prompt = true});
      }
      return take_line(typed->line);
    }
    // The line entered at the prompt as it went down is sent first, so that the Ctrl-C after its
    // Enter are its own.
    if (full() || inline_screen()) {
      if (raced.given && take_line(raced.given)) return true;
      (void)act(stops_.give(raced.down), {.said_at_prompt = true});
    }
    return handle(std::get<Incoming>(raced.event).message);
  }

  // Puts the question until it is answered here or elsewhere; true when the loop ends. A question
  // is a prompt like any other: a Ctrl-C at it is its owner's, as during the work. One kept for a
  // waiting message leaves the question up as the person left it; one whose Stop goes (our work's,
  // or the work's that asks, with none of ours open) takes it down for good, as the session
  // withdraws it.
  bool ask(const RemoteEntry::Ask& question) {
    const bool ends = put(question);
    say_kept();
    return ends;
  }
  bool put(const RemoteEntry::Ask& question) {
    auto [title, details] = question_lines(question);
    const std::vector<std::string> options = {"Allow", "Refuse"};
    while (true) {
      Prompt<std::size_t> prompt{
          .full =
              [&](base::OneShotSender<std::optional<std::size_t>> reply) {
                return ScreenPrompt{ScreenPrompt::Choice{
                    screen::PickerState::start(options.size(), 0), title, details, options,
                    std::move(reply), screen::kWorking, /*of_turn=*/true}};
              },
          .on_inline =
              [screen = c_.screen.inline_screen(),
               choice = screen::InlineChoice{title, details, options, screen::kWorking,
                                             /*of_turn=*/true}](
                  const std::atomic<bool>& abandoned) -> std::optional<std::optional<std::size_t>> {
            return screen->choose(choice, 0, abandoned);
          }};
      Raced<std::size_t> raced = race(
          ++prompt_, std::move(prompt),
          [](std::uint64_t id, std::optional<std::size_t> index) {
            return Chosen{id, index};
          },
          [this] { return stop_pressed(/*asking=*/true); });
      if (auto* chosen = std::get_if<Chosen>(&raced.event)) {
        // A Ctrl-C pressed at the question before its answer is read after it: still the
        // question's.
        (void)act(given_so_far(/*asking=*/true));
        if (chosen->index == 0u || chosen->index == 1u) {
          (void)send_command(
              c_, TerminalCommand{TerminalCommand::Decision{question.call, *chosen->index == 0}});
        }
        return false;
      }
      if (std::holds_alternative<StopPressed>(raced.event)) return false;
      const FollowMessage& message = std::get<Incoming>(raced.event).message;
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
    if (Stops::changes_work(entry)) (void)act(given_so_far());
    const Stops::Taken taken = stops_.take(entry);
    show_stops();
    if (std::holds_alternative<RemoteEntry::Busy>(entry.value)) {
      show_busy();
      if (taken.stop_due) post_.send(StopDue{});
    } else if (!taken.ours.value_or(false)) {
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
  std::size_t unsaid_kept_ = 0;                   // see act
  base::Sender<Event> post_;
  base::Receiver<Event> inbox_;
  std::uint64_t prompt_ = 0;
  base::Task forwarder_;
  Stops stops_;
  std::optional<screen::StopSignal> work_stop_;  // see work_stop
};

}  // namespace

void follow(FollowContext& context, base::Receiver<FollowMessage> messages) {
  Follower(context, std::move(messages)).run();
}

}  // namespace zorvi::attach
