#include "attach/follow.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/sync/oneshot.h"
#include "base/sync/task.h"
#include "base/text/lines.h"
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

// The question's title and its one detail line: the label padded to 8 characters, then the
// first line of the argument.
std::pair<StyledLine, std::vector<StyledLine>> question_lines(const RemoteEntry::Ask& ask) {
  std::string label = ask.label;
  const std::size_t width = screen::display_width(label);
  if (width < 8) label.append(8 - width, ' ');
  StyledLine detail = StyledLine::single(label, screen::kStrong);
  if (!ask.arg.empty()) detail.push(base::text::first_line(ask.arg), screen::kPlain);
  return {StyledLine::single(ask.question, screen::kWorking), {std::move(detail)}};
}

// Which work each Ctrl-C stops. Our messages are entries of the screen's owner of Ctrl-C, which
// gives each Ctrl-C by the rule of a session's own terminal; a message's Ctrl-C is kept until its
// work begins, and then one Stop names it. With none of ours open, a Ctrl-C goes to the running
// work: one Stop naming no id when that work is not ours. Each Ctrl-C is given where its prompt
// went down or as the work's stop takes it. The owner alone holds whose each Ctrl-C is; here each
// message has one stage, changed in one place.
//
// A message is known by the id it was sent with, which the session puts on the request it posts
// for it (and on the note posted in that request's place). Until the session has posted an id it
// may be one that posts none: its requests are matched by text, and a message too large to post
// as a request by the first such note while the session is idle. The session takes our messages
// in the order we sent them, so only the earliest still waiting can be guessed: a request like a
// later one of ours is not ours while an earlier one waits, unless the request just before was
// like an earlier one of those later ones (ours taken in turn, the earliest lost on the way). A
// message's work ends with the work that carries its id or, from a session that has posted no id,
// with the work guessed to be its; work whose request never came here is guessed to be the
// earliest waiting message's. A session that posts ids stops nothing but that message's work by a
// Stop naming it, whatever the guess.
class Stops {
 public:
  // What the Ctrl-C given at once did: the Stop that goes for them, if any, and how many were
  // kept for a message that waits.
  struct Given {
    std::optional<remote::TerminalStop> stop;
    std::size_t kept = 0;
    std::size_t given = 0;  // how many were given
    // A Stop is on its way to the running work: sent for these, or for it before.
    bool stopping = false;
  };

  explicit Stops(const SessionScreen& screen) : screen_(screen), owner_(screen.ctrl_c()) {}

  // A message entered at `entered` was sent with `id`.
  void sent(std::string id, std::string text, screen::CtrlCMark entered) {
    // A session that posts no ids posts a request too large to show as a note without its text.
    const bool as_note =
        remote::posted_value(RemoteEntry{RemoteEntry::Request{text}}).at("kind") == "note";
    forget_ended();
    messages_.push_back(Message{.id = std::move(id),
                                .text = std::move(text),
                                .entry = owner_.enter(entered, Owner::Held::UntilItBegins),
                                .as_note = as_note});
  }

  // A request prompt opens: the work's stop counts anew from there.
  void prompt_opens() { work_stop_.reset(); }
  // The prompt went down at `at` (a line's Enter, or taken down for what came): the Ctrl-C
  // pressed at it, and any the work's stop did not take before it ended, go to their messages.
  Given prompt_down(screen::CtrlCMark at) { return give(at, /*asking=*/false); }
  // Every Ctrl-C counted so far is given as things stand, before what came changes whose it is:
  // one pressed while work was shown running (or, `asking`, a question was open) is that work's,
  // however late it is read.
  Given given_so_far(bool asking = false) { return give(screen_.count_now(), asking); }

