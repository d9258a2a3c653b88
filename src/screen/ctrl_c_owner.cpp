#include "screen/ctrl_c_owner.h"

#include <algorithm>
#include <ranges>

namespace zorvi::screen {

CtrlCOwner::Entry CtrlCOwner::enter(CtrlCMark at, Held held) {
  std::lock_guard lock(mutex_);
  entries_.push_back(Open{.entry = ++made_, .entered = at.pressed, .held = held});
  return made_;
}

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

bool CtrlCOwner::give(CtrlCMark to) {
  std::lock_guard lock(mutex_);
  if (to.pressed <= counted_.pressed) return false;
  const Last last = give_to(entries_, counted_.pressed, to.pressed, &given_);
  counted_ = to;
  return last.to_work;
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
    const auto given = std::ranges::find(given_, n, &std::pair<std::uint64_t, Whose>::first);
    return given == given_.end() ? Whose::Work : given->second;
  }
  std::vector<Open> entries = entries_;
  const Last last = give_to(entries, counted_.pressed, n);
  if (!last.entry) return Whose::Work;
  return whose_entry(entries[*last.entry]);
}

CtrlCOwner::Whose CtrlCOwner::whose_next() const {
  std::lock_guard lock(mutex_);
  const auto open = std::ranges::find_if(entries_ | std::views::reverse,
                                         [](const Open& o) { return !o.stopped; });
  if (open == entries_.rend()) return Whose::Work;
  return whose_entry(*open);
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
  const auto open = std::ranges::count_if(
      entries, [&](const Open& o) { return !o.stopped && o.entered <= at.pressed; });
  return CtrlCMark{.pressed = at.pressed + static_cast<std::uint64_t>(open)};
}

CtrlCOwner::Last CtrlCOwner::give_to(std::vector<Open>& entries, std::uint64_t from,
                                     std::uint64_t to,
                                     std::deque<std::pair<std::uint64_t, Whose>>* record) {
  constexpr std::size_t kRecorded = 64;
  Last last;
  for (std::uint64_t n = from + 1; n <= to;) {
    const auto open = std::ranges::find_if(
        entries | std::views::reverse, [&](const Open& o) { return o.entered < n && !o.stopped; });
    if (open != entries.rend()) {
      open->stopped = true;
      last.entry = static_cast<std::size_t>(entries.rend() - open - 1);
      if (record) {
        if (record->size() == kRecorded) record->pop_front();
        record->emplace_back(n, whose_entry(*open));
      }
      ++n;
      continue;
    }
    last.to_work = true;
    last.entry.reset();
    // Until past the Enter of the first entry still open, every Ctrl-C is the running work's.
    std::optional<std::uint64_t> first;
    for (const Open& o : entries) {
      if (!o.stopped && (!first || o.entered < *first)) first = o.entered;
    }
    if (!first) break;
    n = std::max(n + 1, *first + 1);
  }
  return last;
}

CtrlCOwner::Whose CtrlCOwner::whose_entry(const Open& open) {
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
