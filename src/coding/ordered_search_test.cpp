#include "coding/ordered_search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <random>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/sync/task.h"
#include "coding/test_project.h"
#include "fmt/format.h"

namespace zorvi::coding {
namespace {

using testing::TestProject;

// Finds one hit in each file, and runs out of memory on the file whose name ends with `failing`.
class FailingSearcher final : public FileSearcher {
 public:
  explicit FailingSearcher(std::string failing) : failing_(std::move(failing)) {}

  std::vector<Hit> search(const std::string& path, const std::function<bool()>&) override {
    if (path.ends_with(failing_)) throw std::bad_alloc();
    return {Hit{1, path}};
  }

 private:
  std::string failing_;
};

// A file whose search fails for a reason that is not the file's own (no memory) fails the search
// where the caller reaches it: the files before it are handed on, then the failure, whichever
// thread met it; the walk never seems to end without it. A caller that stops before it never sees
// it.
TEST(OrderedSearch, AFailureThatIsNotTheFilesFailsTheSearchWhereItIsReached) {
  TestProject p;
  for (int f = 0; f < 200; ++f) p.write(fmt::format("d{}/f{:03}.txt", f % 4, f), "text");
  std::vector<std::string> walk_order;
  const auto walked = walk_project(p.project(), 12, [&](const WalkEntry& entry) {
    if (entry.type == WalkEntry::Type::File) walk_order.push_back(entry.path);
    return true;
  });
  ASSERT_TRUE(walked);
  ASSERT_EQ(walk_order.size(), 200U);

  struct Case {
    std::string failing;
    std::size_t taken;  // the files the caller takes at most
    std::string want;
  };
  const Case cases[] = {
      {"f000.txt", 200, "failed"},
      {"f123.txt", 200, "failed"},
      {"f199.txt", 200, "failed"},
      {"f199.txt", 20, "took 20"},
  };
  for (const Case& c : cases) {
    const auto failing =
        std::find_if(walk_order.begin(), walk_order.end(),
                     [&](const std::string& path) { return path.ends_with(c.failing); });
    const std::vector<std::string> before(walk_order.begin(), failing);
    for (unsigned threads : {1U, 2U, 8U}) {
      ProjectWalker walker(p.project().native(), 12);
      OrderedSearch search(
          walker, [&] { return std::make_unique<FailingSearcher>(c.failing); },
          {.threads = threads, .max_hits = c.taken}, std::stop_token());
      std::vector<std::string> handed_on;
      std::string outcome;
      try {
        OrderedSearch::FileResult file;
        while (handed_on.size() < c.taken && search.next(file)) {
          ASSERT_EQ(file.hits.size(), 1U);
          handed_on.push_back(file.path);
        }
        outcome = fmt::format("took {}", handed_on.size());
      } catch (const std::bad_alloc&) {
        outcome = "failed";
        EXPECT_EQ(handed_on, before) << c.failing << ", " << threads << " threads";
      }
      EXPECT_EQ(outcome, c.want) << c.failing << ", " << threads << " threads";
    }
  }
}

// Searches the files named in `answer` (each gives that many hits) and holds the search of every
// other file until the search stops it, or for half a minute at most, then fails it for a reason
// that is not the file's own. The answer's last file is searched only once `others` threads are
// held in files past the answer, or after half a minute. Counts the files searched on a thread
// other than `caller`.
struct PastTheAnswer {
  static inline std::mutex mutex;
  static inline std::condition_variable changed;
  static inline unsigned held = 0;
  static inline unsigned stopped = 0;  // of the held searches, those that saw the stop
  static inline unsigned not_by_caller = 0;

  static constexpr auto kHold = std::chrono::seconds(30);

  class Searcher final : public FileSearcher {
   public:
    Searcher(const std::map<std::string, std::size_t>& answer, unsigned others,
             std::thread::id caller)
        : answer_(answer), others_(others), caller_(caller) {}

