/*
 * Checks UUID layout, ordering, uniqueness, parsing and error texts, and that the random source
 * delivers. The layout tests look at raw bytes and at the text form separately, using a format
 * check and a timestamp reader written here instead of the code under test. The version-7 tests
 * rely on the clock shared by the whole process, once from a single thread and once from four.
 */
#include "base/uuid.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "base/random.h"

namespace zorvi::base {
namespace {

// Accepts lower-case digits only, which is stricter than the parser.
bool is_canonical(const std::string& s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // Fails both for a missing hyphen and for one in the wrong position.
    if (dash != (s[i] == '-')) return false;
    if (!dash && !((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'f'))) return false;
  }
  return true;
}

// Reads the first six bytes, highest first, the reverse of how new_v7 writes them.
std::uint64_t timestamp_ms(const Uuid& id) {
  std::uint64_t ms = 0;
  for (int i = 0; i < 6; ++i) ms = ms << 8 | id.bytes()[i];
  return ms;
}

std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

TEST(Uuid, Version4Layout) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const Uuid id = Uuid::new_v4();
    EXPECT_EQ(id.version(), 4);
    EXPECT_EQ(id.bytes()[8] & 0xC0, 0x80);  // RFC variant
    const std::string text = id.to_string();
    EXPECT_TRUE(is_canonical(text)) << text;
    // Index 14 starts the third group (8 + 1 + 4 + 1), where the version digit stands.
    EXPECT_EQ(text[14], '4');
    seen.insert(text);
  }
  // The set drops duplicates, so a repeated id would make it smaller than 200.
  EXPECT_EQ(seen.size(), 200u);
  EXPECT_TRUE(is_canonical(new_uuid_string()));
}

TEST(Uuid, Version7CarriesTimeAndIsStrictlyIncreasing) {
  const std::uint64_t before = now_ms();
  std::vector<Uuid> ids;
  // Far more than fit in one millisecond's counter, so the borrowed-timestamp path runs too.
  for (int i = 0; i < 20000; ++i) ids.push_back(Uuid::new_v7());
  const std::uint64_t after = now_ms();
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(ids[i].version(), 7);
    EXPECT_EQ(ids[i].bytes()[8] & 0xC0, 0x80);
    if (i > 0) {
      // Stops at the first pair out of order, since one fault could otherwise repeat thousands of
      // times.
      ASSERT_LT(ids[i - 1], ids[i]) << i;
    }
  }
  EXPECT_GE(timestamp_ms(ids.front()), before);
  // Borrowing may run ahead of the clock by the ids made per millisecond over 2048.
  EXPECT_LE(timestamp_ms(ids.front()), after);
  // Each borrowed millisecond uses up at least 2048 ids, so 20000 ids can run ahead by about 20000
  // / 2048 = 9, plus one for the partly used one.
  EXPECT_LE(timestamp_ms(ids.back()), after + ids.size() / 2048 + 1);
}

// The threads interleave on one clock, so each sees gaps but still a rising sequence, and no id
// may turn up twice among them. The set also exercises the std::hash specialisation.
TEST(Uuid, Version7IsUniqueAcrossThreads) {
  std::mutex mutex;
  std::unordered_set<Uuid> all;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      std::vector<Uuid> mine;
      // Ids are made without holding the test's mutex, so that the threads really compete inside
      // new_v7; the lock below only guards the shared set.
      for (int i = 0; i < 2000; ++i) mine.push_back(Uuid::new_v7());
      for (std::size_t i = 1; i < mine.size(); ++i) EXPECT_LT(mine[i - 1], mine[i]);
      std::lock_guard lock(mutex);
      all.insert(mine.begin(), mine.end());
    });
  }
  // Joining first makes it valid to read the set without the lock.
  for (auto& t : threads) t.join();
  EXPECT_EQ(all.size(), 8000u);
}

TEST(Uuid, ParsesTheUsualForms) {
  // Dereferenced without a check, so all that follows depends on this form being accepted.
  const Uuid expected = *Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");
  EXPECT_EQ(expected.to_string(), "67e55044-10b1-426f-9247-bb680e5fe0c8");
  EXPECT_EQ(expected.simple(), "67e5504410b1426f9247bb680e5fe0c8");
  // The last form shows that the URN prefix is matched in any case and may be followed by digits
  // without hyphens.
  for (const char* text :
       {"67e5504410b1426f9247bb680e5fe0c8", "67E55044-10B1-426F-9247-BB680E5FE0C8",
        "{67e55044-10b1-426f-9247-bb680e5fe0c8}", "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
        "URN:UUID:67E5504410B1426F9247BB680E5FE0C8"}) {
    const auto parsed = Uuid::parse(text);
    ASSERT_TRUE(parsed.has_value()) << text << ": " << parsed.error();
    EXPECT_EQ(*parsed, expected) << text;
  }
  const Uuid fresh = Uuid::new_v7();
  // A printed id must read back as the same value.
  EXPECT_EQ(Uuid::parse(fresh.to_string()), fresh);
  EXPECT_TRUE(Uuid::parse("00000000-0000-0000-0000-000000000000")->is_nil());
}

// The messages are compared in full, so changing their wording in parse means changing them here.
// Positions are 1-based and count the prefix: "{" after the nine characters of "urn:uuid:" is at
// 10. A non-ASCII character is reported by its first byte, without printing it.
TEST(Uuid, RefusesMalformedText) {
  struct Case {
    std::string text;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"", "invalid length: expected 32 hex digits, found 0"},
      {"67e5504410b1426f9247bb680e5fe0c", "invalid length: expected 32 hex digits, found 31"},
      {"67e55044-10b1-426f-9247-bb680e5fe0c8a",
       "invalid group length in group 5: expected 12, found 13"},
      {"67e5504-410b1-426f-9247-bb680e5fe0c8",
       "invalid group length in group 1: expected 8, found 7"},
      {"67e55044-10b1-426f-9247bb680e5fe0c8", "invalid group count: expected 5, found 4"},
      {"67e55044-10b1-426f-9247-bb680e5fe0cg",
       "invalid character: expected [0-9a-fA-F-], found `g` at 36"},
      {"{67e55044-10b1-426f-9247-bb680e5fe0c8", "invalid format: a braced UUID must end with `}`"},
      {"urn:uuid:{67e55044-10b1-426f-9247-bb680e5fe0c8}",
       "invalid character: expected [0-9a-fA-F-], found `{` at 10"},
      {" 67e55044-10b1-426f-9247-bb680e5fe0c8",
       "invalid character: expected [0-9a-fA-F-], found ` ` at 1"},
      {"67e55044-10b1-426f-9247-bb680e5fe0\xC3\xA4",
       "invalid character: expected [0-9a-fA-F-], found a byte at 35"},
  };
  for (const auto& c : cases) {
    const auto parsed = Uuid::parse(c.text);
    // Must stop the test on failure, because error() may not be read when there is a value.
    ASSERT_FALSE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed.error(), c.message) << c.text;
  }
}

TEST(Random, FillsEveryByte) {
  // 64 random bytes all zero would happen once in 2^512 runs.
  const auto bytes = random_bytes(64);
  ASSERT_TRUE(bytes.has_value());
  ASSERT_EQ(bytes->size(), 64u);
  EXPECT_NE(*bytes, std::vector<std::uint8_t>(64, 0));
  // Asking for zero bytes counts as success, not as an error.
  EXPECT_TRUE(random_bytes(0).has_value());
}

}  // namespace
}  // namespace zorvi::base
