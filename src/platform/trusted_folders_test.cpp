#include "platform/trusted_folders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "testkit/child.h"
#include "testkit/temp_home.h"

namespace zorvi::platform {
namespace {

namespace fs = std::filesystem;

class Trusted : public ::testing::Test {
 protected:
  fs::path file() const { return home_.config() / "zorvi-cli" / "trusted-folders"; }
  void write(const std::string& text) const {
    fs::create_directories(file().parent_path());
    std::ofstream(file(), std::ios::binary) << text;
  }
  std::string read() const { return testkit::read_file(file()); }

  testkit::TempHome home_;
};

TEST_F(Trusted, NoFileGivesAnEmptyListThatStillKnowsItsFile) {
  const TrustedFolders list = TrustedFolders::load();
  EXPECT_TRUE(list.folders().empty());
  EXPECT_EQ(list.file(), file());
  EXPECT_FALSE(list.contains("/work/a"));
}

TEST_F(Trusted, ReadsLinesSkippingBlankOnes) {
  write("/work/a\r\n\n   \n /work/lead\n/work/with space\n/d/b");
  const TrustedFolders list = TrustedFolders::load();
  EXPECT_EQ(list.folders(),
            (std::vector<fs::path>{"/work/a", " /work/lead", "/work/with space", "/d/b"}));
  EXPECT_TRUE(list.contains("/work/with space"));
  EXPECT_FALSE(list.contains("/work/lead"));  // the stored line starts with a blank

  write("/work/a\n\xFF\n");  // not UTF-8: nothing is trusted
  EXPECT_TRUE(TrustedFolders::load().folders().empty());
}

// What cannot be read as the file gives an empty list at once: a FIFO does not hold the start of a
// session, a device or a file past the limit does not fill the memory.
TEST_F(Trusted, AFileThatIsNoRegularFileOrTooLargeGivesAnEmptyList) {
  struct Case {
    std::string name;
    std::function<void()> make;
  };
  const Case cases[] = {
      {"a FIFO nobody writes", [&] { ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0); }},
      {"a link to /dev/zero", [&] { fs::create_symlink("/dev/zero", file()); }},
      {"a folder past the limit",
       [&] { write("/work/a\n" + std::string(kTrustedFoldersMaxBytes, '\n')); }},
  };
  fs::create_directories(file().parent_path());
  for (const Case& c : cases) {
    fs::remove(file());
    c.make();
    const TrustedFolders list = TrustedFolders::load();
    EXPECT_TRUE(list.folders().empty()) << c.name;
    EXPECT_EQ(list.file(), file()) << c.name;
  }
}

TEST_F(Trusted, ComparesComponentByComponentWithoutResolving) {
  write("/work/a/\nrel/x\n./dot\n");
  const TrustedFolders list = TrustedFolders::load();
  struct Case {
    const char* folder;
    bool trusted;
  };
  for (const Case c :
       {Case{"/work/a", true}, Case{"//work///a//", true}, Case{"/work/./a/.", true},
        Case{"/Work/a", false}, Case{"/work/a/../a", false}, Case{"/work/a/b/..", false},
        Case{"work/a", false}, Case{"rel/x", true}, Case{"rel/./x/", true}, Case{"./rel/x", false},
        Case{"./dot", true}, Case{"dot", false}}) {
    EXPECT_EQ(list.contains(c.folder), c.trusted) << c.folder;
  }
}

TEST_F(Trusted, AddCreatesTheFileThenAppends) {
  TrustedFolders list = TrustedFolders::load();
  ASSERT_TRUE(list.add("/work/my project"));
  EXPECT_EQ(read(), "/work/my project\n");
  EXPECT_EQ(fs::status(file().parent_path()).permissions(), fs::perms::owner_all);
  ASSERT_TRUE(list.add("/work/b"));
  EXPECT_EQ(read(), "/work/my project\n/work/b\n");
  EXPECT_TRUE(TrustedFolders::load().contains("/work/my project"));
  EXPECT_TRUE(TrustedFolders::load().contains("/work/b/"));
}

// A last line typed without a line feed stays a line of its own, and a list kept elsewhere behind a
// link is added to there, as it is read from there.
TEST_F(Trusted, AddKeepsTheLastLineWholeAndFollowsALink) {
  const fs::path kept = home_.home() / "dotfiles" / "trusted";
  testkit::write_file(kept, "/work/a");
  fs::create_directories(file().parent_path());
  fs::create_symlink(kept, file());
  TrustedFolders list = TrustedFolders::load();
  ASSERT_TRUE(list.add("/work/b"));
  EXPECT_EQ(testkit::read_file(kept), "/work/a\n/work/b\n");
  EXPECT_TRUE(fs::is_symlink(file()));
  const TrustedFolders again = TrustedFolders::load();
  EXPECT_TRUE(again.contains("/work/a"));
  EXPECT_TRUE(again.contains("/work/b"));
}

// A pipe in the file's place that a process holds but never reads takes nothing: the folder is
// still trusted for this run, and the error names the file and the cause.
TEST_F(Trusted, AddRefusesAFifoInTheFilesPlace) {
  fs::create_directories(file().parent_path());
  ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
  const testkit::IdleFifoReader reader(file());
  TrustedFolders list = TrustedFolders::load();
  const auto added = list.add("/work/a");
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().message,
            "failed to write file " + file().string() + ": not a regular file");
  EXPECT_TRUE(list.contains("/work/a"));
  EXPECT_EQ(reader.take(), "");
  EXPECT_TRUE(fs::is_fifo(file()));
}