    std::vector<Hit> search(const std::string& path,
                            const std::function<bool()>& stopped_search) override {
      const std::string name = std::filesystem::path(path).filename();
      std::unique_lock lock(mutex);
      if (std::this_thread::get_id() != caller_) ++not_by_caller;
      if (const auto found = answer_.find(name); found != answer_.end()) {
        if (std::next(found) == answer_.end()) {
          changed.wait_for(lock, kHold, [&] { return held == others_; });
        }
        return std::vector<Hit>(found->second, Hit{1, name});
      }
      ++held;
      changed.notify_all();
      const auto until = std::chrono::steady_clock::now() + kHold;
      while (!stopped_search() && std::chrono::steady_clock::now() < until) {
        changed.wait_for(lock, std::chrono::milliseconds(1));
      }
      if (stopped_search()) ++stopped;
      changed.notify_all();
      throw std::runtime_error("not the file's own failure");
    }

   private:
    const std::map<std::string, std::size_t> answer_;
    const unsigned others_;
    const std::thread::id caller_;
  };
};

// Once the files done from the front hold every hit the caller takes, the files after them can no
// longer change its answer: the searches of them under way are stopped without the caller waiting
// for them, a failure met there fails nothing, and nothing after the answer is handed on. A first
// file that holds the answer is searched by the caller alone: no other thread searches anything.
TEST(OrderedSearch, FilesPastTheAnswerAreStoppedAndNeverWaitedFor) {
  TestProject p;
  for (int f = 0; f < 40; ++f) p.write(fmt::format("f{:02}.txt", f), "text");
  constexpr unsigned kThreads = 4;
  struct Case {
    std::map<std::string, std::size_t> answer;
    unsigned held;  // searches of files past the answer under way when it is whole
  };
  const Case cases[] = {
      {{{"f00.txt", 3}}, 0},
      {{{"f00.txt", 0}, {"f01.txt", 3}}, kThreads - 1},
      {{{"f00.txt", 1}, {"f01.txt", 0}, {"f02.txt", 5}}, kThreads - 1},
  };
  for (const Case& c : cases) {
    {
      std::lock_guard lock(PastTheAnswer::mutex);
      PastTheAnswer::held = 0;
      PastTheAnswer::stopped = 0;
      PastTheAnswer::not_by_caller = 0;
    }
    const std::string last = c.answer.rbegin()->first;
    ProjectWalker walker(p.project().native(), 12);
    OrderedSearch search(
        walker,
        [&] {
          return std::make_unique<PastTheAnswer::Searcher>(c.answer, c.held,
                                                           std::this_thread::get_id());
        },
        {.threads = kThreads, .max_hits = 3}, std::stop_token());
    std::vector<std::string> handed_on;
    std::vector<std::string> answer_files;
    for (const auto& [name, hits] : c.answer) answer_files.push_back(name);
    std::size_t hits = 0;
    OrderedSearch::FileResult file;
    while (hits < 3 && search.next(file)) {
      handed_on.push_back(std::filesystem::path(file.path).filename());
      hits += file.hits.size();
    }
    EXPECT_EQ(handed_on, answer_files);
    std::unique_lock lock(PastTheAnswer::mutex);
    const bool all_stopped = PastTheAnswer::changed.wait_for(
        lock, PastTheAnswer::kHold, [] { return PastTheAnswer::stopped == PastTheAnswer::held; });
    EXPECT_TRUE(all_stopped) << PastTheAnswer::stopped << " of " << PastTheAnswer::held
                             << " searches past the answer stopped while the search went on, "
                             << last << " last";
    EXPECT_EQ(PastTheAnswer::held, c.held) << last << " last";
    if (c.held == 0) {
      EXPECT_EQ(PastTheAnswer::not_by_caller, 0U) << last << " last";
    }
    lock.unlock();
    if (all_stopped) {
      EXPECT_FALSE(search.next(file)) << "a file past the answer was handed on";
    }
  }
}

// Finds one hit in each file, and runs out of memory after `budget` files (never when negative).
class ScarceSearcher final : public FileSearcher {
 public:
  explicit ScarceSearcher(int budget) : budget_(budget) {}

  std::vector<Hit> search(const std::string& path, const std::function<bool()>&) override {
    if (budget_ == 0) throw std::bad_alloc();
    --budget_;
    return {Hit{1, path}};
  }