  // Every entry comes here, with whether the session is busy. None for an entry that stands for no
  // request; else whether it is the request of a message sent from here, shown as its line was
  // entered. A note only guessed to stand for one is shown all the same: it may be another's, and
  // it says no more than that something was too large. A request begins new work: the work before
  // it has ended, whether or not its end was reported.
  std::optional<bool> request_came(const RemoteEntry& entry, bool busy) {
    const auto* request = std::get_if<RemoteEntry::Request>(&entry.value);
    const auto* note = std::get_if<RemoteEntry::Note>(&entry.value);
    // While the session is idle, the note that stands for a request too large to post.
    const bool long_request = !busy && note && note->text == remote::kTooLargeNote;
    if (!request && !(note && (entry.id || long_request))) return std::nullopt;
    names_ = names_ || entry.id.has_value();
    if (Message* running = in(Stage::Running, Stage::Stopping)) {
      move(*running, Stage::Ended, running->how);
    }
    // Taken for the last request, whose work was never reported: named, it did not begin either;
    // guessed, the guess was wrong (that note stood for no request), and it waits as it did.
    if (Message* next = in(Stage::Next)) {
      move(*next, next->how == How::ById ? Stage::Ended : Stage::Waiting, next->how);
    }
    work_ = Work::Requested;
    unnamed_stop_sent_ = false;
    if (entry.id) {
      Message* named = find(*entry.id);
      if (named == nullptr) return false;
      // Its work ended already: its echo is still known for its own.
      if (named->stage == Stage::Ended && named->how == How::ById) return true;
      // The session takes messages in the order sent: those before the one named never began.
      for (Message& before : messages_) {
        if (&before == named) break;
        if (before.stage == Stage::Waiting) move(before, Stage::Ended, How::ById);
      }
      move(*named, Stage::Next, How::ById);
      return true;
    }
    if (names_) return false;
    // What the request before this one matched of ours out of turn, if it did.
    const std::optional<std::string> passed_before = std::exchange(out_of_turn_, std::nullopt);
    Message* earliest = in(Stage::Waiting);
    if (earliest == nullptr) return false;
    Message* guessed = nullptr;
    if (request ? earliest->text == request->text : earliest->as_note) {
      guessed = earliest;
    } else if (request) {
      guessed = taken_out_of_turn(*earliest, request->text, passed_before);
    }
    if (guessed == nullptr) return false;
    move(*guessed, Stage::Next, How::ByGuess);
    return request != nullptr;
  }

  // The session reported busy with work from where the last prompt went down, or done; a report
  // that repeats the last one (as the link sends when sharing resumes) changes nothing. True when
  // a Stop is due for the work that begins.
  bool busy(bool busy) {
    if (busy == (work_ == Work::Running)) return false;
    unnamed_stop_sent_ = false;
    if (!busy) {
      if (Message* running = in(Stage::Running, Stage::Stopping)) {
        move(*running, Stage::Ended, running->how);
      }
      work_ = Work::Idle;
      return false;
    }
    // No request came since the last work: it was never seen here (sharing was paused), and the
    // session takes messages in the order sent.
    Message* ours = work_ == Work::Requested ? in(Stage::Next) : in(Stage::Waiting);
    work_ = Work::Running;
    if (ours == nullptr) return false;
    move(*ours, Stage::Running, ours->stage == Stage::Next ? ours->how : How::ByGuess);
    return owner_.stopped(ours->entry);
  }

  // The Stop of the running work's message, if a Ctrl-C wants it and it has not gone.
  std::optional<remote::TerminalStop> take_due() {
    Message* running = in(Stage::Running);
    if (running == nullptr || !owner_.stopped(running->entry)) return std::nullopt;
    move(*running, Stage::Stopping, running->how);
    return remote::TerminalStop{running->id};
  }
  // The stop of the work, counted from where the last Ctrl-C was given. It lasts until a Ctrl-C
  // raises it or the next prompt opens, so a Ctrl-C pressed while an entry is shown still counts.
  screen::StopSignal& work_stop() {
    if (!work_stop_) work_stop_.emplace(screen_.turn_stop(owner_.counted()));
    return *work_stop_;
  }
  // A Ctrl-C raised the work's stop: what it and those before it did. `asking`: a question is
  // open, which some work asks though the session shows none running.
  Given pressed(bool asking) {
    const screen::CtrlCMark at = work_stop_->after();
    work_stop_.reset();
    return give(at, asking);
  }

