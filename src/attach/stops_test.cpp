// Which work each Ctrl-C in `attach` stops, for every order of messages sent, the session's
// entries and Ctrl-C that the rule has to hold in.
#include "attach/stops.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/text/lines.h"
#include "base/text/white_space.h"
#include "remote/remote_link.h"

namespace zorvi::attach {
namespace {

using remote::RemoteEntry;

// A case is a script, one step a line: what comes in, then after "→" what it made go out, in
// that order (nothing: no "→"). What comes in:
//   send W              our message W, entered now
//   request W           the session's request of W's text, with no id
//   request W [id]      the same with the id of our message W
//   request W [id X]    the same with the id X (a request from the Terminal page)
//   busy [id X]         a busy report naming the message X (the work of our message W: X is W),
//                       as the sessions that post ids on it do; "busy" alone from one that does not
//   diff*               a large diff, posted as the note that stands for a request too large
//   busy / idle         the session's busy reports
//   sharing off / on
//   ^C                  pressed while the session works: the work's stop takes it at once
//   ^C at question      pressed at a question of the session's, whether or not work shows
//   ^C at prompt        pressed at the request prompt: counted only if the owner keeps it for a
//                       message of ours, else the prompt shows the hint to leave
//   ^C unread           pressed, and read only as the next step comes
// Entries joined by " + " are in hand together: a Stop that one of them makes due goes only if
// the last leaves that work running. A word W is a message's text, "/..." after it left out (two
// of ours can have the same text), and "*" at its end stands for a text too large to post as a
// request. What goes out:
//   Stop W / Stop       the Stop sent: naming our message W, or no id
//   kept                a Ctrl-C kept for a message of ours that waits
//   stopping            a Ctrl-C for work whose Stop is on its way: nothing is sent
//   nothing             a Ctrl-C that went to work no Stop can go for, or to none
//   hint                the hint to leave, at the prompt
//   ours / shown        an entry that stands for a request: ours, shown as its line was entered,
//                       or shown now
//   kept shown / kept gone   the screen starts or stops saying that a Ctrl-C is kept
struct Case {
  // The rule the case shows, in words; it heads the message when the case fails.
  const char* name;
  // Input and expectation in one: steps_of splits it, Player runs what stands before each arrow,
  // and the test compares what stands after it. A view is enough because the scripts are string
  // literals.
  std::string_view script;
};

// A step of a script: what comes in, and what goes out after it.
struct Step {
  // What stands before the arrow, as written, so that Player can run it and a failure can print
  // it.
  std::string in;
  // One phrase for each thing that went out. Their order counts in the comparison: "kept, kept
  // shown" is {"kept", "kept shown"} and differs from the reverse.
  std::vector<std::string> out;
  // Player copies `in` from the expected step, so between two steps at the same place only `out`
  // can differ.
  bool operator==(const Step&) const = default;
};

// Turns a script into steps, one for each line that is not blank. "busy → Stop fix, kept gone"
// gives in "busy" and out {"Stop fix", "kept gone"}. The raw strings open with a line break and
// indent their lines, hence the skipping of blank lines and the trimming of both halves.
std::vector<Step> steps_of(std::string_view script) {
  std::vector<Step> steps;
  for (std::string_view line : base::text::lines(script)) {
    line = base::text::trim(line);
    if (line.empty()) continue;
    // npos when the step expects no output; substr(0, npos) then takes the whole line as the
    // input.
    const std::size_t arrow = line.find("→");
    Step step{.in = std::string(base::text::trim(line.substr(0, arrow))), .out = {}};
    if (arrow != std::string_view::npos) {
      // The arrow is one character but three bytes in UTF-8, so the outputs begin three bytes
      // after its start.
      for (std::string_view rest = line.substr(arrow + 3); !rest.empty();) {
        // Outputs are cut at commas, so none may contain one. The last has no comma after it: it
        // is taken whole, and the rest becomes empty, which ends the loop.
        const std::size_t comma = rest.find(',');
        step.out.emplace_back(base::text::trim(rest.substr(0, comma)));
        rest = comma == std::string_view::npos ? "" : rest.substr(comma + 1);
      }
    }
    steps.push_back(std::move(step));
  }
  return steps;
}

// Writes a step back in the form of a script line, so that played and expected steps read alike in
// a failure. Only the first output gets the arrow before it, and a step without outputs is its
// input alone. The spaces that align the arrows in the scripts are not restored.
std::string line_of(const Step& step) {
  std::string line = step.in;
  for (std::size_t i = 0; i < step.out.size(); ++i) line += (i == 0 ? " → " : ", ") + step.out[i];
  return line;
}

std::string text_of(std::string_view word) {
  std::string text(word.substr(0, word.find('/')));
  // The star stays in the text. The length has to be more than posted_value will post as a
  // request; with a shorter text the cases about notes would run on plain requests and show
  // nothing about the guess.
  if (text.ends_with('*')) text.append(70000, 'x');
  return text;
}

// Plays one script against a real Stops and a real owner of Ctrl-C, doing the part of the loop
// that drives them: it counts the presses, chooses when they are given, and puts what comes back
// into the words of the scripts. Its state runs on from step to step, so each case needs a Player
// of its own.
class Player {
 public:
  // Plays what comes in of `steps`, and answers what went out after each.
  std::vector<Step> play(const std::vector<Step>& steps) {
    for (const Step& step : steps) {
      // Recorded before it is taken, because said() adds to the last step played.
      played_.push_back(Step{.in = step.in, .out = {}});
      take(step.in);
      // Looked at once the whole step is done, so "kept shown" and "kept gone" come last among its
      // outputs, and a change undone within the step is not reported. The first Ctrl-C kept turns
      // kept() from false to true and gives "kept, kept shown"; a second one changes nothing here
      // and gives "kept" alone.
      if (stops_.kept() != kept_) {
        kept_ = stops_.kept();
        said(kept_ ? "kept shown" : "kept gone");
      }
    }
    return played_;
  }

