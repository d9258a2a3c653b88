#include "coding/project_walk.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "coding/test_project.h"
#include "fmt/format.h"

namespace zorvi::coding {
namespace {

using testing::break_listing;
using testing::TestProject;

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
  for (const Case& c : cases) {
    ProjectWalker walker(p.project().native(), 12, c.read_entries);
    std::vector<std::string> seen;
    std::vector<WalkEntry> entries;
    for (;;) {
      auto more = walker.next_folder(entries);
      if (!more) {
        EXPECT_TRUE(entries.empty()) << c.name;
        seen.push_back(fmt::format("error: {}: {}",
                                   relative_display(p.project(), more.error().path),
                                   more.error().code.message()));
        break;
      }
      if (!*more) break;
      for (const WalkEntry& entry : entries) {
        seen.push_back(relative_display(p.project(), entry.path) +
                       (entry.type == WalkEntry::Type::Folder ? "/" : ""));
      }
    }
    EXPECT_EQ(fmt::format("{}", fmt::join(seen, " ")), c.want) << c.name;
  }
}

}  // namespace
}  // namespace zorvi::coding