  // A Ctrl-C is kept for a message whose work has not begun.
  bool kept() const { return owner_.kept(); }

  // Sharing went off and came back: what the session did meanwhile was never seen here, and the
  // messages that waited most likely ran then. None of them can still be told to begin, so none
  // keeps a Ctrl-C, also should its id show up later: the next one goes to the running work.
  void sharing_resumed() {
    for (Message& m : messages_) {
      if (m.stage == Stage::Waiting) move(m, Stage::Ended, How::BySharingPause);
    }
  }

 private:
  using Owner = screen::CtrlCOwner;

  // Where a message stands. Waiting: sent, its request not come. Next: its request came, and its
  // work begins with the next busy report. Running: its work runs; Stopping: and its Stop went.
  // Ended: its work ended or can no longer begin.
  enum class Stage : std::uint8_t { Waiting, Next, Running, Stopping, Ended };
  // How a message was taken for its request (its id, or a guess), or why it ended: so too, or as
  // sharing was paused.
  enum class How : std::uint8_t { ById, ByGuess, BySharingPause };
  // What the session does, as its entries say: idle, a request came whose work begins with the
  // next busy report, or work runs.
  enum class Work : std::uint8_t { Idle, Requested, Running };

  struct Message {
    std::string id;
    std::string text;
    Owner::Entry entry = 0;  // for the owner of Ctrl-C
    bool as_note = false;
    Stage stage = Stage::Waiting;
    How how = How::ById;
    // Ended: how it stood with the owner of Ctrl-C, to be its again should its request come
    // after all (a guess was wrong).
    Owner::Ended owned{};
  };

  // The one place a message changes stage; the owner of Ctrl-C hears what it needs of it. One
  // that comes back from Ended has the Ctrl-C it had, none after a pause of sharing.
  void move(Message& m, Stage to, How how) {
    if (m.stage == Stage::Ended && to != Stage::Ended) owner_.enter_again(m.owned);
    if (to == Stage::Running) owner_.begins(m.entry);
    if (to == Stage::Ended && m.stage != Stage::Ended) {
      m.owned = owner_.ends(m.entry).value_or(Owner::Ended{.entry = m.entry});
      if (how == How::BySharingPause) m.owned.stopped = false;
    }
    m.stage = to;
    m.how = how;
  }

  // The first message, in the order sent, at one of `stages`.
  template <class... S>
  Message* in(S... stages) {
    const auto it = std::ranges::find_if(
        messages_, [&](const Message& m) { return ((m.stage == stages) || ...); });
    return it == messages_.end() ? nullptr : &*it;
  }
  Message* find(std::string_view id) {
    const auto it = std::ranges::find(messages_, id, &Message::id);
    return it == messages_.end() ? nullptr : &*it;
  }
  // A request like a later waiting message of ours than `earliest` is not ours: the session takes
  // ours in the order sent. Two such requests in a row, for two of ours in the order we sent them,
  // are the session taking ours in turn after all, the earlier ones lost on the way: the second
  // is guessed to be its message's. `passed_before`: the message the request just before matched
  // out of turn.
  Message* taken_out_of_turn(const Message& earliest, std::string_view text,
                             const std::optional<std::string>& passed_before) {
    bool after_passed = false;
    for (Message& m : messages_) {
      if (&m == &earliest || m.stage != Stage::Waiting) continue;
      if (m.text == text) {
        if (after_passed) return &m;
        out_of_turn_ = m.id;
        return nullptr;
      }
      after_passed = after_passed || (passed_before && m.id == *passed_before);
    }
    return nullptr;
  }

  // Only the last messages that ended are kept, so that their requests are still known for ours.
  void forget_ended() {
    static constexpr std::size_t kEndedKept = 64;
    const auto ended = [](const Message& m) { return m.stage == Stage::Ended; };
    for (auto n = std::ranges::count_if(messages_, ended);
         n >= static_cast<std::ptrdiff_t>(kEndedKept); --n) {
      messages_.erase(std::ranges::find_if(messages_, ended));
    }
  }

