// Which work each Ctrl-C in `attach` stops, and when its Stop goes to the followed session.
//
// Our messages are entries of the screen's owner of Ctrl-C, which gives each Ctrl-C by the rule of
// a session's own terminal: to the last of our messages neither stopped nor ended (one whose
// Ctrl-C is kept counts as stopped), else to the running work. A message's Ctrl-C is kept until
// its work begins, and then one Stop names it, however many Ctrl-C it got. With none of ours open,
// a Ctrl-C during the session's work sends one Stop naming no id for that work; further ones for
// it send nothing while that Stop is on its way.
//
// A message is known by the id it was sent with, which the session puts on the entries it posts
// for it: the request (or the note posted in its place) and the busy report that begins its work.
// An id on any of them names the message, also when the others were lost. Until the session has
// posted an id it may be one that posts none: its requests are matched by text, and a message too
// large to post as a request by the first such note while the session is idle. Nothing else is
// guessed: work whose request never came here, from a session that posts no id on its busy
// report, is nobody's we know, for it may be another person's. The session takes our messages in
// the order we sent them, so a guess is made only for the earliest of ours still waiting: a
// request like a later one of ours is another person's while an earlier one waits, also when the
// session lost that earlier one, for text cannot tell the two apart. A message's work ends with
// the work that carries its id or, from a session that has posted no id, with the work guessed to
// be its.
// Once sharing was paused, what the session did meanwhile was not seen: every message of ours
// ends, keeping no Ctrl-C (also one that had ended before and may come back), and is ours again
// only should its id show up later.
//
// What comes in: the messages sent, the session's entries, and places in the screen's count of
// Ctrl-C up to which the Ctrl-C are given. What goes out: the Stops, and whether a Ctrl-C is kept
// or a Stop is on its way. No thread, no clock: one loop drives it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "remote/remote_entry.h"
#include "remote/terminal_command.h"
#include "screen/ctrl_c_owner.h"

namespace zorvi::attach {

class Stops {
 public:
  // What the Ctrl-C given at once did.
  struct Given {
    std::optional<remote::TerminalStop> stop;  // the one Stop that goes for them, if any
    std::size_t kept = 0;                      // how many were kept for a message that waits
    std::size_t given = 0;                     // how many were given
    // A Stop is on its way to the running work: sent for these, or for it before.
    bool stopping = false;
  };
  // What an entry did.
  struct Taken {
    // What the Ctrl-C counted before the entry did, given as things stood before it: none when
    // the entry cannot change which work a Ctrl-C stops, and they wait to be given.
    std::optional<Given> given;
    // For an entry that stands for a request: whether it is the request of one of our messages
    // (shown already, as its line was entered). None for any other entry.
    std::optional<bool> ours;
    // The session began work that a Ctrl-C was given for: its Stop is due (`take_due`), once the
    // entries that came with this one are taken, so that work they show ended gets none.
    bool stop_due = false;
  };

  explicit Stops(screen::CtrlCOwner& owner) : owner_(owner) {}

  // A message entered at `entered` was sent with `id`.
  void sent(std::string id, std::string text, screen::CtrlCMark entered);

  // Every entry of the session comes here, in order, with the place in the count of Ctrl-C it
  // was taken at: an entry that may change which work a Ctrl-C stops (a request, a note that may
  // stand for one, a busy report, sharing) has the Ctrl-C counted before it given first. A request
  // begins new work: the work before it has ended, whether or not its end was reported. A busy
  // report that repeats the last one (as the link sends when sharing resumes) changes nothing,
  // unless it names other work than the work shown.
  Taken take(const remote::RemoteEntry& entry, screen::CtrlCMark counted);

  // Gives each Ctrl-C counted past the last one given, up to `to`: one kept is counted, one given
  // to our running work stops it with a Stop naming it, and one that found none of ours open
  // stops the running work (or, `asking`, the work whose question is open, though none shows
  // running) with a Stop naming no id, one for that work. One Stop at most goes.
  Given give(screen::CtrlCMark to, bool asking = false);
  // The Stop of the running work's message, if a Ctrl-C was given to it and its Stop has not gone.
  std::optional<remote::TerminalStop> take_due();

  // A Ctrl-C is kept for a message whose work has not begun.
  bool kept() const { return owner_.kept(); }
  // The session said last that it is busy.
  bool busy() const { return busy_; }

 private:
  using Owner = screen::CtrlCOwner;

  // Where a message stands. Waiting: sent, its request not come. Next: its request came, and its
  // work begins with the next busy report. Running: its work runs; Stopping: and its Stop went.
  // Ended: its work ended or can no longer begin.
  enum class Stage : std::uint8_t { Waiting, Next, Running, Stopping, Ended };
  // How its request was known for its: by its id, or guessed.
  enum class Known : std::uint8_t { ById, ByGuess };
  // Why it ended: its work ended; a later message's id came first, so the session passed it by;
  // sharing was paused, so what became of it was not seen.
  enum class Why : std::uint8_t { WorkEnded, Skipped, SharingPaused };

  struct Message {
    std::string id;
    std::string text;
    Owner::Entry entry = 0;  // for the owner of Ctrl-C
    bool as_note = false;    // posted as the note that stands for a request too large
    Stage stage = Stage::Waiting;
    Known known = Known::ById;  // from Next on
    Why why = Why::WorkEnded;   // once Ended
    // Ended: how it stood with the owner of Ctrl-C, to be its again should its request come
    // after all.
    Owner::Ended owned{};
  };

  static bool changes_work(const remote::RemoteEntry& entry);
  std::optional<bool> request_came(const remote::RemoteEntry& entry);
  bool busy_report(bool busy, const std::optional<std::string>& id);
  void sharing_resumed();
  // The request taken last, whose work was never reported, is passed by: named, it is over;
  // guessed, the guess was wrong, and it waits as it did.
  void pass_next();
  // The session took our message named `id`, by its request or its work: none of ours before it
  // will begin. None when the id is not one of ours, or names one whose work ended already.
  Message* took(std::string_view id);

  // The work shown runs: the session is busy, and no request came since that work began.
  bool running() const { return busy_ && !requested_; }
  // The places a message changes stage; the owner of Ctrl-C hears what it needs of it.
  void move(Message& m, Stage to, Known known);
  void end(Message& m, Why why);
  // The first message, in the order sent, at one of `stages`.
  template <class... S>
  Message* in(S... stages);
  Message* find(std::string_view id);
  void forget_ended();

  Owner& owner_;
  // The messages sent, in that order, the last that ended among them.
  std::deque<Message> messages_;
  bool busy_ = false;  // as the session last reported
  // A request came since the work shown began: the next busy report begins that request's work.
  bool requested_ = false;
  // The id the work shown now was named by, if any: a busy report naming another begins new work.
  std::optional<std::string> work_;
  // A Stop naming no id went for the work shown now: another would stop the work after it.
  bool unnamed_stop_sent_ = false;
  // The session posts ids (on any entry): its requests without one are not ours, whatever their
  // text.
  bool names_ = false;
};

}  // namespace zorvi::attach