 private:
  void said(std::string what) { played_.back().out.push_back(std::move(what)); }

  // The place in the count reached so far. Stops gives only the presses past the last one given,
  // up to this mark, so passing the same mark twice gives nothing new.
  screen::CtrlCMark now() const { return screen::CtrlCMark{.pressed = pressed_}; }

  // Puts the result of one give into words. Presses that were kept get a word each. All the others
  // share one word, since one Stop at most goes for them, however many they are.
  void given(const Stops::Given& given) {
    for (std::size_t i = 0; i < given.kept; ++i) said("kept");
    // Has to be tested before `stopping`, which give() sets also when it sends a Stop now. The
    // other way round, each Stop would be written as "stopping".
    if (given.stop) {
      said(given.stop->id ? "Stop " + *given.stop->id : "Stop");
    } else if (given.stopping) {
      said("stopping");
    } else if (given.given > given.kept) {
      // Some press was not kept, yet no Stop went and none is on its way. When no press was given
      // at all, as with most entries, both counts are 0 and no word is said.
      said("nothing");
    }
  }

  // Runs the input of one step. The forms of Ctrl-C have to match exactly; what is neither one of
  // them nor a send is read as entries, so a mistyped step ends in the throw of entry_of.
  void take(std::string_view in) {
    if (in == "^C") {
      // Counted before it is given: the mark has to include this press, or give() would find
      // nothing new.
      ++pressed_;
      given(stops_.give(now()));
    } else if (in == "^C at question") {
      ++pressed_;
      // With `asking` a Stop can go although no work shows running. On a fresh Stops busy_ is
      // false, so it is this argument alone that lets the first press send the Stop naming no id;
      // the second finds that one already sent and gives "stopping".
      given(stops_.give(now(), /*asking=*/true));
    } else if (in == "^C at prompt") {
      // Asks whose the next press would be, before counting it. A press that only brings up the
      // hint must stay out of the count: once counted, it would be given at a later step and could
      // stop work that began after it.
      if (owner_.whose(pressed_ + 1) != screen::CtrlCOwner::Whose::Kept) {
        said("hint");
        return;
      }
      ++pressed_;
      given(stops_.give(now()));
    } else if (in == "^C unread") {
      // Counted but not given: the next step that gives presses takes it along. With "idle" next,
      // take() gives it before the report changes anything, so it still falls under the state in
      // which it was pressed and is kept for our waiting message.
      ++pressed_;
    } else if (in.starts_with("send ")) {
      // The prompt went down at the Enter: what was pressed before it is given first.
      given(stops_.give(now()));
      // The whole word is the id, while the text loses its suffix. "send short/2" thus sends the
      // text "short" with the id "short/2": a later "request short" can match it by text, and
      // "Stop short/2" shows which of the two messages was meant.
      const std::string word(in.substr(5));
      // The mark puts the message after all presses so far, so they cannot count for it. In the
      // case with "never-begun" and "after", the press stays with the first message, and the work
      // of the second runs without a Stop.
      stops_.sent(word, text_of(word), now());
    } else {
      entries(in);
    }
  }

