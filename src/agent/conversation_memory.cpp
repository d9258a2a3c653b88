/*
 * Keeps a running token total beside the entry list, so checking the limit needs no rescan. An add
 * raises the total first, then one of two eviction passes lowers it by the size of each entry
 * dropped; clearing resets both. Reads leave this state alone: they copy entries out under a cap,
 * then order them by key.
 */
#include "agent/conversation_memory.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

#include "base/saturating.h"

namespace zorvi::agent {

std::string MemoryError::message() const {
  if (const auto* e = std::get_if<Storage>(&value))
    return fmt::format("storage error: {}", e->message);
  return fmt::format("serialization error: {}", std::get<Serialization>(value).message);
}

std::string MemoryError::debug_string() const {
  if (const auto* e = std::get_if<Storage>(&value)) return fmt::format("Storage({:?})", e->message);
  return fmt::format("Serialization({:?})", std::get<Serialization>(value).message);
}

// A known count of 0 is used as it stands, because the test is for presence, not for value.
std::uint64_t MemoryEntry::size() const { return token_count ? *token_count : text.size() / 4 + 1; }

void InMemoryConversation::add(MemoryEntry entry) {
  total_ = base::saturating_add(total_, entry.size());
  const std::size_t before = entries_.size();
  entries_.push_back(std::move(entry));
  // A first entry stays even when it alone is over the limit.
  if (total_ <= token_limit_ || before == 0) return;
  if (protect_pinned_) {
    evict_protecting_pinned(before);
  } else {
    evict_oldest();
  }
}

void InMemoryConversation::evict_protecting_pinned(std::size_t max_evictions) {
  auto first = std::find_if(entries_.begin(), entries_.end(),
                            [](const MemoryEntry& e) { return e.evictable; });
  if (first == entries_.end()) return;
  // The first evictable entry always goes; later ones while the total is still too high.
  std::vector<MemoryEntry> kept(std::make_move_iterator(entries_.begin()),
                                std::make_move_iterator(first));
  total_ = base::saturating_sub(total_, first->size());
  std::size_t evicted = 1;
  // With limit 10 and sizes 3, 4 (pinned), 3, 9, the total goes 19, 16, 13, 4, and only the pinned
  // entry is kept.
  for (auto it = std::next(first); it != entries_.end(); ++it) {
    if (it->evictable && total_ > token_limit_ && evicted < max_evictions) {
      total_ = base::saturating_sub(total_, it->size());
      ++evicted;
    } else {
      kept.push_back(std::move(*it));
    }
  }
  entries_ = std::move(kept);
}

void InMemoryConversation::evict_oldest() {
  std::size_t evicted = 0;
  // Requiring two remaining entries leaves the newest in place whatever its size.
  while (total_ > token_limit_ && entries_.size() - evicted >= 2) {
    total_ = base::saturating_sub(total_, entries_[evicted].size());
    ++evicted;
  }
  entries_.erase(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(evicted));
}

std::vector<MemoryEntry> InMemoryConversation::recent(std::uint64_t budget) const {
  const std::uint64_t cap = std::min(budget, token_limit_);
  std::vector<MemoryEntry> out;
  if (protect_pinned_) {
    std::uint64_t sum = 0;
    for (const MemoryEntry& e : entries_) {
      if (e.evictable) continue;
      const std::uint64_t next = base::saturating_add(sum, e.size());
      // A pinned entry that does not fit is skipped rather than ending the loop, so a later,
      // smaller one can still get in.
      if (next <= cap) {
        out.push_back(e);
        sum = next;
      }
    }
    const std::size_t pinned = out.size();
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
      if (!it->evictable) continue;
      sum = base::saturating_add(sum, it->size());
      // The first evictable entry passes whatever the sum is. After that, the first one that does
      // not fit ends the walk, so no older entry is taken across a gap.
      if (sum > cap && out.size() > pinned) break;
      out.push_back(*it);
    }
    std::reverse(out.begin() + static_cast<std::ptrdiff_t>(pinned), out.end());
  } else if (!entries_.empty()) {
    std::uint64_t sum = entries_.back().size();
    out.push_back(entries_.back());
    for (auto it = std::next(entries_.rbegin()); it != entries_.rend(); ++it) {
      sum = base::saturating_add(sum, it->size());
      if (sum > cap) break;
      out.push_back(*it);
    }
    std::reverse(out.begin(), out.end());
  }
  // Equal keys keep the order built above, which is why the newest-first picks were reversed:
  // without that, ties would come out newest first.
  std::stable_sort(out.begin(), out.end(), [](const MemoryEntry& a, const MemoryEntry& b) {
    return a.order_key < b.order_key;
  });
  return out;
}

void InMemoryConversation::clear() {
  entries_.clear();
  total_ = 0;
}

}  // namespace zorvi::agent
