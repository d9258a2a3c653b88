#include "os/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "testkit/temp_home.h"

namespace zorvi::os {
namespace {

namespace fs = std::filesystem;
constexpr fs::perms kOwnerOnly = fs::perms::owner_read | fs::perms::owner_write;

std::string slurp(const fs::path& path) { return testkit::read_file(path); }

fs::perms mode_of(const fs::path& path) { return fs::status(path).permissions(); }

TEST(ReplaceFile, WritesExactModeAndLeavesNoTemporaryFile) {
  testkit::TempDir dir;
  const fs::path target = dir.path() / "config.toml";
  const mode_t old_umask = ::umask(0);  // a permissive umask must not widen the file
  ASSERT_TRUE(replace_file(target, "first\n", kOwnerOnly));
  ::umask(old_umask);
  EXPECT_EQ(slurp(target), "first\n");
  EXPECT_EQ(mode_of(target), kOwnerOnly);

  ASSERT_TRUE(replace_file(target, "second\n", kOwnerOnly));
  EXPECT_EQ(slurp(target), "second\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(ReplaceFile, FailedRenameRemovesTemporaryFileAndKeepsTarget) {
  testkit::TempDir dir;
  const fs::path target = dir.path() / "config.toml";
  fs::create_directories(target / "inside");  // a non-empty folder cannot be renamed over
  const auto result = replace_file(target, "new", kOwnerOnly);
  ASSERT_FALSE(result);
  EXPECT_FALSE(fs::exists(replace_temp_path(target)));
  EXPECT_TRUE(fs::is_directory(target / "inside"));
}

TEST(ReplaceFile, StaleTemporaryFileAndLinkAtTemporaryPathAreNotFollowed) {
  testkit::TempDir dir;
  const fs::path target = dir.path() / "config.toml";
  const fs::path victim = dir.path() / "victim";
  std::ofstream(victim) << "keep";
  fs::create_symlink(victim, replace_temp_path(target));
  ASSERT_TRUE(replace_file(target, "new", kOwnerOnly));
  EXPECT_EQ(slurp(victim), "keep");
  EXPECT_EQ(slurp(target), "new");
  EXPECT_FALSE(fs::is_symlink(target));
}

TEST(ReplaceFile, ThreadsReplacingOneFileEachSucceedWholly) {
  testkit::TempDir dir;
  const auto target = dir.path() / "shared.txt";
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      const std::string content(4096, static_cast<char>('a' + t));
      for (int i = 0; i < 25; ++i) {
        if (!replace_file(target, content, std::filesystem::perms(0600))) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  std::ifstream in(target);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(text.size(), 4096u);
  EXPECT_EQ(text.find_first_not_of(text[0]), std::string::npos) << "one writer's content, whole";
}

TEST(CreateFolders, MakesMissingAncestorsWithMode) {
  testkit::TempDir dir;
  const fs::path deep = dir.path() / "a" / "b" / "c";
  ASSERT_TRUE(create_folders(deep, fs::perms::owner_all));
  EXPECT_TRUE(fs::is_directory(deep));
  EXPECT_EQ(mode_of(dir.path() / "a"), fs::perms::owner_all);
  EXPECT_EQ(mode_of(deep), fs::perms::owner_all);
  ASSERT_TRUE(create_folders(deep, fs::perms::owner_all));  // exists: fine

  std::ofstream(dir.path() / "file") << "x";
  EXPECT_FALSE(create_folders(dir.path() / "file", fs::perms::owner_all));
  EXPECT_FALSE(create_folders(dir.path() / "file" / "below", fs::perms::owner_all));
}

TEST(AppendFile, CreatesThenAppends) {
  testkit::TempDir dir;
  const fs::path file = dir.path() / "list";
  ASSERT_TRUE(append_file(file, "one\n", kOwnerOnly));
  ASSERT_TRUE(append_file(file, "two\n", kOwnerOnly));
  EXPECT_EQ(slurp(file), "one\ntwo\n");
}

TEST(AppendLine, StartsANewLineAfterATornOneAndNeverFollowsALink) {
  testkit::TempDir dir;
  const fs::path file = dir.path() / "run.jsonl";
  ASSERT_TRUE(append_line(file, "one\n", kOwnerOnly));
  EXPECT_EQ(mode_of(file), kOwnerOnly);
  std::ofstream(file, std::ios::app) << "{\"torn";
  ASSERT_TRUE(append_line(file, "two\n", kOwnerOnly));
  EXPECT_EQ(slurp(file), "one\n{\"torn\ntwo\n");

  const fs::path target = dir.path() / "elsewhere";
  std::ofstream(target) << "keep\n";
  fs::create_symlink(target, dir.path() / "link.jsonl");
  EXPECT_FALSE(append_line(dir.path() / "link.jsonl", "x\n", kOwnerOnly));
  EXPECT_EQ(slurp(target), "keep\n");
}

TEST(RemoveFile, RemovesFilesAndLinksButNeverFolders) {
  testkit::TempDir dir;
  const fs::path file = dir.path() / "config.toml";
  ASSERT_TRUE(append_file(file, "x", kOwnerOnly));
  const fs::path link = dir.path() / "link";
  fs::create_symlink(file, link);
  ASSERT_TRUE(remove_file(link));
  EXPECT_TRUE(fs::exists(file));
  ASSERT_TRUE(remove_file(file));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(remove_file(file).error(), std::errc::no_such_file_or_directory);

  const fs::path folder = dir.path() / "empty";
  fs::create_directory(folder);
  EXPECT_EQ(remove_file(folder).error(), std::errc::is_a_directory);
  EXPECT_TRUE(fs::is_directory(folder));
}

}  // namespace
}  // namespace zorvi::os