// On a full disk the folder is not remembered, and no part of it is: the cut "/work/projects/"
// would trust the folder above, or any folder whose name begins as the cut does.
TEST_F(Trusted, AnAddThatFailsPartWayLeavesTheFileAsItWas) {
  write("/work/a\n");
  const std::string cut = "/work/projects/";
  const std::string added = testkit::run_with_file_size_limit(read().size() + cut.size(), [] {
    TrustedFolders list = TrustedFolders::load();
    const auto result = list.add("/work/projects/deep");
    return result ? std::string("remembered") : result.error().message;
  });
  EXPECT_EQ(added, "failed to write file " + file().string() + ": File too large");
  EXPECT_EQ(read(), "/work/a\n");
  const TrustedFolders again = TrustedFolders::load();
  EXPECT_FALSE(again.contains("/work/projects"));
  EXPECT_FALSE(again.contains("/work/projects/deep"));
  EXPECT_TRUE(again.contains("/work/a"));
}

TEST_F(Trusted, LineBreaksAreNeverRemembered) {
  TrustedFolders list = TrustedFolders::load();
  for (const char* folder : {"/work/a\n/etc", "/work/b\r", "/work/c\r\n"}) {
    const auto added = list.add(folder);
    ASSERT_FALSE(added) << folder;
    EXPECT_FALSE(added.error().message.empty());
    EXPECT_TRUE(list.contains(folder));  // still trusted for this run
  }
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_FALSE(TrustedFolders::load().contains("/etc"));
}

TEST_F(Trusted, NamesThatAreNotUtf8AreNeverRemembered) {
  TrustedFolders list = TrustedFolders::load();
  const auto added = list.add("/work/caf\xE9");
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().message, "a folder whose name is not valid UTF-8 cannot be remembered");
  EXPECT_TRUE(list.contains("/work/caf\xE9"));  // still trusted for this run
  EXPECT_FALSE(fs::exists(file()));
  // What is remembered afterwards still reads back.
  ASSERT_TRUE(list.add("/work/b"));
  EXPECT_TRUE(TrustedFolders::load().contains("/work/b"));
}

TEST_F(Trusted, FailedAddStillTrustsForThisRun) {
  fs::remove_all(home_.config());
  std::ofstream(home_.config()) << "not a folder";
  TrustedFolders list = TrustedFolders::load();
  const auto added = list.add("/work/a");
  ASSERT_FALSE(added);
  // The message names the folder that could not be made.
  EXPECT_TRUE(added.error().message.starts_with("failed to create folder " +
                                                (home_.config() / "zorvi-cli").string() + ": "))
      << added.error().message;
  EXPECT_TRUE(list.contains("/work/a"));
}

}  // namespace
}  // namespace zorvi::platform