 private:
  int budget_;
};

// A thread that cannot have its memory stops taking files, and the others search the files it
// claimed and did not search: the search answers in full, in walk order, as long as one thread can
// go on, the caller or another. A caller that ran out while others searched searches again, with
// the memory they freed, once they have all stopped. The search fails only when the caller, left
// alone, runs out.
TEST(OrderedSearch, ThreadsThatRunOutOfMemoryLeaveTheirFilesToTheOthers) {
  TestProject p;
  for (int f = 0; f < 300; ++f) p.write(fmt::format("d{}/f{:03}.txt", f % 5, f), "text");
  std::vector<std::string> walk_order;
  const auto walked = walk_project(p.project(), 12, [&](const WalkEntry& entry) {
    if (entry.type == WalkEntry::Type::File) walk_order.push_back(entry.path);
    return true;
  });
  ASSERT_TRUE(walked);
  ASSERT_EQ(walk_order.size(), 300U);

  struct Case {
    std::string name;
    int caller_budget;  // files, or -1 for all
    int helper_budget;
    int later_budget;  // of a searcher made after the helpers'
    bool whole;
  };
  const Case cases[] = {
      {"helpers with no memory at all", -1, 0, -1, true},
      {"helpers that run out after a few files", -1, 3, -1, true},
      {"a caller with no memory", 0, -1, -1, true},
      {"a caller that runs out first, then every helper", 0, 3, -1, true},
      {"everyone runs out after a few files", 5, 5, 5, false},
  };
  for (const Case& c : cases) {
    for (unsigned threads : {2U, 8U}) {
      ProjectWalker walker(p.project().native(), 12);
      unsigned made = 0;  // the caller's searcher is made first, then the helpers'
      OrderedSearch search(
          walker,
          [&] {
            const int budget = made == 0        ? c.caller_budget
                               : made < threads ? c.helper_budget
                                                : c.later_budget;
            ++made;
            return std::make_unique<ScarceSearcher>(budget);
          },
          {.threads = threads}, std::stop_token());
      std::vector<std::string> handed_on;
      bool failed = false;
      try {
        OrderedSearch::FileResult file;
        while (search.next(file)) {
          ASSERT_EQ(file.hits.size(), 1U);
          handed_on.push_back(file.path);
        }
      } catch (const std::bad_alloc&) {
        failed = true;
      }
      const std::string label = fmt::format("{}, {} threads", c.name, threads);
      EXPECT_EQ(failed, !c.whole) << label;
      if (c.whole) {
        EXPECT_EQ(handed_on, walk_order) << label;
      } else {
        ASSERT_LT(handed_on.size(), walk_order.size()) << label;
        EXPECT_TRUE(std::equal(handed_on.begin(), handed_on.end(), walk_order.begin())) << label;
      }
    }
  }
}

// Finds one hit in each file.
class EveryFileSearcher final : public FileSearcher {
 public:
  std::vector<Hit> search(const std::string& path, const std::function<bool()>&) override {
    return {Hit{1, path}};
  }
};

// A tree of many folders of one file each, of every width and depth: the threads read its
// folders at once, yet its files are handed on in the walk's order, with any number of threads
// and however little they may run ahead.
TEST(OrderedSearch, FoldersReadAtOnceHandOnTheirFilesInWalkOrder) {
  TestProject p;
  std::mt19937 random(13);
  std::vector<std::string> folders = {""};
  for (int f = 0; f < 400; ++f) {
    const std::string& parent = folders[random() % folders.size()];
    folders.push_back(fmt::format("{}d{:02}/", parent, random() % 100));
    p.write(folders.back() + fmt::format("f{}.txt", f), "text");
  }
  std::vector<std::string> walk_order;
  const auto walked = walk_project(p.project(), 12, [&](const WalkEntry& entry) {
    if (entry.type == WalkEntry::Type::File) walk_order.push_back(entry.path);
    return true;
  });
  ASSERT_TRUE(walked);
  ASSERT_GT(walk_order.size(), 200U);
  for (unsigned threads : {1U, 2U, 8U}) {
    for (std::size_t ahead : {1, 8192}) {
      ProjectWalker walker(p.project().native(), 12);
      OrderedSearch search(
          walker, [] { return std::make_unique<EveryFileSearcher>(); },
          {.threads = threads, .ahead_files = ahead}, std::stop_token());
      std::vector<std::string> handed_on;
      OrderedSearch::FileResult file;
      while (search.next(file)) handed_on.push_back(file.path);
      EXPECT_EQ(handed_on, walk_order) << threads << " threads, " << ahead << " ahead";
    }
  }
}

// A folder listing (ReadFolderEntries) that holds the listing of the folder named "held" until
// the folder named "other" has been listed, for a minute at most.
struct HeldListing {
  static inline std::mutex mutex;
  static inline std::condition_variable other_listed;
  static inline bool listed = false;
  static inline bool held_in_vain = false;  // the minute passed with "other" not listed

