/*
 * Checks the token arithmetic, both eviction modes and the selection made by `recent`. Entries are
 * built with an explicit token count, so the expected totals can be added up by hand, and results
 * are compared as lists of sizes or order keys. Each test makes its own memory, and the order of
 * the adds matters, since an eviction may happen inside any add after the first.
 */
#include "agent/conversation_memory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace zorvi::agent {
namespace {

MemoryEntry entry(std::uint64_t size, bool evictable = true, std::int64_t order = 0,
                  std::string text = "") {
  // The size becomes the token count, so the text has no effect on the arithmetic.
  return MemoryEntry{size, std::move(text), order, evictable};
}

std::vector<std::uint64_t> sizes(const std::vector<MemoryEntry>& entries) {
  std::vector<std::uint64_t> out;
  for (const auto& e : entries) out.push_back(e.size());
  return out;
}

TEST(ConversationMemory, EntrySize) {
  // Seven bytes give 7 / 4 + 1 = 2; the division rounds down, and the added 1 keeps empty text
  // from counting as zero.
  EXPECT_EQ((MemoryEntry{std::nullopt, "1234567", 0, true}).size(), 2u);
  EXPECT_EQ((MemoryEntry{std::nullopt, "", 0, true}).size(), 1u);
  EXPECT_EQ((MemoryEntry{std::nullopt, "12345678", 0, true}).size(), 3u);
  EXPECT_EQ((MemoryEntry{7, "ignored text", 0, true}).size(), 7u);
}

TEST(ConversationMemory, EvictionProtectingPinned) {
  {
    InMemoryConversation memory(4096, true);
    // The third add brings the total to 6000, above 4096, so the entry with key 0 goes and 4000
    // remains.
    for (int i = 0; i < 3; ++i) memory.add(entry(2000, true, i));
    EXPECT_EQ(memory.token_count(), 4000u);
    EXPECT_EQ(memory.len(), 2u);
    EXPECT_EQ(memory.all().front().order_key, 1);
  }
  {
    // The entry just added is the first evictable one.
    InMemoryConversation memory(10, true);
    memory.add(entry(8, false));
    // The total reaches 13, and the pinned 8 cannot go, so the new 5 is dropped by its own add.
    memory.add(entry(5, true));
    EXPECT_EQ(memory.token_count(), 8u);
    EXPECT_EQ(sizes(memory.all()), (std::vector<std::uint64_t>{8}));
  }
  {
    InMemoryConversation memory(10, true);
    memory.add(entry(8, false));
    // With nothing evictable the pass returns early, and the total stays at 16, above the limit of
    // 10.
    memory.add(entry(8, false));
    EXPECT_EQ(memory.token_count(), 16u);
    EXPECT_EQ(memory.len(), 2u);
  }
  {
    // Pinned entries stay in place; evictable ones go oldest first, no more than were there.
    InMemoryConversation memory(10, true);
    memory.add(entry(3, true, 1));
    memory.add(entry(4, false, 2));
    memory.add(entry(3, true, 3));
    // Three entries were there before this add, so up to three may go: the total falls from 19 to
    // 16, 13 and then 4, taking the new entry too.
    memory.add(entry(9, true, 4));
    EXPECT_EQ(memory.token_count(), 4u);
    std::vector<std::int64_t> keys;
    for (const auto& e : memory.all()) keys.push_back(e.order_key);
    EXPECT_EQ(keys, (std::vector<std::int64_t>{2}));
  }
}

TEST(ConversationMemory, EvictionWithoutProtection) {
  InMemoryConversation memory(10, false);
  // Pinning has no effect in this mode: this entry stays because it is alone, and the next add
  // evicts it.
  memory.add(entry(50, false));
  EXPECT_EQ(memory.token_count(), 50u);
  EXPECT_EQ(memory.len(), 1u);
  memory.add(entry(1, true));
  EXPECT_EQ(memory.token_count(), 1u);
  EXPECT_EQ(sizes(memory.all()), (std::vector<std::uint64_t>{1}));
  memory.add(entry(20, true));  // the last entry always stays
  EXPECT_EQ(sizes(memory.all()), (std::vector<std::uint64_t>{20}));
}

TEST(ConversationMemory, TotalsSaturate) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  InMemoryConversation memory(max, true);
  // The limit is the largest value, so a saturated total is not above it and nothing is evicted.
  // Wrapping would have left a total of 3.
  memory.add(entry(max - 1));
  memory.add(entry(5));
  EXPECT_EQ(memory.token_count(), max);
  EXPECT_EQ(memory.len(), 2u);
}

