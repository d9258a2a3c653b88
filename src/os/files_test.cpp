/*
 * Exercises replacing, appending to, creating and removing files on a real file system, each test
 * in a temporary folder of its own. Results are judged by what the call returns and by what is
 * then on disk, read back through slurp and mode_of. The path from replace_temp_path serves both
 * to plant an obstacle before a replacement and to look for leftovers after one. The tests of
 * refusals run several calls through tables of named functions, so that one set of expectations
 * covers them all.
 */
#include "os/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "os/outside_file.h"
#include "testkit/temp_home.h"

namespace zorvi::os {
namespace {

namespace fs = std::filesystem;
constexpr fs::perms kOwnerOnly = fs::perms::owner_read | fs::perms::owner_write;

std::string slurp(const fs::path& path) { return testkit::read_file(path); }

// Follows links: for a link this is the mode of what it points to.
fs::perms mode_of(const fs::path& path) { return fs::status(path).permissions(); }

TEST(ReplaceFile, WritesExactModeAndLeavesNoTemporaryFile) {
  testkit::TempDir dir;
  const fs::path target = dir.path() / "config.toml";
  // With a umask of 0 the kernel clears no bits from a new file's mode, so the 0600 found on disk
  // has to come from replace_file itself.
  const mode_t old_umask = ::umask(0);  // a permissive umask must not widen the file
  ASSERT_TRUE(replace_file(target, "first\n", kOwnerOnly));
  ::umask(old_umask);
  EXPECT_EQ(slurp(target), "first\n");
  EXPECT_EQ(mode_of(target), kOwnerOnly);

  // This time the target exists, so overwriting is covered as well as first creation.
  ASSERT_TRUE(replace_file(target, "second\n", kOwnerOnly));
  EXPECT_EQ(slurp(target), "second\n");
  // The one entry is the target; a temporary file left under whatever name would make the count 2.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(ReplaceFile, FailedRenameRemovesTemporaryFileAndKeepsTarget) {
  testkit::TempDir dir;
  const fs::path target = dir.path() / "config.toml";
  fs::create_directories(target / "inside");  // a non-empty folder cannot be renamed over
  const auto result = replace_file(target, "new", kOwnerOnly);
  ASSERT_FALSE(result);
  EXPECT_FALSE(fs::exists(replace_temp_path(target)));
  // The nested folder is checked, not just the target, so a target removed and made again as an
  // empty folder would be noticed.
  EXPECT_TRUE(fs::is_directory(target / "inside"));
}

TEST(ReplaceFile, StaleTemporaryFileAndLinkAtTemporaryPathAreNotFollowed) {
  testkit::TempDir dir;
  const fs::path target = dir.path() / "config.toml";
  const fs::path victim = dir.path() / "victim";
  std::ofstream(victim) << "keep";
  // The link takes the very name the replacement uses for its temporary file: an open that
  // followed it would write into victim.
  fs::create_symlink(victim, replace_temp_path(target));
  ASSERT_TRUE(replace_file(target, "new", kOwnerOnly));
  EXPECT_EQ(slurp(victim), "keep");
  EXPECT_EQ(slurp(target), "new");
  // slurp reads through links, so only this check shows that the target is a file of its own and
  // not the planted link moved into place.
  EXPECT_FALSE(fs::is_symlink(target));
}

TEST(ReplaceFile, ThreadsReplacingOneFileEachSucceedWholly) {
  testkit::TempDir dir;
  const auto target = dir.path() / "shared.txt";
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    // The number t is captured by value because the loop goes on changing it while threads run;
    // what is captured by reference lives until they are joined.
    threads.emplace_back([&, t] {
      // Each thread writes one letter only, 'a' for thread 0 up to 'h' for thread 7, so content
      // mixed from two writers shows as a second letter.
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
  // Whichever thread renamed last wins, so the first byte tells which letter to expect and the
  // search looks for a byte that differs from it.
  EXPECT_EQ(text.find_first_not_of(text[0]), std::string::npos) << "one writer's content, whole";
}

TEST(CreateFolders, MakesMissingAncestorsWithMode) {
  testkit::TempDir dir;
  const fs::path deep = dir.path() / "a" / "b" / "c";
  ASSERT_TRUE(create_folders(deep, fs::perms::owner_all));
  EXPECT_TRUE(fs::is_directory(deep));
  // The outermost new folder is checked as well as the deepest, since the mode must also reach the
  // ancestors made on the way.
  EXPECT_EQ(mode_of(dir.path() / "a"), fs::perms::owner_all);
  EXPECT_EQ(mode_of(deep), fs::perms::owner_all);
  ASSERT_TRUE(create_folders(deep, fs::perms::owner_all));  // exists: fine

  // A regular file stands in the way twice: first as the last part of the path, then as an
  // ancestor of it.
  std::ofstream(dir.path() / "file") << "x";
  EXPECT_FALSE(create_folders(dir.path() / "file", fs::perms::owner_all));
  EXPECT_FALSE(create_folders(dir.path() / "file" / "below", fs::perms::owner_all));
}

TEST(AppendLine, StartsANewLineAfterATornOneAndFollowsALinkOnlyWhenAsked) {
  testkit::TempDir dir;
  const fs::path file = dir.path() / "run.jsonl";
  ASSERT_TRUE(append_line(file, "one\n", kOwnerOnly, LastLink::Refuse));
  EXPECT_EQ(mode_of(file), kOwnerOnly);
  // Leaves a record without its newline, as a write cut short would.
  std::ofstream(file, std::ios::app) << "{\"torn";
  ASSERT_TRUE(append_line(file, "two\n", kOwnerOnly, LastLink::Refuse));
  // The torn text is kept and closed with a newline, so that only that record is spoilt and "two"
  // stands on a line of its own.
  EXPECT_EQ(slurp(file), "one\n{\"torn\ntwo\n");

  const fs::path target = dir.path() / "elsewhere";
  std::ofstream(target) << "keep";
  fs::create_symlink(target, dir.path() / "link.jsonl");
  EXPECT_EQ(append_line(dir.path() / "link.jsonl", "x\n", kOwnerOnly, LastLink::Refuse).error(),
            std::errc::too_many_symbolic_link_levels);
  EXPECT_EQ(slurp(target), "keep");
  ASSERT_TRUE(append_line(dir.path() / "link.jsonl", "x\n", kOwnerOnly, LastLink::Follow));
  // "keep" had no newline at its end, so the rule for torn lines applies through the link too and
  // one is put before "x".
  EXPECT_EQ(slurp(target), "keep\nx\n");
  EXPECT_TRUE(fs::is_symlink(dir.path() / "link.jsonl"));
}

// A line far larger than a pipe holds reaches a regular file whole, however the writes are cut.
TEST(AppendLine, WritesALongLineWhole) {
  testkit::TempDir dir;
  const fs::path file = dir.path() / "run.jsonl";
  std::string line(std::size_t{4} << 20, 'x');
  // Letters at uneven steps mark the position in the line: offsets 0, 4093 and 8186 hold 'a', 'l'
  // and 'w'. A piece lost or written twice would shift them, which a line of x alone would show
  // only by its length.
  for (std::size_t i = 0; i < line.size(); i += 4093) line[i] = static_cast<char>('a' + i % 26);
  line.push_back('\n');
  ASSERT_TRUE(append_line(file, "one\n", kOwnerOnly, LastLink::Refuse));
  ASSERT_TRUE(append_line(file, line, kOwnerOnly, LastLink::Refuse));
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of text.
  EXPECT_TRUE(slurp(file) == "one\n" + line);
}

// What a writer did with the thing at `path`: its error, "written", or "blocked, then …" when it
// was held by the FIFO `fifo` and had to be set free.
std::string outcome_of(const std::function<std::expected<void, std::error_code>()>& write,
                       const fs::path& fifo) {
  std::expected<void, std::error_code> result;
  const bool unheld = testkit::ends_unheld([&] { result = write(); }, fifo);
  // The prefix makes a writer that was held fail the comparison even if it ended with the expected
  // error.
  return (unheld ? "" : "blocked, then ") + (result ? "written" : result.error().message());
}

// None of the writers can be held by what is in a file's place, nor write into it: a FIFO that
// nobody reads (which would hold the open), one that a process holds but never reads (which would
// take writes until its pipe is full, then hold the writer, or lose them when it is closed), a
// socket, a device. Each fails at once with "not a regular file" and leaves the thing as it was.
TEST(Writers, RefuseWhatIsNoRegularFileAtOnce) {
  testkit::TempDir dir;
  const fs::path fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string line = std::string(std::size_t{1} << 20, 'x') + "\n";  // more than a pipe holds
  const std::string not_regular = make_error_code(base::OutsideFileError::NotRegular).message();
  const std::string link_refused =
      std::make_error_code(std::errc::too_many_symbolic_link_levels).message();

  // The flag follows_links decides which error a link must give: true means the thing behind the
  // link is judged, false that the link itself is refused.
  struct Writer {
    std::string name;
    std::function<std::expected<void, std::error_code>(const fs::path&)> write;
    bool follows_links;
  };
  const Writer writers[] = {
      {"append, links followed",
       [&](const fs::path& p) { return append_line(p, line, kOwnerOnly, LastLink::Follow); }, true},
      {"append, links refused",
       [&](const fs::path& p) { return append_line(p, line, kOwnerOnly, LastLink::Refuse); },
       false},
      {"replace", [&](const fs::path& p) { return replace_file(p, line, kOwnerOnly); }, true},
  };
  // A kind of thing to put in the file's place: make creates it at the path given, and still_there
  // tells afterwards whether it was left there.
  struct Place {
    std::string name;
    std::function<void(const fs::path&)> make;
    bool is_link;
    std::function<bool(const fs::path&)> still_there;
  };
  // Uses symlink_status because a plain is_fifo on the path would follow a link and accept a link
  // to a FIFO as the FIFO.
  const auto is_fifo = [](const fs::path& p) { return fs::is_fifo(fs::symlink_status(p)); };
  const auto is_link = [](const fs::path& p) { return fs::is_symlink(p); };
  const Place places[] = {
      {"a FIFO nobody reads", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       false, is_fifo},
      {"a FIFO held by a reader that never reads",
       [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, false, is_fifo},
      {"a link to a FIFO", [&](const fs::path& p) { fs::create_symlink(fifo, p); }, true, is_link},
      {"a socket", [](const fs::path& p) { testkit::make_socket_file(p); }, false,
       [](const fs::path& p) { return fs::is_socket(fs::symlink_status(p)); }},
      {"a link to /dev/null", [](const fs::path& p) { fs::create_symlink("/dev/null", p); }, true,
       is_link},
  };
  for (const Writer& writer : writers) {
    for (const Place& place : places) {
      SCOPED_TRACE(writer.name + " onto " + place.name);
      const fs::path path = dir.path() / "target";
      // Clears what the pair before left, as make needs a free path; on the first round there is
      // nothing to remove and that is no error.
      fs::remove(path);
      place.make(path);
      std::optional<testkit::IdleFifoReader> reader;
      // The place's name steers this: only a name containing "held" gets a reader, so renaming
      // that entry would drop the case unnoticed.
      if (place.name.find("held") != std::string::npos) reader.emplace(path);
      // For a link to the FIFO, the append that refuses links must report the link, while the
      // other two writers must report "not a regular file".
      const bool refused_as_link = place.is_link && !writer.follows_links;
      EXPECT_EQ(outcome_of([&] { return writer.write(path); }, path),
                refused_as_link ? link_refused : not_regular);
      EXPECT_TRUE(place.still_there(path));
      if (reader) {
        // Bytes that slipped into the pipe before the error was returned would turn up here.
        EXPECT_EQ(reader->take(), "");
      }
      EXPECT_FALSE(fs::exists(replace_temp_path(path)));
    }
  }
  // The links made above point to this FIFO, so it must have survived the writers that follow
  // them.
  EXPECT_TRUE(fs::is_fifo(fifo));
  // A device itself, where appending would have written nothing anywhere.
  for (const LastLink last_link : {LastLink::Follow, LastLink::Refuse}) {
    EXPECT_EQ(
        outcome_of([&] { return append_line("/dev/null", line, kOwnerOnly, last_link); }, fifo),
        not_regular);
  }
}

TEST(RemoveFile, RemovesFilesAndLinksButNeverFolders) {
  testkit::TempDir dir;
  const fs::path file = dir.path() / "config.toml";
  ASSERT_TRUE(append_line(file, "x", kOwnerOnly, LastLink::Refuse));
  const fs::path link = dir.path() / "link";
  fs::create_symlink(file, link);
  // The link goes first, while its target exists, to show that the link is removed and not the
  // file behind it.
  ASSERT_TRUE(remove_file(link));
  EXPECT_TRUE(fs::exists(file));
  ASSERT_TRUE(remove_file(file));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(remove_file(file).error(), std::errc::no_such_file_or_directory);

  const fs::path folder = dir.path() / "empty";
  fs::create_directory(folder);
  // The folder is empty on purpose: a plain remove would succeed on it, so the refusal must rest
  // on its being a folder.
  EXPECT_EQ(remove_file(folder).error(), std::errc::is_a_directory);
  EXPECT_TRUE(fs::is_directory(folder));
}

// The system takes a path up to its first NUL: "keep\0.bak" would name keep.
TEST(FileCalls, APathHoldingNulIsRefusedAndTouchesNothing) {
  testkit::TempDir dir;
  const fs::path keep = dir.path() / "keep";
  ASSERT_TRUE(replace_file(keep, "kept\n", kOwnerOnly));
  // The length 5 is given because a string built from the literal alone would end at the NUL and
  // be empty.
  const fs::path cut = keep.string() + std::string("\0.bak", 5);
  const fs::path cut_folder = keep.string() + std::string("\0/sub", 5);
  struct Call {
    std::string name;
    std::function<std::expected<void, std::error_code>()> run;
  };
  // The two opens return a value of another type; this drops the value and keeps the error so that
  // they fit the same table.
  const auto read = [](auto opened) -> std::expected<void, std::error_code> {
    if (!opened) return std::unexpected(opened.error());
    return {};
  };
  const Call calls[] = {
      {"replace", [&] { return replace_file(cut, "new\n", kOwnerOnly); }},
      {"append", [&] { return append_line(cut, "new\n", kOwnerOnly, LastLink::Follow); }},
      {"remove", [&] { return remove_file(cut); }},
      {"check", [&] { return check_may_write(cut); }},
      {"create folders", [&] { return create_folders(cut_folder, fs::perms::owner_all); }},
      {"open", [&] { return read(OutsideFile::open(cut)); }},
      {"open beneath", [&] { return read(OutsideFile::open_beneath(dir.path(), cut)); }},
  };
  for (const Call& call : calls) {
    auto outcome = call.run();
    ASSERT_FALSE(outcome) << call.name;
    EXPECT_EQ(outcome.error(), base::OutsideFileError::HoldsNul) << call.name;
    EXPECT_EQ(outcome.error().message(), "the path holds a NUL character") << call.name;
    // Checked after each call, so that a failure names the call that touched the file.
    EXPECT_EQ(slurp(keep), "kept\n") << call.name;
  }
  // Only keep is there: no call made a new entry, under the full name or a shortened one.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace zorvi::os