  // Takes entries that came together in their order, and asks for a due Stop once, after the last.
  // In "request short [id] + busy + idle + request theirs + busy" the first busy report makes a
  // Stop due, idle ends that work, and take_due() then finds none of ours running, so nothing is
  // sent. Asked after each entry, it would have sent "Stop short" for work already over.
  void entries(std::string_view in) {
    bool due = false;
    while (!in.empty()) {
      const std::size_t plus = in.find(" + ");
      const RemoteEntry entry = entry_of(in.substr(0, plus));
      in = plus == std::string_view::npos ? "" : in.substr(plus + 3);
      // The mark lets take() give the presses not yet given before the entry changes which work
      // they would reach.
      const Stops::Taken taken = stops_.take(entry, now());
      // Written before "ours" or "shown", in the order take() works: a press read only as the
      // page's request comes gives "stopping, shown", the first word for the work before and the
      // second for the new request.
      if (taken.given) given(*taken.given);
      // Empty for an entry that stands for no request, and then neither word is said: a busy
      // report, sharing, or a large diff while the session is busy.
      if (taken.ours) said(*taken.ours ? "ours" : "shown");
      // Gathered over all entries in hand, since a later one with nothing due must not cancel what
      // an earlier one made due.
      due = due || taken.stop_due;
    }
    if (!due) return;
    // Can come back empty although a Stop was due, when a later entry ended that work. A Stop from
    // here names its message, so "(none)" would be an output that no script expects.
    if (const auto stop = stops_.take_due()) said("Stop " + stop->id.value_or("(none)"));
  }

  // The entry as the session posts it: too large, the note in its place.
  static RemoteEntry entry_of(std::string_view step) {
    RemoteEntry entry;
    // "[id]" names the message of the step's word; "[id X]" gives the id X.
    std::optional<std::string> named;
    if (const std::size_t id = step.find(" [id"); id != std::string_view::npos) {
      // The 4 passes over " [id", and the 5 leaves out those four characters and the closing
      // bracket. "request fix [id]" gives an empty name, which means the word itself; "busy [id
      // mine]" gives " mine", whose leading space is dropped where the name is used.
      named = std::string(step.substr(id + 4, step.size() - id - 5));
      // Without its id the step can be compared whole, so "busy [id page]" is found as "busy".
      step = step.substr(0, id);
    }
    if (step == "busy" || step == "idle") {
      entry.value = RemoteEntry::Busy{step == "busy"};
      // A busy report has no word of its own for a bare "[id]" to mean, so the id has to be
      // written out here: " page" becomes "page", while substr(1) of an empty name would throw.
      if (named) entry.id = named->substr(1);
    } else if (step == "sharing off" || step == "sharing on") {
      // Both have the presses before them given, but only "sharing on" ends our messages. That is
      // why "kept gone" stands after "sharing on" in the scripts and not after "sharing off".
      entry.value = RemoteEntry::Sharing{step == "sharing on"};
    } else if (step == "diff*") {
      // No request at all, but large enough that posted_value puts a note in its place, like the
      // one for a long request. While the session is idle and has posted no id, it is guessed to
      // be our waiting "log*", yet still shown. If another request comes before any work begins,
      // the guess is dropped and "log*" waits again with its Ctrl-C.
      entry.value = RemoteEntry::Diff{1, {}, {std::string(70000, 'd')}};
    } else if (step.starts_with("request ")) {
      const std::string_view word = step.substr(8);
      // For a bare "[id]" the id is the whole word with its suffix, the same string the send step
      // used. So "request again/2 [id]" finds the second message, though its text equals that of
      // "again/1".
      if (named) entry.id = named->empty() ? std::string(word) : named->substr(1);
      entry.value = RemoteEntry::Request{text_of(word)};
    } else {
      // A mistyped step ends the test here; passed over in silence, it would leave the case
      // checking something other than its script says.
      throw std::invalid_argument("no such step: " + std::string(step));
    }
    // Sent through the posted form and back, so that Stops sees a long request as a note and not
    // as a request. Without this, "request log*" from a session without ids would arrive with its
    // full text, match our message by text and give "ours", where the scripts expect "shown".
    return *RemoteEntry::deserialize(remote::posted_value(entry));
  }