  static ssize_t read(int fd, void* buffer, std::size_t size) {
    std::error_code unused;
    const auto folder =
        std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), unused).filename();
    std::unique_lock lock(mutex);
    if (folder == "other") {
      listed = true;
      other_listed.notify_all();
    } else if (folder == "held" &&
               !other_listed.wait_for(lock, std::chrono::minutes(1), [] { return listed; })) {
      held_in_vain = true;
    }
    return ::getdents64(fd, buffer, size);
  }
};

// Threads read folders at once: while one thread is held up reading a folder, another reads the
// next one, and the files are handed on in walk order all the same.
TEST(OrderedSearch, ThreadsReadFoldersAtOnce) {
  TestProject p;
  std::vector<std::string> walk_order;
  for (const std::string folder : {"held", "other"}) {
    for (int f = 0; f < 3; ++f) {
      walk_order.push_back(p.write(fmt::format("{}/f{}.txt", folder, f), "text").native());
    }
  }
  ProjectWalker walker(p.project().native(), 12, HeldListing::read);
  OrderedSearch search(
      walker, [] { return std::make_unique<EveryFileSearcher>(); }, {.threads = 2},
      std::stop_token());
  std::vector<std::string> handed_on;
  OrderedSearch::FileResult file;
  while (search.next(file)) handed_on.push_back(file.path);
  EXPECT_EQ(handed_on, walk_order);
  std::lock_guard lock(HeldListing::mutex);
  EXPECT_TRUE(HeldListing::listed);
  EXPECT_FALSE(HeldListing::held_in_vain) << "no other thread read a folder meanwhile";
}

// A folder listing (ReadFolderEntries) that runs out of memory the first time it lists the folder
// named "a", once the folder named "b" has been listed (or a minute has passed).
struct FirstListingOfAFails {
  static inline std::mutex mutex;
  static inline std::condition_variable b_listed;
  static inline bool listed = false;
  static inline bool failed = false;

  static ssize_t read(int fd, void* buffer, std::size_t size) {
    std::error_code unused;
    const auto folder =
        std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), unused).filename();
    std::unique_lock lock(mutex);
    if (folder == "b") {
      listed = true;
      b_listed.notify_all();
    } else if (folder == "a" && !failed) {
      failed = true;
      b_listed.wait_for(lock, std::chrono::minutes(1), [] { return listed; });
      throw std::bad_alloc();
    }
    lock.unlock();
    return ::getdents64(fd, buffer, size);
  }
};

// The thread that reads the walk's first folder runs out of memory and puts it back, while another
// has read the next folder, with more files than the threads keep ready: the first folder is read
// all the same, by the thread left, and every file is handed on in walk order.
TEST(OrderedSearch, AFirstFolderPutBackIsReadThoughFilesAreReadAheadOfIt) {
  TestProject p;
  std::vector<std::string> walk_order;
  for (int f = 0; f < 3; ++f)
    walk_order.push_back(p.write(fmt::format("a/f{}.txt", f), "").native());
  for (int f = 0; f < 100; ++f) {
    walk_order.push_back(p.write(fmt::format("b/f{:02}.txt", f), "").native());
  }
  std::stop_source stop;
  std::vector<std::string> handed_on;
  std::promise<std::string> outcome;
  std::jthread search_thread([&] {
    try {
      ProjectWalker walker(p.project().native(), 12, FirstListingOfAFails::read);
      OrderedSearch search(
          walker, [] { return std::make_unique<EveryFileSearcher>(); }, {.threads = 2},
          stop.get_token());
      OrderedSearch::FileResult file;
      while (search.next(file)) handed_on.push_back(file.path);
      outcome.set_value("ended");
    } catch (const std::bad_alloc&) {
      outcome.set_value("failed: out of memory");
    } catch (...) {
      outcome.set_value("stopped");
    }
  });
  std::future<std::string> ended = outcome.get_future();
  if (ended.wait_for(std::chrono::minutes(1)) != std::future_status::ready) stop.request_stop();
  EXPECT_EQ(ended.get(), "ended");
  search_thread.join();
  EXPECT_TRUE(FirstListingOfAFails::failed);
  EXPECT_EQ(handed_on, walk_order);
}