  // Gives each Ctrl-C counted past the last one given, up to `to`, and does what the owner of
  // Ctrl-C says of each: one kept is counted, one given to our running work stops it with a Stop
  // naming it, and one that found none of ours open stops the running work that is not ours (or
  // the work `asking`) with a Stop naming no id, one for that work. One Stop at most goes.
  Given give(screen::CtrlCMark to, bool asking) {
    Given out;
    for (const Owner::Given& given : owner_.give(to)) {
      ++out.given;
      if (given.whose == Owner::Whose::Kept) {
        ++out.kept;
        continue;
      }
      if (given.whose != Owner::Whose::Work || !(work_ == Work::Running || asking) || out.stop) {
        continue;
      }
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

  const SessionScreen& screen_;
  Owner& owner_;
  // The messages sent, in that order, the last that ended among them.
  std::deque<Message> messages_;
  Work work_ = Work::Idle;
  // A Stop naming no id went for the work shown now: another would stop the work after it.
  bool unnamed_stop_sent_ = false;
  // The session posts ids: its requests without one are not ours, whatever their text.
  bool names_ = false;
  // The id of the waiting message the last request matched though an earlier one waited.
  std::optional<std::string> out_of_turn_;
  std::optional<screen::StopSignal> work_stop_;
};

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
      : c_(context), stops_(context.screen) {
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
    while (!(c_.busy ? busy_step() : idle_step())) {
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

  // Waits for the work's stop (a Ctrl-C, or the Terminal page) as for a message; `id` names the
  // prompt on show, if any.
  base::Task watch_stop(std::uint64_t id) {
    return base::Task("zorvi-follow-stop",
                      [&stop = stops_.work_stop(), post = post_, id]() mutable {
                        stop.wait();
                        post.send(StopPressed{id});
                      });
  }

  // A Ctrl-C raised the work's stop, during the work or at a question (`asking`): the owner of
  // Ctrl-C says where it went, and the screen hears how it was taken, whatever it shows already,
  // once its Stop went. True when a Stop went.
  bool stop_pressed(bool asking = false) {
    return act(stops_.pressed(asking), {.pressed = true, .at_question = asking});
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
    stops_.prompt_opens();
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
        (void)act(stops_.prompt_down(typed->line->mark), {.said_at_prompt = true});
      }
      return take_line(typed->line);
    }
    // The line entered at the prompt as it went down is sent first, so that the Ctrl-C after its
    // Enter are its own.
    if (full() || inline_screen()) {
      if (raced.given && take_line(raced.given)) return true;
      (void)act(stops_.prompt_down(raced.down), {.said_at_prompt = true});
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
        (void)act(stops_.given_so_far(/*asking=*/true));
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
    if (changes_work(entry)) (void)act(stops_.given_so_far());
    if (const auto* sharing = std::get_if<RemoteEntry::Sharing>(&entry.value);
        sharing && sharing->on) {
      stops_.sharing_resumed();
      show_stops();
    }
    if (const std::optional<bool> ours = stops_.request_came(entry, c_.busy)) {
      show_stops();
      if (!*ours) c_.screen.show_entry(entry);
    } else if (const auto* busy = std::get_if<RemoteEntry::Busy>(&entry.value)) {
      set_busy(busy->busy);
    } else {
      c_.screen.show_entry(entry);
    }
  }

  // An entry that may change which work a Ctrl-C stops: a request, a note that may stand for one,
  // a busy report, sharing coming back.
  static bool changes_work(const RemoteEntry& entry) {
    return std::holds_alternative<RemoteEntry::Request>(entry.value) ||
           std::holds_alternative<RemoteEntry::Note>(entry.value) ||
           std::holds_alternative<RemoteEntry::Busy>(entry.value) ||
           std::holds_alternative<RemoteEntry::Sharing>(entry.value);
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
};

}  // namespace

void follow(FollowContext& context, base::Receiver<FollowMessage> messages) {
  Follower(context, std::move(messages)).run();
}

}  // namespace zorvi::attach
