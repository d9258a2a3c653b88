// Conversation memory: an agent's store of conversation entries under a token budget.
//
// `InMemoryConversation` keeps entries oldest first and evicts old ones when the running token
// total passes its limit; with `protect_pinned` on, entries marked not evictable are never
// evicted and are served first by `recent`. An entry's size is its `token_count` when known,
// else its text's byte length / 4 + 1. The total saturates instead of wrapping. No operation
// fails, and there is no lock: a holder that shares one between tasks wraps it in one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace zorvi::agent {

// The error kind of conversation memory stores ("storage error: …", "serialization error: …").
struct MemoryError {
  struct Storage {
    std::string message;
    bool operator==(const Storage&) const = default;
  };
  struct Serialization {
    std::string message;
    bool operator==(const Serialization&) const = default;
  };
  using Value = std::variant<Storage, Serialization>;

  Value value;

  std::string message() const;
  std::string debug_string() const;
  bool operator==(const MemoryError&) const = default;
};

struct MemoryEntry {
  std::optional<std::uint64_t> token_count;
  std::string text;
  std::int64_t order_key = 0;  // chronological; `recent` sorts by it
  bool evictable = true;       // false: pinned

  // `token_count`, or the text's byte length / 4 + 1.
  std::uint64_t size() const;
  bool operator==(const MemoryEntry&) const = default;
};

class ConversationMemory {
 public:
  virtual ~ConversationMemory() = default;
  virtual void add(MemoryEntry entry) = 0;
  // The most recent entries that fit `budget` tokens (see InMemoryConversation), sorted by
  // `order_key`.
  virtual std::vector<MemoryEntry> recent(std::uint64_t budget) const = 0;
  virtual std::vector<MemoryEntry> all() const = 0;
  virtual void clear() = 0;
  virtual std::uint64_t token_count() const = 0;
  virtual std::size_t len() const = 0;
  virtual bool is_empty() const = 0;
};

class InMemoryConversation final : public ConversationMemory {
 public:
  InMemoryConversation(std::uint64_t token_limit, bool protect_pinned)
      : token_limit_(token_limit), protect_pinned_(protect_pinned) {}

  // Appends `entry`, then, while the total is above the limit, evicts old entries: with
  // `protect_pinned`, evictable ones only (at most as many as were there before, so the memory
  // may stay above the limit); otherwise any, keeping at least one.
  void add(MemoryEntry entry) override;
  // At most min(budget, limit) tokens: with `protect_pinned`, pinned entries that fit (oldest
  // first), then evictable ones newest first (the newest always); otherwise the newest entry and
  // older ones while they fit.
  std::vector<MemoryEntry> recent(std::uint64_t budget) const override;
  std::vector<MemoryEntry> all() const override { return entries_; }
  void clear() override;
  std::uint64_t token_count() const override { return total_; }
  std::size_t len() const override { return entries_.size(); }
  bool is_empty() const override { return entries_.empty(); }

 private:
  void evict_protecting_pinned(std::size_t max_evictions);
  void evict_oldest();

  std::vector<MemoryEntry> entries_;
  std::uint64_t token_limit_;
  std::uint64_t total_ = 0;
  bool protect_pinned_;
};

}  // namespace zorvi::agent
