/*
 * Checks the exact texts against real files in temporary folders and against environment variables
 * set for one scope. The fixture places the project one level below its temporary folder, so a
 * test can also put a file just outside the project. The unreadable cases use real links and
 * pipes, because opening a pipe without a writer blocks and /dev/zero has no end: a careless read
 * would hang the test.
 */
#include "session/project_context.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>

#include "testkit/scoped_env.h"
#include "testkit/temp_home.h"

namespace zorvi::session {
namespace {

namespace fs = std::filesystem;

class ProjectContextTest : public ::testing::Test {
 protected:
  fs::path folder() const { return dir_.path() / "proj"; }
  std::string context(std::optional<coding::GitState> git = std::nullopt) {
    return project_context(folder(), git);
  }
  void SetUp() override { fs::create_directories(folder()); }

  testkit::TempDir dir_;
};

TEST_F(ProjectContextTest, DescribesTheFolderItsGitStateEntriesAndFirstReadableFile) {
  testkit::write_file(folder() / "AGENTS.md", "Use tabs.\r\nRun make.\r\n");
  testkit::write_file(folder() / "README.md", "readme");
  // Only the top level is listed, so this file shows up as "src/" in the expected text, while
  // node_modules and .git do not show up at all.
  testkit::write_file(folder() / "src" / "main.cpp", "");
  testkit::write_file(folder() / "node_modules" / "x", "");
  testkit::write_file(folder() / ".git" / "HEAD", "");
  // Upper-case letters have lower byte values than lower-case ones, so "Zeta" sorts before "src/".
  testkit::write_file(folder() / "Zeta", "");
  EXPECT_EQ(context(coding::GitState{"main", 3}),
            "Project folder: " + folder().string() +
                "\n"
                "Git branch: main; files with uncommitted changes: 3\n"
                "Top-level entries: AGENTS.md, README.md, Zeta, src/\n"
                "\n"
                "Start of AGENTS.md:\n"
                "Use tabs.\n"
                "Run make.\n");
}

TEST_F(ProjectContextTest, CandidateFilesThatCannotBeReadArePassedOver) {
  struct Case {
    std::string_view name;
    std::function<void(const fs::path&)> make;
  };
  const fs::path outside = dir_.path() / "outside.md";
  testkit::write_file(outside, "outside secrets");
  // Each `make` puts something at the path of the first candidate that must be passed over, so
  // that the second candidate is used.
  const Case unreadable[] = {
      {"not UTF-8", [](const fs::path& p) { testkit::write_file(p, "\xff\xfe"); }},
      {"a folder", [](const fs::path& p) { fs::create_directories(p); }},
      {"over 1 MiB",
       [](const fs::path& p) { testkit::write_file(p, std::string(1024 * 1024 + 1, 'a')); }},
      {"a link leaving the folder", [&](const fs::path& p) { fs::create_symlink(outside, p); }},
      {"a named pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"a link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
  };
  for (const auto& c : unreadable) {
    // remove_all clears a folder as well as a file and deletes a link itself, not its target, so
    // the cases do not affect each other.
    fs::remove_all(folder() / "AGENTS.md");
    c.make(folder() / "AGENTS.md");
    testkit::write_file(folder() / "CLAUDE.md", "claude");
    const std::string text = context();
    EXPECT_TRUE(text.ends_with("\nStart of CLAUDE.md:\nclaude\n")) << c.name << "\n" << text;
    // The outside file's text contains this word, so finding it would mean that the link had been
    // followed.
    EXPECT_EQ(text.find("outside"), std::string::npos) << c.name;
  }
  // Exactly 1 MiB is read.
  fs::remove_all(folder() / "AGENTS.md");
  // Together with the case of one byte more above, this pins the limit as inclusive.
  testkit::write_file(folder() / "AGENTS.md", std::string(1024 * 1024, 'a'));
  EXPECT_NE(context().find("Start of AGENTS.md:"), std::string::npos);
}

TEST_F(ProjectContextTest, AnEmptyFileCountsAndOnlyTheFirstLinesAreKept) {
  testkit::write_file(folder() / "AGENTS.md", "");
  testkit::write_file(folder() / "README.md", "readme");
  // The first LF ends the entries line and the second opens the section. The heading's own LF is
  // then followed by empty content and the section's closing LF.
  EXPECT_TRUE(context().ends_with("\n\nStart of AGENTS.md:\n\n")) << context();

  fs::remove(folder() / "AGENTS.md");
  std::string readme;
  for (int i = 1; i <= 100; ++i) readme += "line " + std::to_string(i) + "\n";
  testkit::write_file(folder() / "README.md", readme);
  const std::string text = context();
  EXPECT_NE(text.find("line 40\n"), std::string::npos);
  EXPECT_EQ(text.find("line 41"), std::string::npos);
}

TEST_F(ProjectContextTest, KeepsTheFirstSixtyEntriesInByteOrderAndListsAnEmptyFolder) {
  // The folder can be listed, but both of its entries are left out, so the line appears without
  // names.
  testkit::write_file(folder() / "node_modules" / "x", "");
  testkit::write_file(folder() / ".git" / "x", "");
  EXPECT_EQ(context(), "Project folder: " + folder().string() + "\nTop-level entries: \n");

  // The names run from f00 to f74, and two digits make byte order equal to number order. Sixty
  // entries therefore end at f59, and f60 is the first one dropped.
  for (int i = 0; i < 75; ++i) testkit::write_file(folder() / fmt::format("f{:02}", i), "");
  const std::string text = context();
  EXPECT_NE(text.find("f58, f59\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("f60"), std::string::npos);
}

TEST(ProjectContextFolder, AMissingFolderGivesTheFolderLineAlone) {
  // Listing the folder and reading each candidate fail one after the other, and no git state is
  // given, so only the first line is left.
  EXPECT_EQ(project_context("/no/such/folder", std::nullopt), "Project folder: /no/such/folder\n");
}

TEST(DisplayPath, ShortensPathsInTheHomeFolder) {
  testkit::TempHome home;
  EXPECT_EQ(display_path(home.home() / "code" / "app"), "~/code/app");
  EXPECT_EQ(display_path(home.home()), "~/");
  // This path begins with the same characters as the home folder but differs in the last shared
  // component, so it stays whole.
  EXPECT_EQ(display_path(home.home().string() + "x/app"), home.home().string() + "x/app");
  EXPECT_EQ(display_path("/srv/app"), "/srv/app");
}

TEST(HostName, TakesTheFirstPresentSourceTrimmed) {
  {
    testkit::ScopedEnv computer("COMPUTERNAME", "  desk-1 \n");
    testkit::ScopedEnv host("HOSTNAME", "other");
    EXPECT_EQ(host_name(), "desk-1");
  }
  {
    // Blanks count as a present value: the search stops here, and "other" is not used.
    testkit::ScopedEnv computer("COMPUTERNAME", "   ");
    testkit::ScopedEnv host("HOSTNAME", "other");
    EXPECT_EQ(host_name(), "this computer");
  }
  {
    // No value means that the variable is unset, so the next one is asked.
    testkit::ScopedEnv computer("COMPUTERNAME", std::nullopt);
    testkit::ScopedEnv host("HOSTNAME", "laptop");
    EXPECT_EQ(host_name(), "laptop");
  }
}

// Without either variable the name comes from the host-name file, which is read like any other
// file: one that is no regular file counts as absent at once, without holding the session.
TEST(HostName, AHostNameFileThatIsNoRegularFileCountsAsAbsent) {
  testkit::ScopedEnv computer("COMPUTERNAME", std::nullopt);
  testkit::ScopedEnv host("HOSTNAME", std::nullopt);
  testkit::TempDir dir;
  const fs::path file = dir.path() / "hostname";
  testkit::write_file(file, "  box-7\n");
  EXPECT_EQ(host_name(file), "box-7");

  fs::remove(file);
  // A pipe that nobody writes to would hold an ordinary open for reading; the test ends only
  // because the file's kind is checked.
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  EXPECT_EQ(host_name(file), "this computer");
  fs::remove(file);
  fs::create_symlink("/dev/zero", file);
  EXPECT_EQ(host_name(file), "this computer");
}

}  // namespace
}  // namespace zorvi::session
