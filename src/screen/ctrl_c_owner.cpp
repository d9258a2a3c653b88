/*
 * Hands counted Ctrl-C to entries, newest open entry first, and tells where one goes. give moves
 * counted_ forward and marks the entries stopped; whose and work_from run the same give_to on a
 * copy of entries_, so they foresee what give would do without changing anything. The public
 * methods take mutex_ themselves, while find takes no lock and relies on its caller holding it.
 */
#include "screen/ctrl_c_owner.h"

#include <algorithm>
#include <ranges>

namespace zorvi::screen {

// Numbers start at 1 and rise, so appending keeps entries_ sorted by entry, which enter_again and
// the backward search in give_to build on.
CtrlCOwner::Entry CtrlCOwner::enter(CtrlCMark at, Held held) {
  std::lock_guard lock(mutex_);
  entries_.push_back(Open{.entry = ++made_, .entered = at.pressed, .held = held});
  return made_;
}

// Puts the entry before the first one with a higher number: 2 returns between 1 and 3. An entry
// still present is left as it is. Ended does not carry running, so the entry comes back as not
// begun.
void CtrlCOwner::enter_again(const Ended& ended) {
  std::lock_guard lock(mutex_);
  if (find(ended.entry) != entries_.end()) return;
  const auto at =
      std::ranges::find_if(entries_, [&](const Open& o) { return o.entry > ended.entry; });
  entries_.insert(at, Open{.entry = ended.entry,
                           .entered = ended.entered,
                           .held = ended.held,
                           .stopped = ended.stopped});
}

void CtrlCOwner::begins(Entry entry) {
  std::lock_guard lock(mutex_);
  if (const auto it = find(entry); it != entries_.end()) it->running = true;
}

std::optional<CtrlCOwner::Ended> CtrlCOwner::ends(Entry entry) {
  std::lock_guard lock(mutex_);
  const auto it = find(entry);
  if (it == entries_.end()) return std::nullopt;
  const Ended ended{
      .entry = it->entry, .entered = it->entered, .held = it->held, .stopped = it->stopped};
  entries_.erase(it);
  return ended;
}

std::vector<CtrlCOwner::Given> CtrlCOwner::give(CtrlCMark to) {
  constexpr std::size_t kRecorded = 64;
  std::lock_guard lock(mutex_);
  if (to.pressed <= counted_.pressed) return {};
  std::vector<Given> given = give_to(entries_, counted_.pressed, to.pressed);
  counted_ = to;
  // What went to no entry is not recorded, because whose answers Work for a number it does not
  // find here.
  for (const Given& one : given) {
    if (!one.entry) continue;
    if (given_.size() == kRecorded) given_.pop_front();
    given_.push_back(one);
  }
  return given;
}

CtrlCMark CtrlCOwner::counted() const {
  std::lock_guard lock(mutex_);
  return counted_;
}

bool CtrlCOwner::stopped(Entry entry) const {
  std::lock_guard lock(mutex_);
  const auto it = find(entry);
  return it != entries_.end() && it->stopped;
}

CtrlCOwner::Whose CtrlCOwner::whose(std::uint64_t n) const {
  if (n == 0) return Whose::Work;
  std::lock_guard lock(mutex_);
  if (n <= counted_.pressed) {
    // Given already, before the screen asked: as it was given.
    const auto given = std::ranges::find(given_, n, &Given::n);
    return given == given_.end() ? Whose::Work : given->whose;
  }
  std::vector<Open> entries = entries_;
  const std::vector<Given> given = give_to(entries, counted_.pressed, n);
  return given.empty() || given.back().n != n ? Whose::Work : given.back().whose;
}

bool CtrlCOwner::kept() const {
  std::lock_guard lock(mutex_);
  return std::ranges::any_of(entries_, [](const Open& o) {
    return o.stopped && !o.running && o.held == Held::UntilItBegins;
  });
}

CtrlCMark CtrlCOwner::work_from(CtrlCMark at) const {
  std::lock_guard lock(mutex_);
  std::vector<Open> entries = entries_;
  if (at.pressed > counted_.pressed) (void)give_to(entries, counted_.pressed, at.pressed);
  // The next Ctrl-C is at.pressed + 1, so an entry entered exactly at the mark counts. One entered
  // at 4 makes work at 4 count from 5; for work at 6, Ctrl-C 5 has stopped it in the copy and the
  // result is 6.
  const auto open = std::ranges::count_if(
      entries, [&](const Open& o) { return !o.stopped && o.entered <= at.pressed; });
  return CtrlCMark{.pressed = at.pressed + static_cast<std::uint64_t>(open)};
}

std::vector<CtrlCOwner::Given> CtrlCOwner::give_to(std::vector<Open>& entries, std::uint64_t from,
                                                   std::uint64_t to) {
  std::vector<Given> given;
  for (std::uint64_t n = from + 1; n <= to;) {
    const auto open = std::ranges::find_if(
        entries | std::views::reverse, [&](const Open& o) { return o.entered < n && !o.stopped; });
    if (open != entries.rend()) {
      open->stopped = true;
      given.push_back(Given{.n = n, .whose = whose_entry(*open), .entry = open->entry});
      ++n;
      continue;
    }
    // Until past the Enter of the first entry still open, every Ctrl-C is the running work's: one
    // stops it as well as many, so they are told as the last of them.
    std::optional<std::uint64_t> first;
    for (const Open& o : entries) {
      if (!o.stopped && (!first || o.entered < *first)) first = o.entered;
    }
    // With one entry entered at 7 and Ctrl-C 6 to 9 to give, 6 finds nothing open and first is 7,
    // so 6 and 7 are told as 7; then 8 goes to the entry, and 9 is told alone.
    const std::uint64_t last = first ? std::min(to, std::max(n, *first)) : to;
    given.push_back(Given{.n = last, .whose = Whose::Work, .entry = std::nullopt});
    n = last + 1;
  }
  return given;
}

CtrlCOwner::Whose CtrlCOwner::whose_entry(const Open& open) {
  // Checked first, because held matters only until the work begins.
  if (open.running) return Whose::Work;
  return open.held == Held::UntilItBegins ? Whose::Kept : Whose::Dropped;
}

std::vector<CtrlCOwner::Open>::iterator CtrlCOwner::find(Entry entry) {
  return std::ranges::find(entries_, entry, &Open::entry);
}

std::vector<CtrlCOwner::Open>::const_iterator CtrlCOwner::find(Entry entry) const {
  return std::ranges::find(entries_, entry, &Open::entry);
}

}  // namespace zorvi::screen