  // Has to stand before stops_, which takes a reference to it when built and must not outlive it.
  screen::CtrlCOwner owner_;
  Stops stops_{owner_};
  // All presses counted so far; each mark is made from it. One answered with the hint is not among
  // them.
  std::uint64_t pressed_ = 0;
  // What the outputs last said about kept(); a word goes out only when the two differ.
  bool kept_ = false;
  std::vector<Step> played_;
};

// The script played, each step that differs from the one expected marked with that one.
std::string compared(const std::vector<Step>& played, const std::vector<Step>& expected) {
  std::string all;
  for (std::size_t i = 0; i < played.size(); ++i) {
    all += "\n  " + line_of(played[i]);
    // play() adds one step for each it is given, so the lists are equally long and the size checks
    // only guard the indexing. Steps that agree are printed too, since a wrong output often
    // follows from what an earlier step set.
    if (i >= expected.size() || played[i] != expected[i]) {
      all += "    <-- expected: " + (i < expected.size() ? line_of(expected[i]) : "(none)");
    }
  }
  return all;
}

// The groups differ in what Stops can know. Once any entry carried an id, a request without one is
// never ours; before that, text and notes are matched for the earliest message waiting; after a
// pause of sharing only an id brings a message back. Several scripts therefore begin by sending
// "first" and running it with its id: without those steps the later "request same" would be
// guessed to be ours and give "ours" in place of "shown".
TEST(Stops, EachCtrlCStopsOnlyTheWorkItWasPressedFor) {
  // The first case, traced: "fix" waits, and the press at the prompt is kept for it. The request
  // with its id moves it to Next. The busy report makes it Running, which uses up the kept press
  // and makes a Stop due; take_due() sends "Stop fix" and moves it to Stopping, so the next press
  // gives only "stopping". After idle none of ours is open, and a press at the prompt would not be
  // kept: "hint".
  const std::vector<Case> cases = {
      // ---- A session that posts ids ----
      {"a Ctrl-C after our Enter stops our work once it begins, one Stop however many Ctrl-C", R"(
         send fix
         ^C at prompt                → kept, kept shown
         request fix [id]            → ours
         busy                        → Stop fix, kept gone
         ^C                          → stopping
         idle
         ^C at prompt                → hint)"},
      {"a Ctrl-C during our work stops it at once", R"(
         send mine
         request mine [id]           → ours
         busy
         ^C                          → Stop mine
         ^C                          → stopping
         ^C                          → stopping
         idle)"},
      {"a Ctrl-C kept for ours stops none of the work the session runs first", R"(
         send mine
         ^C at prompt                → kept, kept shown
         request theirs              → shown
         busy
         idle
         ^C at prompt                → hint
         request mine [id]           → ours
         busy                        → Stop mine, kept gone
         idle
         request theirs              → shown
         busy
         ^C                          → Stop)"},
      {"of two alike, a Ctrl-C during their work is kept for ours, which gets its Stop later", R"(
         send first
         request first [id]          → ours
         busy
         idle
         send same
         request same                → shown
         busy
         ^C                          → kept, kept shown
         idle
         ^C at prompt                → hint
         request same [id]           → ours
         busy                        → Stop same, kept gone
         ^C                          → stopping
         idle)"},
      {"a Ctrl-C read only as their work ends is still kept for ours", R"(
         send first
         request first [id]          → ours
         busy
         idle
         send same
         request same                → shown
         busy
         ^C unread
         idle                        → kept, kept shown
         request same [id]           → ours
         busy                        → Stop same, kept gone)"},
      {"each Ctrl-C goes to the last of ours entered before it that is neither stopped nor ended",
       R"(
         send never-begun
         ^C at prompt                → kept, kept shown
         send second
         send third
         ^C at prompt                → kept
         ^C at prompt                → kept
         ^C at prompt                → hint
         send again/1
         send again/2
         ^C at prompt                → kept
         request second [id]         → ours
         busy                        → Stop second
         idle
         request third [id]          → ours
         busy                        → Stop third
         idle
         request again/1 [id]        → ours
         busy
         idle
         request again/2 [id]        → ours
         busy                        → Stop again/2, kept gone)"},
      {"a message entered after a Ctrl-C is not stopped by it", R"(
         send never-begun
         ^C at prompt                → kept, kept shown
         send after
         request after [id]          → ours, kept gone
         busy
         idle)"},
      {"of two of ours, the first Ctrl-C is kept for the waiting one, the next stops ours running",
       R"(
         send alpha
         send beta
         request alpha [id]          → ours
         busy
         ^C                          → kept, kept shown
         ^C                          → Stop alpha
         ^C                          → stopping
         idle
         request beta [id]           → ours
         busy                        → Stop beta, kept gone)"},
      {"so too with three, and a Ctrl-C that finds ours stopped sends nothing", R"(
         send alpha
         send beta
         send gamma
         request alpha [id]          → ours
         busy
         ^C                          → kept, kept shown
         ^C                          → kept
         ^C                          → Stop alpha
         ^C                          → stopping
         idle
         request beta [id]           → ours
         busy                        → Stop beta
         idle
         request gamma [id]          → ours
         busy                        → Stop gamma, kept gone)"},
      {"so too at a question of our work", R"(
         send alpha
         send beta
         request alpha [id]          → ours
         busy
         ^C at question              → kept, kept shown
         ^C at question              → Stop alpha
         idle
         request beta [id]           → ours
         busy                        → Stop beta, kept gone)"},
      {"a Ctrl-C at a question with none of ours open stops the work that asks", R"(
         ^C at question              → Stop
         ^C at question              → stopping
         send mine
         ^C at question              → kept, kept shown)"},
      {"a long message's Ctrl-C stops its work, though its request is posted as a note", R"(
         send short
         ^C at prompt                → kept, kept shown
         request short [id]          → ours
         busy                        → Stop short, kept gone
         idle
         send log*
         ^C at prompt                → kept, kept shown
         diff*                       → shown
         request theirs*             → shown
         busy
         idle
         request log* [id]           → ours
         busy                        → Stop log*, kept gone
         idle
         ^C at prompt                → hint)"},
      {"a busy report repeated during our work leaves it ours", R"(
         send mine
         request mine [id]           → ours
         busy
         busy
         ^C                          → Stop mine)"},
      {"work whose request was lost is ours by the id on its busy report, and ours ends with it",
       R"(
         send first
         request first [id]          → ours
         busy
         idle
         send mine
         busy [id mine]
         ^C                          → Stop mine
         idle
         request from-page [id page] → shown
         busy
         ^C                          → Stop)"},
      {"the same, and the next request comes before the end of ours", R"(
         send first
         request first [id]          → ours
         busy
         idle
         send mine
         busy [id mine]
         request from-page [id page] → shown
         busy
         ^C                          → Stop)"},
      {"the same, ours stopped first", R"(
         send first
         request first [id]          → ours
         busy
         idle
         send mine
         busy [id mine]
         ^C                          → Stop mine
         request from-page [id page] → shown
         busy
         ^C                          → Stop)"},
      {"the same from a session that posts no id on its busy report: that work is nobody's", R"(
         send first
         request first [id]          → ours
         busy
         idle
         send mine
         busy
         ^C                          → kept, kept shown
         idle
         request mine [id]           → ours
         busy                        → Stop mine, kept gone)"},
      {"another's work named on its busy report alone leaves ours waiting, with its Ctrl-C", R"(
         send mine
         ^C at prompt                → kept, kept shown
         busy [id page]
         ^C                          → Stop
         idle
         busy [id mine]              → Stop mine, kept gone
         ^C                          → stopping)"},
      {"a busy report naming other work than ours shown running begins that work", R"(
         send mine
         request mine [id]           → ours
         busy [id mine]
         ^C                          → Stop mine
         busy [id page]
         ^C                          → Stop
         ^C                          → stopping)"},
      {"a busy report repeated with our id during our work leaves it ours", R"(
         send mine
         request mine [id]           → ours
         busy [id mine]
         busy [id mine]
         busy
         ^C                          → Stop mine
         ^C                          → stopping)"},
      {"a busy report naming a later message of ours passes the earlier by", R"(
         send first
         ^C at prompt                → kept, kept shown
         send second
         busy [id second]            → kept gone
         ^C                          → Stop second
         idle
         request first [id]          → ours, kept shown
         busy                        → Stop first, kept gone)"},
      {"a Ctrl-C for our work read only once the page's request came goes nowhere else", R"(
         send mine
         request mine [id]           → ours
         busy
         ^C                          → Stop mine
         ^C unread
         request from-page [id page] → stopping, shown
         busy
         ^C                          → Stop)"},
      {"no Stop goes for our work that the entries in hand with its beginning show ended", R"(
         send short
         ^C at prompt                → kept, kept shown
         request short [id] + busy + idle + request theirs + busy  → ours, shown, kept gone)"},
      {"a message passed by comes back with its Ctrl-C should its id come after all", R"(
         send first
         ^C at prompt                → kept, kept shown
         send second
         request second [id]         → ours, kept gone
         busy
         idle
         request first [id]          → ours, kept shown
         busy                        → Stop first, kept gone)"},
      {"the echo of our work that ended is ours, and changes nothing", R"(
         send mine
         ^C at prompt                → kept, kept shown
         request mine [id]           → ours
         busy                        → Stop mine, kept gone
         idle
         request mine [id]           → ours
         busy
         idle)"},

      // ---- With none of ours open ----
      {"one Stop naming no id for each work, however many Ctrl-C", R"(
         request first               → shown
         busy
         ^C                          → Stop
         ^C                          → stopping
         ^C                          → stopping
         idle
         request second              → shown
         busy
         ^C                          → Stop
         ^C                          → stopping
         request third               → shown
         busy
         ^C                          → Stop
         idle
         ^C at prompt                → hint)"},

      // ---- A session that posts no ids ----
      {"work whose request was never seen is not guessed to be ours: no guess without a text",
       R"(
         send mine
         ^C at prompt                → kept, kept shown
         busy
         idle
         request mine                → ours
         busy                        → Stop mine, kept gone)"},
      {"the same, a Ctrl-C during that work kept for ours", R"(
         send mine
         busy
         ^C                          → kept, kept shown
         idle
         request mine                → ours
         busy                        → Stop mine, kept gone)"},
      {"matched by text, and by the first long note while the session is idle", R"(
         send short
         ^C at prompt                → kept, kept shown
         request theirs              → shown
         busy
         diff*
         idle
         request short               → ours
         busy                        → Stop short, kept gone
         ^C                          → stopping
         idle
         send log*
         ^C at prompt                → kept, kept shown
         request theirs              → shown
         busy
         diff*
         idle
         request log*                → shown
         busy                        → Stop log*, kept gone
         ^C                          → stopping
         idle
         send short/2
         request theirs              → shown
         busy
         idle
         request short               → ours
         busy
         ^C                          → Stop short/2
         ^C                          → stopping
         idle
         send log*/2
         request log*                → shown
         busy
         ^C                          → Stop log*/2
         idle)"},
      {"a request of our text before ours: its Stop names ours, and ours gets one by its id", R"(
         send same
         ^C at prompt                → kept, kept shown
         request same                → ours
         busy                        → Stop same, kept gone
         ^C                          → stopping
         idle
         ^C at prompt                → hint
         request same [id]           → ours, kept shown
         busy                        → Stop same, kept gone
         ^C                          → stopping
         idle)"},
      {"the same, the Ctrl-C pressed during the work guessed ours", R"(
         send same
         request same                → ours
         busy
         ^C                          → Stop same
         idle
         request same [id]           → ours, kept shown
         busy                        → Stop same, kept gone)"},
      {"once the work guessed ours ended unstopped, a Ctrl-C is kept for nothing", R"(
         send same
         request same                → ours
         busy
         idle
         ^C at prompt                → hint
         request other               → shown
         busy
         ^C                          → Stop
         idle
         request same [id]           → ours
         busy
         ^C                          → Stop same)"},
      {"a Ctrl-C during other work is kept for ours, whatever its text", R"(
         send same
         request theirs              → shown
         busy
         ^C                          → kept, kept shown
         idle
         request same                → ours
         busy                        → Stop same, kept gone)"},
      {"only the earliest of ours waiting is guessed", R"(
         send alpha
         send beta
         request theirs              → shown
         busy
         ^C                          → kept, kept shown
         ^C                          → kept
         idle
         request beta                → shown
         busy
         idle
         request alpha               → ours
         busy                        → Stop alpha
         idle
         request beta                → ours
         busy                        → Stop beta, kept gone)"},
      {"their beta and gamma run before ours: no Stop during theirs, one during each of ours", R"(
         send alpha
         send beta
         send gamma
         request theirs              → shown
         busy
         ^C                          → kept, kept shown
         ^C                          → kept
         ^C                          → kept
         idle
         request beta                → shown
         busy
         idle
         request gamma               → shown
         busy
         idle
         request alpha               → ours
         busy                        → Stop alpha
         idle
         request beta                → ours
         busy                        → Stop beta
         idle
         request gamma               → ours
         busy                        → Stop gamma, kept gone
         idle)"},
      {"a message the session lost keeps the later ones from being guessed", R"(
         send msg-A
         ^C at prompt                → kept, kept shown
         request theirs              → shown
         busy
         idle
         send msg-B
         request msg-B               → shown
         busy
         idle
         send msg-C
         ^C at prompt                → kept
         request msg-C               → shown
         busy
         ^C                          → kept
         ^C                          → Stop
         ^C                          → stopping
         idle
         ^C at prompt                → hint)"},
      {"a guess abandoned leaves the long message waiting as it was", R"(
         send log*
         ^C at prompt                → kept, kept shown
         diff*                       → shown
         request theirs              → shown
         busy
         idle
         ^C at prompt                → hint
         request log*                → shown
         busy                        → Stop log*, kept gone)"},
      {"each note guessed in turn, and ours again once its id shows", R"(
         send log*
         ^C at prompt                → kept, kept shown
         diff*                       → shown
         request theirs*             → shown
         busy                        → Stop log*, kept gone
         idle
         request log* [id]           → ours, kept shown
         busy                        → Stop log*, kept gone)"},

      // ---- Sharing paused ----
      {"a message that waited as sharing went off and on keeps nothing", R"(
         send mine
         ^C at prompt                → kept, kept shown
         sharing off
         sharing on                  → kept gone
         ^C at prompt                → hint
         busy
         ^C                          → Stop
         ^C                          → stopping)"},
      {"should its id show up after all, it is ours again without its Ctrl-C", R"(
         send mine
         ^C at prompt                → kept, kept shown
         sharing off
         sharing on                  → kept gone
         request mine [id]           → ours
         busy
         ^C                          → Stop mine)"},
      {"our request came just before sharing went off: nothing is kept, nothing is due", R"(
         send mine
         ^C at prompt                → kept, kept shown
         request mine [id]           → ours
         sharing off
         sharing on                  → kept gone
         busy
         ^C                          → Stop
         ^C                          → stopping)"},
      {"our work ran as sharing went off: a Ctrl-C after it goes to the running work", R"(
         send mine
         request mine [id]           → ours
         busy
         sharing off
         sharing on
         busy
         ^C                          → Stop
         ^C                          → stopping)"},
      {"the same, ours stopped before", R"(
         send mine
         request mine [id]           → ours
         busy
         ^C                          → Stop mine
         sharing off
         sharing on
         busy
         ^C                          → Stop
         ^C                          → stopping)"},
      {"a message passed by before sharing went off comes back without its Ctrl-C", R"(
         send first
         ^C at prompt                → kept, kept shown
         send second
         request second [id]         → ours, kept gone
         busy
         idle
         sharing off
         sharing on
         request first [id]          → ours
         busy
         ^C                          → Stop first)"},
      {"so too one whose work guessed to be its ended before sharing went off", R"(
         send same
         ^C at prompt                → kept, kept shown
         request same                → ours
         busy                        → Stop same, kept gone
         idle
         sharing off
         sharing on
         request same [id]           → ours
         busy
         ^C                          → Stop same)"},
      {"the work stopped before sharing went off is not known to be the work running after", R"(
         request theirs              → shown
         busy
         ^C                          → Stop
         sharing off
         sharing on
         busy
         ^C                          → Stop
         ^C                          → stopping)"},
  };
  // The cases share no state, so one can be added, taken out or moved without touching the others.
  for (const Case& c : cases) {
    const std::vector<Step> expected = steps_of(c.script);
    // A new Player starts with no messages, no presses and no ids seen. It reads only the inputs
    // of the expected steps and fills the outputs anew.
    const std::vector<Step> played = Player().play(expected);
    // EXPECT and not ASSERT, so that a failing case does not hide those after it. The message is
    // built only on failure: the name, then the whole script as played, with the steps that differ
    // marked.
    EXPECT_TRUE(played == expected) << c.name << compared(played, expected);
  }
}

}  // namespace
}  // namespace zorvi::attach
