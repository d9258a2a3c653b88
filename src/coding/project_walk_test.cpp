#include "coding/project_walk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <string>
#include <vector>

#include "coding/test_project.h"
#include "fmt/format.h"

namespace zorvi::coding {
namespace {

using testing::break_listing;
using testing::remove_while_listed;
using testing::StoppingListing;
using testing::TestProject;

// The walk of `p`'s project through `read_entries`: each entry visited, folders ending with "/",
// then the error that ended the walk, if any.
std::string walked(const TestProject& p, ReadFolderEntries read_entries) {
  ProjectWalker walker(p.project().native(), 12, read_entries);
  std::vector<std::string> seen;
  std::vector<WalkEntry> entries;
  for (;;) {
    auto more = walker.next_folder(entries);
    if (!more) {
      EXPECT_TRUE(entries.empty());
      seen.push_back(fmt::format("error: {}: {}", relative_display(p.project(), more.error().path),
                                 more.error().code.message()));
      break;
    }
    if (!*more) break;
    for (const WalkEntry& entry : entries) {
      seen.push_back(relative_display(p.project(), entry.path) +
                     (entry.type == WalkEntry::Type::Folder ? "/" : ""));
    }
  }
  return fmt::format("{}", fmt::join(seen, " "));
}

// A folder that cannot be listed at all is passed over, as one that cannot be opened is: that is
// the folder's own failure. One whose listing breaks off after its first entries, or that cannot
// be listed for want of kernel memory, ends the walk with its error: going on would leave out
// entries unseen. A folder read in part hands on none of its entries.
TEST(ProjectWalker, EndsAtAListingThatBreaksOffOrRunsOutOfMemory) {
  TestProject p;
  p.write("a.txt", "");
  for (int f = 0; f < 40; ++f) p.write(fmt::format("broken/f{:02}.txt", f), "");
  p.write("c/x.txt", "");
  const std::string top = "a.txt broken/ c/";
  std::string broken_files;
  for (int f = 0; f < 40; ++f) broken_files += fmt::format(" broken/f{:02}.txt", f);
  struct Case {
    std::string name;
    ReadFolderEntries read_entries;
    std::string want;
  };
  const Case cases[] = {
      {"the system's listing", ::getdents64, top + broken_files + " c/x.txt"},
      {"no listing at all", break_listing<EIO, false>, top + " c/x.txt"},
      {"a listing that breaks off", break_listing<EIO, true>,
       top + " error: broken: Input/output error"},
      {"no kernel memory at the start", break_listing<ENOMEM, false>,
       top + " error: broken: Cannot allocate memory"},
      {"no kernel memory part-way", break_listing<ENOMEM, true>,
       top + " error: broken: Cannot allocate memory"},
  };
  for (const Case& c : cases) EXPECT_EQ(walked(p, c.read_entries), c.want) << c.name;
}

// A folder gone while it is listed (removed, or another folder renamed onto its path) or that may
// no longer be read is passed over whole, as one gone before it was opened: none of its entries
// is visited, nor anything below it, and the walk goes on. The system answers the listing of a
// removed folder with ENOENT, even once the whole listing was read. Running out of descriptors
// part-way still ends the walk.
TEST(ProjectWalker, PassesOverAFolderGoneWhileItIsListed) {
  struct Case {
    std::string name;
    std::string folder;  // the one listed as it goes
    ReadFolderEntries read_entries;
    std::string want;
  };
  const Case cases[] = {
      {"removed after its first entries", "gone", remove_while_listed<256>,
       "a.txt c/ gone/ c/x.txt"},
      {"removed once its whole listing was read", "gone", remove_while_listed<32768>,
       "a.txt c/ gone/ c/x.txt"},
      {"gone part-way", "broken", break_listing<ENOENT, true>, "a.txt broken/ c/ c/x.txt"},
      {"no longer a folder part-way", "broken", break_listing<ENOTDIR, true>,
       "a.txt broken/ c/ c/x.txt"},
      {"gone from a network file system part-way", "broken", break_listing<ESTALE, true>,
       "a.txt broken/ c/ c/x.txt"},
      {"no longer ours to read part-way", "broken", break_listing<EACCES, true>,
       "a.txt broken/ c/ c/x.txt"},
      {"no descriptors part-way", "broken", break_listing<ENFILE, true>,
       "a.txt broken/ c/ error: broken: Too many open files in system"},
  };
  for (const Case& c : cases) {
    TestProject p;
    p.write("a.txt", "");
    for (int f = 0; f < 40; ++f) p.write(fmt::format("{}/f{:02}.txt", c.folder, f), "");
    p.write(c.folder + "/below/y.txt", "");
    p.write("c/x.txt", "");
    EXPECT_EQ(walked(p, c.read_entries), c.want) << c.name;
  }
}

// A stop answered as a folder is listed or as its entries are sorted leaves the folder at once, as
// it was: the rest of its listing is not read, its sort is abandoned.
TEST(ProjectWalker, LeavesAFolderAtAStopAsItIsListedOrSorted) {
  TestProject p;
  testing::write_big_folder(p, ".");
  for (const testing::ListingStop& c : testing::kListingStops) {
    ProjectWalker walker(p.project().native(), 12, StoppingListing::read);
    std::vector<WalkEntry> entries;
    ASSERT_TRUE(walker.next_folder(entries).value());
    ASSERT_EQ(entries.size(), 1U);
    ProjectWalker::Folder* big = walker.take(1);
    ASSERT_NE(big, nullptr);
    StoppingListing::start(c.stop_after);
    EXPECT_FALSE(walker.read(*big, [] { return StoppingListing::stop.stop_requested(); }))
        << c.name;
    EXPECT_TRUE(big->entries.empty()) << c.name;
    EXPECT_FALSE(big->error) << c.name;
    EXPECT_EQ(StoppingListing::ended, c.listing_ended) << c.name;
    if (!c.listing_ended) {
      EXPECT_EQ(StoppingListing::pieces, c.stop_after) << c.name;
    }
  }
}

// The folders of a shared walk are taken oldest first and read in any order, some of them put
// back unread (their thread ran out of memory) and taken again; passed as they are read at the
// front, they give the walk a one-by-one walker gives: the same folders, entries and order, down
// to the same depth. No more folders are taken at once than asked.
TEST(ProjectWalker, FoldersReadInAnyOrderArePassedInWalkOrder) {
  TestProject p;
  std::mt19937 random(11);
  std::vector<std::string> folders = {""};
  for (int f = 0; f < 120; ++f) {
    // Each new folder below one made before it, so the tree has every width and depth.
    const std::string& parent = folders[random() % folders.size()];
    folders.push_back(fmt::format("{}d{:02}/", parent, random() % 100));
    p.write(folders.back() + fmt::format("f{}.txt", f), "");
  }
  auto show = [&](const std::vector<WalkEntry>& entries) {
    std::string out;
    for (const WalkEntry& entry : entries) out += relative_display(p.project(), entry.path) + " ";
    return out;
  };
  for (int depth : {3, 12}) {
    std::vector<std::string> one_by_one;
    ProjectWalker walker(p.project().native(), depth);
    std::vector<WalkEntry> entries;
    while (walker.next_folder(entries).value()) one_by_one.push_back(show(entries));
    ASSERT_GT(one_by_one.size(), 10U);

    for (const std::size_t ahead : {1, 2, 7, 1000}) {
      ProjectWalker shared(p.project().native(), depth);
      std::vector<ProjectWalker::Folder*> taken;
      std::vector<std::string> passed;
      while (!shared.over()) {
        while (ProjectWalker::Folder* folder = shared.take(ahead)) taken.push_back(folder);
        ASSERT_FALSE(taken.empty());
        ASSERT_LE(taken.size(), ahead);
        std::shuffle(taken.begin(), taken.end(), random);
        // Reads some of the taken folders, and puts one back unread now and then.
        const std::size_t reading = 1 + random() % taken.size();
        for (std::size_t i = 0; i < reading; ++i) {
          ProjectWalker::Folder& folder = *taken.back();
          taken.pop_back();
          if (random() % 5 == 0) {
            shared.put_back(folder);
            continue;
          }
          ASSERT_TRUE(shared.read(folder, [] { return false; }));
          folder.state = ProjectWalker::Folder::State::Read;
        }
        while (ProjectWalker::Folder* front = shared.front_read()) {
          ASSERT_FALSE(front->error);
          passed.push_back(show(shared.pass_front()));
        }
      }
      EXPECT_TRUE(taken.empty());
      EXPECT_EQ(passed, one_by_one) << "depth " << depth << ", " << ahead << " ahead";
    }
  }
}

}  // namespace
}  // namespace zorvi::coding
