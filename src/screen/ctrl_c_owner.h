// Whose each Ctrl-C is, by the rule of a session's own terminal: each Ctrl-C goes to the last
// entry entered before it that is neither stopped nor ended, else to the running work. An entry is
// a line or a message the person entered whose work has not begun yet or runs now; so the work of
// an earlier entry can always be stopped, one Ctrl-C for each entry after it.
//
// A Ctrl-C given to an entry whose work runs stops that work. One given to an entry not begun
// either stays with it until its work begins (a message sent to a session elsewhere, which can no
// longer be taken back) or drops it at once (a line kept here, which never runs then).
//
// The screen counts Ctrl-C; this decides whose they are, both for the screen as it shows one and
// for whoever acts on it later. Places are marks in the screen's count, and each Ctrl-C is given
// once: `whose` tells where one goes as if every Ctrl-C before it were given already, so that what
// the screen shows as a key is pressed is what `give` does with it later, and `give` tells where
// each one went, so that what acts on them does just that. Thread-safe.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "screen/messages.h"

namespace zorvi::screen {

class CtrlCOwner {
 public:
  using Entry = std::uint64_t;
  // What a Ctrl-C given to an entry whose work has not begun does.
  enum class Held : std::uint8_t {
    UntilItBegins,  // it is kept, and stops the entry's work as that begins
    DroppedAtOnce,  // it drops the entry, which never runs
  };
  enum class Whose : std::uint8_t {
    Work,     // the running work, whether an entry's or not; none: it stops nothing
    Kept,     // an entry not begun, which keeps it
    Dropped,  // an entry not begun, which it drops
  };
  // Where one Ctrl-C went as it was given.
  struct Given {
    std::uint64_t n = 0;  // its place in the count
    Whose whose = Whose::Work;
    // The entry it went to: kept for it, dropping it, or (Work) stopping its running work. None:
    // no entry was open for it, and it is the running work's, if any runs.
    std::optional<Entry> entry;
    bool operator==(const Given&) const = default;
  };
  // An entry as it stood when it ended, to enter it again as it was.
  struct Ended {
    Entry entry = 0;
    std::uint64_t entered = 0;
    Held held = Held::UntilItBegins;
    bool stopped = false;
  };

  // An entry whose Enter stands at `at`; it has not begun.
  Entry enter(CtrlCMark at, Held held);
  // An entry that ended comes back, with the Ctrl-C it had, in its place among the others (work
  // taken for it by a guess was another's after all).
  void enter_again(const Ended& ended);
  // Its work runs now.
  void begins(Entry entry);
  // Its work ended, or can no longer begin: no Ctrl-C goes to it any more. None when it had ended.
  std::optional<Ended> ends(Entry entry);

  // Gives each Ctrl-C counted past the last one given, up to `to`: where each one went.
  std::vector<Given> give(CtrlCMark to);
  // Every Ctrl-C up to here has been given.
  CtrlCMark counted() const;

  // A Ctrl-C was given to `entry`.
  bool stopped(Entry entry) const;
  // Whose the `n`-th Ctrl-C is, once every one before it is given.
  Whose whose(std::uint64_t n) const;
  // A Ctrl-C is kept for an entry whose work has not begun.
  bool kept() const;
  // Where the work that begins at `at` (none of the entries') counts its stop from: past the
  // Ctrl-C that the entries still open will take first.
  CtrlCMark work_from(CtrlCMark at) const;

 private:
  struct Open {
    Entry entry = 0;
    std::uint64_t entered = 0;
    Held held = Held::UntilItBegins;
    bool stopped = false;
    bool running = false;
  };
  // Gives the Ctrl-C past `from` up to `to` to `entries` (marking them stopped): where each one
  // went, the run of those that no entry was open for as one, the last of them.
  static std::vector<Given> give_to(std::vector<Open>& entries, std::uint64_t from,
                                    std::uint64_t to);
  static Whose whose_entry(const Open& open);
  std::vector<Open>::iterator find(Entry entry);
  std::vector<Open>::const_iterator find(Entry entry) const;

  mutable std::mutex mutex_;
  std::vector<Open> entries_;  // in the order entered
  Entry made_ = 0;
  CtrlCMark counted_;
  // The last Ctrl-C given to entries, for the screen that asks of one given before it asked.
  std::deque<Given> given_;
};

}  // namespace zorvi::screen
