#include "screen/ctrl_c_owner.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zorvi::screen {
namespace {

using Held = CtrlCOwner::Held;
using Whose = CtrlCOwner::Whose;

CtrlCMark at(std::uint64_t pressed) { return CtrlCMark{.pressed = pressed}; }

// Each Ctrl-C goes to the last entry entered before it that is neither stopped nor ended, else to
// the running work; `whose` says so before it is given, and `give` then does just that.
TEST(CtrlCOwner, EachCtrlCGoesToTheLastEntryEnteredBeforeItThatIsStillOpen) {
  struct Case {
    std::string name;
    std::vector<std::uint64_t> entered;  // Enter marks, in the order entered
    std::uint64_t running = 0;           // 1-based index of the entry whose work runs; 0: none
    std::vector<std::string> want;       // for Ctrl-C 1, 2, …: "work", or the entry's name
  };
  const std::vector<Case> cases = {
      {"no entries", {}, 0, {"work", "work"}},
      {"two waiting, then the work", {0, 0}, 0, {"2", "1", "work"}},
      {"the running one after the waiting one", {0, 0}, 1, {"2", "1", "work"}},
      {"a Ctrl-C before an Enter is not that entry's", {1, 3}, 0, {"work", "1", "work", "2", "work"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CtrlCOwner owner;
    std::vector<CtrlCOwner::Entry> entries;
    for (const std::uint64_t mark : c.entered) {
      entries.push_back(owner.enter(at(mark), Held::UntilItBegins));
    }
    if (c.running != 0) owner.begins(entries[c.running - 1]);
    // Gives Ctrl-C `n`: the entry it stopped, or "work"; what `give` says matches what it did.
    const auto give = [&](std::uint64_t n) -> std::string {
      std::vector<bool> before;
      for (const CtrlCOwner::Entry e : entries) before.push_back(owner.stopped(e));
      const std::vector<CtrlCOwner::Given> given = owner.give(at(n));
      if (given.size() != 1 || given[0].n != n) return "given wrong";
      for (std::size_t i = 0; i < entries.size(); ++i) {
        if (!before[i] && owner.stopped(entries[i])) {
          return given[0].entry == entries[i] ? std::to_string(i + 1) : "told wrong";
        }
      }
      return given[0].entry ? "told wrong" : "work";
    };
    for (std::uint64_t n = 1; n <= c.want.size(); ++n) {
      const std::string& want = c.want[n - 1];
      const Whose whose = owner.whose(n);
      if (want == "work") {
        EXPECT_EQ(whose, Whose::Work) << n;
      } else {
        EXPECT_EQ(whose, c.running == std::stoul(want) ? Whose::Work : Whose::Kept) << n;
      }
      EXPECT_EQ(give(n), want) << n;
    }
  }
}

TEST(CtrlCOwner, WhoseCountsTheCtrlCNotGivenYetAsGivenFirst) {
  CtrlCOwner owner;
  const CtrlCOwner::Entry line = owner.enter(at(0), Held::DroppedAtOnce);
  EXPECT_EQ(owner.whose(1), Whose::Dropped);
  EXPECT_EQ(owner.whose(2), Whose::Work) << "the first one, not given yet, went to the line";
  EXPECT_FALSE(owner.stopped(line)) << "asking gives nothing";
  EXPECT_EQ(owner.give(at(1)),
            (std::vector<CtrlCOwner::Given>{{.n = 1, .whose = Whose::Dropped, .entry = line}}));
  EXPECT_TRUE(owner.stopped(line));
  EXPECT_FALSE(owner.kept()) << "a line is dropped, not kept";
  EXPECT_EQ(owner.give(at(2)),
            (std::vector<CtrlCOwner::Given>{{.n = 2, .whose = Whose::Work, .entry = std::nullopt}}));
  EXPECT_TRUE(owner.give(at(2)).empty()) << "each Ctrl-C is given once";
  EXPECT_EQ(owner.counted(), at(2));
}

// Given together, each Ctrl-C is told where it went: the one kept for the entry that waits, the one
// that stops the entry whose work runs, and those that found no entry open as one, the last of
// them (the running work's, whatever it is).
TEST(CtrlCOwner, GiveTellsWhereEachCtrlCWent) {
  CtrlCOwner owner;
  const CtrlCOwner::Entry alpha = owner.enter(at(0), Held::UntilItBegins);
  const CtrlCOwner::Entry beta = owner.enter(at(0), Held::UntilItBegins);
  owner.begins(alpha);
  EXPECT_EQ(owner.give(at(5)), (std::vector<CtrlCOwner::Given>{
                                   {.n = 1, .whose = Whose::Kept, .entry = beta},
                                   {.n = 2, .whose = Whose::Work, .entry = alpha},
                                   {.n = 5, .whose = Whose::Work, .entry = std::nullopt},
                               }));
  const CtrlCOwner::Entry gamma = owner.enter(at(7), Held::UntilItBegins);
  EXPECT_EQ(owner.give(at(9)), (std::vector<CtrlCOwner::Given>{
                                   {.n = 7, .whose = Whose::Work, .entry = std::nullopt},
                                   {.n = 8, .whose = Whose::Kept, .entry = gamma},
                                   {.n = 9, .whose = Whose::Work, .entry = std::nullopt},
                               }));
}

// The screen asks as it counts a Ctrl-C, and what acts on it may have given it already.
TEST(CtrlCOwner, OneGivenBeforeItIsAskedOfIsToldAsItWasGiven) {
  CtrlCOwner owner;
  const CtrlCOwner::Entry alpha = owner.enter(at(0), Held::UntilItBegins);
  (void)owner.enter(at(0), Held::UntilItBegins);
  owner.begins(alpha);
  owner.give(at(1));
  EXPECT_EQ(owner.whose(1), Whose::Kept);
  owner.give(at(2));
  EXPECT_EQ(owner.whose(2), Whose::Work);
  EXPECT_EQ(owner.whose(1), Whose::Kept);
}

TEST(CtrlCOwner, AnEntryThatEndedTakesNoneAndOneEnteredAgainComesBackAsItWas) {
  CtrlCOwner owner;
  const CtrlCOwner::Entry alpha = owner.enter(at(0), Held::UntilItBegins);
  const CtrlCOwner::Entry beta = owner.enter(at(0), Held::UntilItBegins);
  owner.give(at(1));
  EXPECT_TRUE(owner.stopped(beta));
  EXPECT_TRUE(owner.kept());
  const std::optional<CtrlCOwner::Ended> ended = owner.ends(beta);
  ASSERT_TRUE(ended);
  EXPECT_FALSE(owner.ends(beta));
  EXPECT_FALSE(owner.kept());
  owner.enter_again(*ended);
  EXPECT_TRUE(owner.stopped(beta));
  EXPECT_TRUE(owner.kept());
  owner.begins(beta);
  EXPECT_FALSE(owner.kept()) << "its work began";
  (void)owner.ends(beta);
  EXPECT_EQ(owner.whose(2), Whose::Kept);
  owner.give(at(2));
  EXPECT_TRUE(owner.stopped(alpha));
  (void)owner.ends(alpha);
  EXPECT_EQ(owner.whose(3), Whose::Work);
}

// Work that begins at a mark counts its stop from past the Ctrl-C that the entries still open take
// first: a line kept behind it takes the first Ctrl-C after its Enter, unless one came already.
TEST(CtrlCOwner, WorkCountsItsStopFromPastTheCtrlCTheOpenEntriesTake) {
  CtrlCOwner owner;
  (void)owner.enter(at(4), Held::DroppedAtOnce);
  EXPECT_EQ(owner.work_from(at(4)), at(5));
  EXPECT_EQ(owner.work_from(at(6)), at(6)) << "a Ctrl-C since its Enter went to it";
  owner.give(at(5));
  EXPECT_EQ(owner.work_from(at(5)), at(5));
}

}  // namespace
}  // namespace zorvi::screen