TEST(ConversationMemory, RecentProtectingPinned) {
  InMemoryConversation memory(100, true);
  memory.add(entry(1, false, 1));
  memory.add(entry(4, true, 2));
  memory.add(entry(6, true, 3));
  // Budget 0: no pinned entry fits, the newest evictable one is always taken.
  EXPECT_EQ(sizes(memory.recent(0)), (std::vector<std::uint64_t>{6}));
  // Budget 7: the pinned entry (1), then 6; 4 would pass the budget.
  EXPECT_EQ(sizes(memory.recent(7)), (std::vector<std::uint64_t>{1, 6}));
  // 1 + 6 + 4 is exactly 11, and a sum equal to the cap still fits.
  EXPECT_EQ(sizes(memory.recent(11)), (std::vector<std::uint64_t>{1, 4, 6}));
  // The memory's own limit caps the budget.
  InMemoryConversation capped(5, true);
  // The sizes add up to the limit of 5, so both entries come back under a budget of 1000.
  capped.add(entry(3, true, 1));
  capped.add(entry(2, true, 2));
  EXPECT_EQ(sizes(capped.recent(1000)), (std::vector<std::uint64_t>{3, 2}));
  for (const auto& e : memory.recent(11)) EXPECT_EQ(e.evictable, e.order_key != 1);
}

TEST(ConversationMemory, RecentWithoutProtection) {
  InMemoryConversation memory(100, false);
  EXPECT_TRUE(memory.recent(10).empty());
  memory.add(entry(5, true, 1));
  memory.add(entry(2, false, 2));
  memory.add(entry(30, true, 3));
  // The newest entry is returned although its 30 tokens exceed the budget of 1.
  EXPECT_EQ(sizes(memory.recent(1)), (std::vector<std::uint64_t>{30}));
  // 30 + 2 fills the budget of 32, and the 5 before them would make 37, which the next call
  // allows.
  EXPECT_EQ(sizes(memory.recent(32)), (std::vector<std::uint64_t>{2, 30}));
  EXPECT_EQ(sizes(memory.recent(37)), (std::vector<std::uint64_t>{5, 2, 30}));
}

TEST(ConversationMemory, RecentSortsByOrderKeyStably) {
  InMemoryConversation memory(100, true);
  // "c" and "d" share key 3, so only a stable sort over an oldest-first list puts "c" ahead. The
  // pinned entry is picked first but has key 5, so it comes last.
  memory.add(entry(1, true, 3, "c"));
  memory.add(entry(1, false, 5, "pinned"));
  memory.add(entry(1, true, 1, "a"));
  memory.add(entry(1, true, 3, "d"));
  std::vector<std::string> texts;
  for (const auto& e : memory.recent(100)) texts.push_back(e.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"a", "c", "d", "pinned"}));
}

TEST(ConversationMemory, ClearAfterEviction) {
  InMemoryConversation memory(3, false);
  memory.add(entry(2));
  // This add makes the total 4 and evicts the older entry, so the clear starts from a total
  // already lowered by an eviction.
  memory.add(entry(2));
  memory.clear();
  EXPECT_EQ(memory.len(), 0u);
  EXPECT_TRUE(memory.is_empty());
  EXPECT_EQ(memory.token_count(), 0u);
}

}  // namespace
}  // namespace zorvi::agent