// Searches every file of `p`'s project, its folders listed through `read_entries`, with
// `threads` threads: `handed_on` gets the files handed on; the answer is "ended", or the path and
// the reason of the failure that ended the walk.
std::string search_every_file(const TestProject& p, ReadFolderEntries read_entries,
                              unsigned threads, std::vector<std::string>& handed_on) {
  ProjectWalker walker(p.project().native(), 12, read_entries);
  OrderedSearch search(
      walker, [] { return std::make_unique<EveryFileSearcher>(); }, {.threads = threads},
      std::stop_token());
  try {
    OrderedSearch::FileResult file;
    while (search.next(file)) handed_on.push_back(file.path);
  } catch (const ReadFailure& e) {
    return fmt::format("{}: {}", e.path, e.code.message());
  }
  return "ended";
}

// A walk that cannot go on (a folder's listing broke off) fails the search after the files found
// before that folder, whichever thread read it: never does the search seem to end without it.
TEST(OrderedSearch, AWalkThatCannotGoOnFailsTheSearchAfterTheFilesBeforeIt) {
  TestProject p;
  std::vector<std::string> before;
  for (const std::string folder : {"a", "b"}) {
    for (int f = 0; f < 60; ++f) {
      before.push_back(p.write(fmt::format("{}/f{:02}.txt", folder, f), "text").native());
    }
  }
  for (int f = 0; f < 40; ++f) p.write(fmt::format("broken/f{:02}.txt", f), "text");
  p.write("broken/deeper/f.txt", "text");
  for (unsigned threads : {1U, 2U, 8U}) {
    std::vector<std::string> handed_on;
    const std::string outcome =
        search_every_file(p, testing::break_listing<EIO, true>, threads, handed_on);
    EXPECT_EQ(outcome, (p.project() / "broken").native() + ": Input/output error") << threads;
    EXPECT_EQ(handed_on, before) << threads << " threads";
  }
}

// A folder gone while a thread lists it (removed, or another renamed onto its path) is passed
// over whole, as one gone before it was opened, and the search goes on: the others' files are
// handed on in walk order, and the search ends without a failure.
TEST(OrderedSearch, AFolderGoneWhileItIsListedIsPassedOver) {
  for (unsigned threads : {1U, 2U, 8U}) {
    TestProject p;
    std::vector<std::string> walk_order;
    for (const std::string folder : {"a", "b"}) {
      for (int f = 0; f < 60; ++f) {
        walk_order.push_back(p.write(fmt::format("{}/f{:02}.txt", folder, f), "text").native());
      }
    }
    for (int f = 0; f < 60; ++f) p.write(fmt::format("gone/f{:02}.txt", f), "text");
    p.write("gone/deeper/f.txt", "text");
    std::vector<std::string> handed_on;
    const std::string outcome =
        search_every_file(p, testing::remove_while_listed<256>, threads, handed_on);
    EXPECT_EQ(outcome, "ended") << threads << " threads";
    EXPECT_EQ(handed_on, walk_order) << threads << " threads";
  }
}

// A stop while a thread lists a folder ends the search before the rest of the listing is read,
// whatever the folder holds, whichever thread lists it.
TEST(OrderedSearch, AStopWhileAFolderIsListedEndsTheSearchThere) {
  TestProject p;
  for (int f = 0; f < 1000; ++f) p.write(fmt::format("big/f{:04}.txt", f), "text");
  for (unsigned threads : {1U, 2U, 8U}) {
    testing::StoppingListing::start(3);
    ProjectWalker walker(p.project().native(), 12, testing::StoppingListing::read);
    std::string outcome = "ended";
    {
      OrderedSearch search(
          walker, [] { return std::make_unique<EveryFileSearcher>(); }, {.threads = threads},
          testing::StoppingListing::stop.get_token());
      try {
        OrderedSearch::FileResult file;
        while (search.next(file)) {
        }
      } catch (const base::Cancelled&) {
        outcome = "stopped";
      }
    }
    EXPECT_EQ(outcome, "stopped") << threads << " threads";
    std::lock_guard lock(testing::StoppingListing::mutex);
    EXPECT_EQ(testing::StoppingListing::pieces, 3) << threads << " threads";
  }
}

}  // namespace
}  // namespace zorvi::coding
