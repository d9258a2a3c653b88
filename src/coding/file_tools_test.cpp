/*
 * Runs the file operations on real files in a temporary project and compares what they answer, for
 * the most part as whole ToolboxResult values, so the exact wording of messages is part of what is
 * checked. Each test sets up its own TestProject, calls an operation with that project's context,
 * then often looks at the disk again for contents, permissions or file type. Checks that depend on
 * an ordinary user's rights or on a descriptor limit run inside testkit::run_unprivileged, whose
 * callback folds the result into one string that is compared outside it.
 */
#include "coding/file_tools.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <random>

#include "base/sync/task.h"
#include "base/text/lines.h"
#include "coding/capped_text.h"
#include "coding/failing_allocation.h"
#include "coding/test_project.h"
#include "coding/toolbox.h"
#include "fmt/format.h"
#include "testkit/temp_home.h"
#include "testkit/unprivileged.h"

namespace zorvi::coding {
namespace {

namespace fs = std::filesystem;
using testing::call;
using testing::TestProject;

// Both ends are included and every line ends in LF, so numbered_lines(1, 1000) is exactly 1000
// lines with no partial one after them.
std::string numbered_lines(int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i) out += fmt::format("line {}\n", i);
  return out;
}

TEST(ListFiles, ListsBreadthFirstWithoutSkippedNames) {
  TestProject p;
  p.write("src/main.cpp", "");
  p.write("src/lib/util.cpp", "");
  // Probes the depth limit from two starting points. From the top, src, lib and deep are levels 1
  // to 3, so er/ at level 4 is left out; from src/lib, hidden.cpp is itself at level 3 and is
  // shown.
  p.write("src/lib/deep/er/hidden.cpp", "");
  p.write("node_modules/x/index.js", "");
  p.write(".git/HEAD", "");
  // The name alone decides what is skipped: this is a regular file, yet the expected listing lacks
  // it.
  p.write("build", "a file named like a skipped folder");
  p.write("README.md", "");
  // A link to a folder gets the "/" of a folder but is not walked into, so linked/main.cpp must
  // not show up beside src/main.cpp.
  fs::create_directory_symlink(p.project() / "src", p.project() / "linked");
  EXPECT_EQ(list_files(p.context(), "."),
            ToolboxResult::ok("README.md\nlinked/\nsrc/\nsrc/lib/\nsrc/lib/deep/\n"
                              "src/lib/util.cpp\nsrc/main.cpp"));
  // Paths stay relative to the project, not to the folder asked for, so they can be handed back to
  // the other tools as they are.
  EXPECT_EQ(list_files(p.context(), "src/lib"),
            ToolboxResult::ok("src/lib/deep/\nsrc/lib/deep/er/\nsrc/lib/deep/er/hidden.cpp\n"
                              "src/lib/util.cpp"));
  // Three ways of not being a folder: a regular file, a name that does not exist, and a regular
  // file reached through the linked folder.
  for (std::string path : {"README.md", "missing", "linked/lib/deep/er/hidden.cpp"}) {
    EXPECT_EQ(list_files(p.context(), path),
              ToolboxResult::nothing_found(path + " is empty or is not a folder"));
  }
}

TEST(ListFiles, KeepsTheFirst400EntriesMetThenSorts) {
  TestProject p;
  // 300 entries on the first level, 300 more one level down: the first level comes whole.
  for (int i = 0; i < 300; ++i) p.write(fmt::format("z{:03}.txt", i), "");
  // The first level has 301 entries, the folder a/ and 300 files, which leaves 99 of the 400
  // places for the files in a/: f000 to f098. After sorting, a/ is at index 0, those files at 1 to
  // 99 and z000.txt at 100.
  for (int i = 0; i < 300; ++i) p.write(fmt::format("a/f{:03}.txt", i), "");
  auto listed = list_files(p.context(), ".");
  ASSERT_FALSE(listed.failed);
  std::vector<std::string> lines;
  for (auto line : base::text::lines(listed.text)) lines.emplace_back(line);
  // Has to be an ASSERT: the fixed indexes below would read past the end of a shorter vector.
  ASSERT_EQ(lines.size(), 400U);
  EXPECT_EQ(lines.front(), "a/");
  EXPECT_EQ(lines[1], "a/f000.txt");
  EXPECT_EQ(lines[99], "a/f098.txt");
  EXPECT_EQ(lines[100], "z000.txt");
  EXPECT_EQ(lines.back(), "z299.txt");
}

// At the limit on descriptors the listing cannot open the folder, which is not the folder's
// failure: it fails rather than answer that the folder is empty.
TEST(ListFiles, FailsAtTheDescriptorLimit) {
  TestProject p;
  p.write("a/b/c.txt", "");
  p.write("a/d.txt", "");
  const ToolboxResult whole = list_files(p.context(), ".");
  ASSERT_EQ(whole, ToolboxResult::ok("a/\na/b/\na/b/c.txt\na/d.txt"));
  // The first member is how many descriptors the listing may still open. With room for one, all
  // three folders must still be listed, so the walk cannot keep a parent open while it reads a
  // child.
  const std::pair<std::size_t, ToolboxResult> cases[] = {
      {0, ToolboxResult::fail("the listing could not finish: cannot read .: Too many open files")},
      {1, whole},
  };
  for (const auto& [room, want] : cases) {
    const std::string outcome = testkit::run_unprivileged(p.root(), [&]() -> std::string {
      // A limit that could not be set gives a text matching neither case, so the test fails
      // instead of passing without the limit.
      if (!testkit::allow_descriptors(room)) return "no limit";
      const ToolboxResult found = list_files(p.context(), ".");
      return fmt::format("{}{}", found.failed ? "failed: " : "", found.text);
    });
    EXPECT_EQ(outcome, fmt::format("{}{}", want.failed ? "failed: " : "", want.text)) << room;
  }
}

// However many entries a folder holds, the listing makes only what it shows: a folder ten times
// bigger costs it hardly more allocations. It shows the folder's first 400 entries by name, the
// folder listed in an order unlike theirs; a walk of the whole folder meets them all in that order.
TEST(ListFiles, MakesOnlyWhatItShowsOfABigFolder) {
  // A fixed seed gives the same shuffles on every run, which keeps the allocation counts
  // comparable between runs.
  std::mt19937 random(3);
  const auto allocations_listing = [&](int count) {
    TestProject p;
    std::vector<std::string> names;
    for (int f = 0; f < count; ++f) {
      // Five padded digits make name order equal to number order. The names are 70 characters
      // long, beyond the in-place buffer of the usual std::string, so each path made costs an
      // allocation that shows in the count.
      names.push_back(fmt::format("{:05}_{}.txt", f, std::string(60, 'n')));
    }
    std::shuffle(names.begin(), names.end(), random);
    for (const std::string& name : names) std::ofstream(p.project() / name).close();
    std::sort(names.begin(), names.end());
    std::vector<std::string> walked;
    // Depth 1 covers this flat folder, and returning true for each entry lets the walk reach the
    // last one.
    EXPECT_TRUE(walk_project(p.project(), 1, [&](const WalkEntry& entry) {
      walked.push_back(relative_display(p.project(), entry.path));
      return true;
    }));
    EXPECT_EQ(walked, names) << count;
    // Cut down only after the walk was compared with the full list; from here on names is the
    // expected listing, the first 400 in order.
    names.resize(kListMaxEntries);
    // The counter is read right before and after the call, so creating the files, the walk above
    // and formatting the expected text do not count.
    const std::uint64_t before = testing::allocations_made();
    const ToolboxResult listed = list_files(p.context(), ".");
    const std::uint64_t made = testing::allocations_made() - before;
    EXPECT_EQ(listed, ToolboxResult::ok(fmt::format("{}", fmt::join(names, "\n")))) << count;
    return made;
  };
  const std::uint64_t small = allocations_listing(500);
  const std::uint64_t big = allocations_listing(10000);
  // The big folder has 9,500 more entries but may cost fewer than 900 more allocations, under one
  // for every ten. Making a path, or even one string, per entry would go far over that.
  EXPECT_LT(big, small + 900) << "allocations listing 500 entries: " << small
                              << ", 10 000 entries: " << big;
}

// A stop as the listing reads a big folder, or as it sorts the folder's entries, ends the listing
// there as stopped: the rest of the folder's listing is not read.
TEST(ListFiles, EndsAtAStopAsAFolderIsListedOrSorted) {
  using testing::StoppingListing;
  TestProject p;
  testing::write_big_folder(p, "src");
  for (const testing::ListingStop& c : testing::kListingStops) {
    // Comes before the scope is opened, because the scope takes its token from
    // StoppingListing::stop.
    StoppingListing::start(c.stop_after);
    std::string outcome;
    try {
      const base::this_task::Scope scope("list", StoppingListing::stop.get_token());
      // A listing that was not stopped leaves a short text ending in "…", which can never equal
      // "stopped" and keeps the failure message small for a big folder.
      outcome = list_files(p.context(), ".", StoppingListing::read).text.substr(0, 20) + "…";
    } catch (const base::Cancelled&) {
      outcome = "stopped";
    }
    EXPECT_EQ(outcome, "stopped") << c.name;
    std::lock_guard lock(StoppingListing::mutex);
    EXPECT_EQ(StoppingListing::ended, c.listing_ended) << c.name;
    // When the listing had not ended, the stop came while it was being read, and the pieces read
    // must be exactly those up to the stop. When it had ended, the stop fell in the later work and
    // the piece count says nothing.
    if (!c.listing_ended) {
      EXPECT_EQ(StoppingListing::pieces, c.stop_after) << c.name;
    }
  }
}

TEST(ReadFile, NumbersTheLinesOfTheWindow) {
  TestProject p;
  p.write("thousand.txt", numbered_lines(1, 1000));
  p.write("crlf.txt", "a\r\nb\r\n");
  // A CR without an LF does not end a line: this file is a single line and both CRs stay in its
  // text, while crlf.txt loses the CR of each pair.
  p.write("lone_cr.txt", "a\rb\r");
  p.write("no_final_lf.txt", "a\nb");
  p.write("empty.txt", "");
  p.write("blank_lines.txt", "\n\nx\n");
  struct Case {
    std::string path;
    // Held as JSON so that a case can pass a fraction or a string, and so that null can stand for
    // an argument left out.
    nlohmann::json start_line;
    nlohmann::json line_count;
    std::string expected;
  };
  const std::string first_400 = [] {
    std::string out;
    for (int i = 1; i <= 400; ++i) out += fmt::format("{:>5}  line {}\n", i, i);
    return out + "… 600 more lines (read again with start_line 401)";
  }();
  const Case cases[] = {
      {"thousand.txt", nullptr, nullptr, first_400},
      {"thousand.txt", 0, 2,
       "    1  line 1\n    2  line 2\n… 998 more lines (read again with start_line 3)"},
      {"thousand.txt", -3, 1, "    1  line 1\n… 999 more lines (read again with start_line 2)"},
      {"thousand.txt", 2.5, 1, "    1  line 1\n… 999 more lines (read again with start_line 2)"},
      {"thousand.txt", "7", 0, "    1  line 1\n… 999 more lines (read again with start_line 2)"},
      {"thousand.txt", 999, 1000, "  999  line 999\n 1000  line 1000"},
      {"thousand.txt", 1001, nullptr, ""},
      {"crlf.txt", nullptr, nullptr, "    1  a\n    2  b"},
      {"lone_cr.txt", nullptr, nullptr, "    1  a\rb\r"},
      {"no_final_lf.txt", 2, nullptr, "    2  b"},
      {"empty.txt", nullptr, nullptr, ""},
      {"blank_lines.txt", nullptr, nullptr, "    1  \n    2  \n    3  x"},
  };
  for (const auto& c : cases) {
    nlohmann::json args{{"path", c.path}};
    if (!c.start_line.is_null()) args["start_line"] = c.start_line;
    if (!c.line_count.is_null()) args["line_count"] = c.line_count;
    EXPECT_EQ(read_file(p.context(), call("read_file", args)), ToolboxResult::ok(c.expected))
        << args.dump();
  }
}

// 12345 fills the five-character number column, leaving just the two spaces of the gap. It is also
// the last line, so no note follows.
TEST(ReadFile, WritesWideLineNumbersInFull) {
  TestProject p;
  p.write("long.txt", numbered_lines(1, 12345));
  EXPECT_EQ(
      read_file(p.context(), call("read_file", {{"path", "long.txt"}, {"start_line", 12345}})),
      ToolboxResult::ok("12345  line 12345"));
}

TEST(ReadFile, StreamsLinesAcrossReadsAndChecksTheWholeFile) {
  TestProject p;
  // CR LF pairs and multi-byte characters cut by the 64 KiB reads, and a bad byte far past the
  // window: the window is right and the file is still refused as not UTF-8.
  std::string text;
  // A line is 7 bytes plus its digits: 2 for é, 3 for €, 2 for CR LF. Past 300,000 bytes the text
  // crosses four 64 KiB boundaries.
  for (int i = 1; text.size() < 300'000; ++i) text += fmt::format("é{}€\r\n", i);
  p.write("big.txt", text);
  auto shown = read_file(p.context(), call("read_file", {{"path", "big.txt"}, {"line_count", 2}}));
  // Only the start is compared, since the number of remaining lines depends on how many the loop
  // above made.
  EXPECT_TRUE(shown.text.starts_with("    1  é1€\n    2  é2€\n… ")) << shown.text;
  // 0xFF can occur nowhere in UTF-8, and it follows all the good text, so a reader that stopped
  // after the two lines asked for would miss it.
  p.write("bad.txt", text + "\xff\n");
  EXPECT_EQ(read_file(p.context(), call("read_file", {{"path", "bad.txt"}, {"line_count", 2}})),
            ToolboxResult::fail("cannot read bad.txt: the file is not valid UTF-8 text"));
}

// A single line of 3 MB: what is kept stays bounded, and the note counts the rest exactly.
TEST(ReadFile, KeepsABoundedPartOfAHugeLine) {
  TestProject p;
  p.write("one_line.txt", std::string(3'000'000, 'a') + "\n");
  auto kept = read_file(p.context(), call("read_file", {{"path", "one_line.txt"}}));
  EXPECT_LE(kept.text.size(), kKeptResultBytes);
  // The full answer would be 3,000,007 characters: the five-character number, two spaces and
  // 3,000,000 letters. Kept and omitted must add up to that; bytes and characters agree because
  // the text is ASCII.
  EXPECT_EQ(kept.text.size() + kept.omitted_chars, 3'000'007U);
  // Through run_toolbox_tool the text is cut to 6,000 characters: 7 for the number and gap plus
  // 5,993 letters. 3,000,007 less 6,000 gives the 2,994,007 in the note.
  EXPECT_EQ(run_toolbox_tool(p.context(), call("read_file", {{"path", "one_line.txt"}})).text,
            "    1  " + std::string(5993, 'a') + "\n… 2994007 more characters not shown");
}

TEST(ReadFile, ReportsWhatCannotBeRead) {
  TestProject p;
  fs::create_directories(p.project() / "folder");
  ASSERT_EQ(::mkfifo((p.project() / "fifo").c_str(), 0600), 0);
  // Opening a socket file by its path fails with an error of its own, so the message expected
  // below has to come from looking at the file's type.
  testkit::make_socket_file(p.project() / "socket");
  const std::pair<std::string, std::string> cases[] = {
      {"missing.txt", "cannot read missing.txt: No such file or directory"},
      {"folder", "cannot read folder: Is a directory"},
      // A FIFO would block the call forever.
      {"fifo", "cannot read fifo: not a regular file"},
      {"socket", "cannot read socket: not a regular file"},
  };
  for (const auto& [path, want] : cases) {
    EXPECT_EQ(read_file(p.context(), call("read_file", {{"path", path}})),
              ToolboxResult::fail(want));
  }
}

TEST(EditFile, ReplacesTheOneOccurrence) {
  TestProject p;
  // Only the middle of a line is replaced, so both CR LF endings and the plain LF must survive.
  // Mode 0750, set next, is one a newly created file would hardly get by default.
  const auto file = p.write("a.txt", "keep\r\nold line\r\nrest\n");
  ::chmod(file.c_str(), 0750);
  // The spaces around the path are ignored when finding the file but kept in the message, hence
  // the two spaces after "edited".
  EXPECT_EQ(edit_file(p.context(), call("edit_file", {{"path", " a.txt "},
                                                      {"old_text", "old line"},
                                                      {"new_text", "new line"}})),
            ToolboxResult::ok("edited  a.txt "));
  EXPECT_EQ(p.read("a.txt"), "keep\r\nnew line\r\nrest\n");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750U);

  // "aa" fits at offsets 1 and 2, but the two overlap and count as one occurrence. The first is
  // replaced, so x, aa, ay becomes xbay.
  p.write("aaa.txt", "xaaay");
  EXPECT_FALSE(
      edit_file(p.context(),
                call("edit_file", {{"path", "aaa.txt"}, {"old_text", "aa"}, {"new_text", "b"}}))
          .failed);
  EXPECT_EQ(p.read("aaa.txt"), "xbay");
  // Without new_text the match is deleted: taking "ba" out of xbay leaves xy.
  EXPECT_FALSE(
      edit_file(p.context(), call("edit_file", {{"path", "aaa.txt"}, {"old_text", "ba"}})).failed);
  EXPECT_EQ(p.read("aaa.txt"), "xy");
  // No temporary file is left beside it.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(p.project())) names.push_back(e.path().filename());
  // directory_iterator gives entries in no set order, so they are sorted before the comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "aaa.txt"}));
}

TEST(EditFile, RefusesAmbiguousOrMissingText) {
  TestProject p;
  p.write("a.txt", "one two one");
  // 0xC3 opens a two-byte character and the file ends there, so it is a cut-off sequence, not a
  // byte that is invalid in itself.
  p.write("bad.txt", "\xC3");
  struct Case {
    nlohmann::json args;
    std::string expected;
  };
  const Case cases[] = {
      {{{"path", "a.txt"}, {"old_text", ""}, {"new_text", "x"}},
       "old_text is empty; to create or replace a whole file use write_file"},
      {{{"path", "a.txt"}, {"old_text", "three"}, {"new_text", "x"}},
       "old_text does not appear in a.txt; read the file again and copy the exact text"},
      {{{"path", "a.txt"}, {"old_text", "one"}, {"new_text", "x"}},
       "old_text appears 2 times in a.txt; include more surrounding lines so it appears once"},
      {{{"path", "missing.txt"}, {"old_text", "one"}, {"new_text", "x"}},
       "cannot read missing.txt: No such file or directory"},
      {{{"path", "bad.txt"}, {"old_text", "one"}, {"new_text", "x"}},
       "cannot read bad.txt: the file is not valid UTF-8 text"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(edit_file(p.context(), call("edit_file", c.args)), ToolboxResult::fail(c.expected));
  }
  // A refusal must also leave the file alone; the messages by themselves would not show that.
  EXPECT_EQ(p.read("a.txt"), "one two one");
}

TEST(EditFile, EditsTheTargetOfALinkInsideTheProject) {
  TestProject p;
  p.write("real.txt", "before");
  fs::create_symlink("real.txt", p.project() / "alias.txt");
  EXPECT_FALSE(edit_file(p.context(), call("edit_file", {{"path", "alias.txt"},
                                                         {"old_text", "before"},
                                                         {"new_text", "after"}}))
                   .failed);
  EXPECT_EQ(p.read("real.txt"), "after");
  // Renaming a temporary file onto alias.txt would turn the link into a regular file and leave
  // real.txt unchanged. Together the two checks require the replacement to happen at the link's
  // target.
  EXPECT_TRUE(fs::is_symlink(p.project() / "alias.txt"));
}

TEST(EditFile, ReadsOnlyRegularFilesInsideTheProject) {
  TestProject p;
  // The content is the very old_text used below, so an edit that followed the link would find its
  // match and change the file, which the last check would notice.
  const auto secret = TestProject::write_at(p.outside() / "secret.txt", "password");
  ASSERT_EQ(::mkfifo((p.project() / "fifo").c_str(), 0600), 0);
  testkit::make_socket_file(p.project() / "socket");
  fs::create_symlink("/dev/zero", p.project() / "zero");
  fs::create_symlink(secret, p.project() / "secret.txt");
  const std::string outside =
      "is outside the project folder; only files inside " + p.project().string() + " can be used";
  const std::pair<std::string, std::string> cases[] = {
      // Neither may hold the call: a FIFO until someone writes it, /dev/zero until memory ends.
      {"fifo", "cannot read fifo: not a regular file"},
      {"socket", "cannot read socket: not a regular file"},
      {"zero", "zero " + outside},
      {"secret.txt", "secret.txt " + outside},
  };
  for (const auto& [path, want] : cases) {
    EXPECT_EQ(edit_file(p.context(),
                        call("edit_file",
                             {{"path", path}, {"old_text", "password"}, {"new_text", "changed"}})),
              ToolboxResult::fail(want));
  }
  EXPECT_EQ(TestProject::read_at(secret), "password");
}

TEST(FileTools, AFileTheUserMayNotWriteIsLeftAsItIs) {
  TestProject p;
  const ToolInvocation calls[] = {
      call("write_file", {{"path", "keep.txt"}, {"content", "new\n"}}),
      call("edit_file", {{"path", "keep.txt"}, {"old_text", "old"}, {"new_text", "new"}}),
  };
  for (const ToolInvocation& c : calls) {
    // The round before left the file read-only; removing it needs only a writable folder and lets
    // each call start from fresh contents.
    fs::remove(p.project() / "keep.txt");
    const auto file = p.write("keep.txt", "old\n");
    fs::permissions(file, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    // Root may write any file; the user the tools run for is an ordinary one. The folder stays
    // writable, which is all a replacement by renaming would need.
    const std::string got = testkit::run_unprivileged(p.root(), [&] {
      // Going through run_toolbox_tool lets the call's own name pick the operation, so one loop
      // covers writing and editing.
      const ToolboxResult result = run_toolbox_tool(p.context(), c);
      return (result.failed ? "failed: " : "ok: ") + result.text;
    });
    EXPECT_EQ(got, "failed: cannot write keep.txt: Permission denied") << c.name;
    EXPECT_EQ(p.read("keep.txt"), "old\n") << c.name;
    // The mode is compared as well, because a file replaced or made writable along the way could
    // still end with the old contents.
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms(0444)) << c.name;
  }
}

TEST(WriteFile, RefusesATargetThatIsNotARegularFile) {
  TestProject p;
  ASSERT_EQ(::mkfifo((p.project() / "fifo").c_str(), 0600), 0);
  testkit::make_socket_file(p.project() / "socket");
  // A device cannot be made without privileges and a link to one leads out of the project, so
  // that case takes /dev itself as the project. Every call runs as an ordinary user, who cannot
  // change anything in /dev whatever the tool tries.
  ToolboxContext dev;
  // Makes "null" a path inside the project, so the call gets past the confinement check and
  // reaches the check of the file's type.
  dev.project_folder = "/dev";
  struct Case {
    const ToolboxContext& context;
    std::string path;
    // The S_IFMT bits the path must still have afterwards. A temporary file renamed over the FIFO
    // or socket would show up here as S_IFREG.
    mode_t type;
  };
  const Case cases[] = {
      {p.context(), "fifo", S_IFIFO},
      {p.context(), "socket", S_IFSOCK},
      {dev, "null", S_IFCHR},
  };
  for (const Case& c : cases) {
    const std::string got = testkit::run_unprivileged(p.root(), [&] {
      const ToolboxResult result =
          run_toolbox_tool(c.context, call("write_file", {{"path", c.path}, {"content", "x\n"}}));
      return (result.failed ? "failed: " : "ok: ") + result.text;
    });
    EXPECT_EQ(got, "failed: cannot write " + c.path + ": not a regular file");
    struct stat st {};
    ASSERT_EQ(::stat((c.context.project_folder / c.path).c_str(), &st), 0) << c.path;
    EXPECT_EQ(st.st_mode & S_IFMT, c.type) << c.path;
  }
}

TEST(WriteFile, CreatesFoldersAndCountsLines) {
  TestProject p;
  // Neither new nor new/deeper exists yet, so more than one level has to be created. The final LF
  // closes the second line and does not begin a third, hence 2 lines.
  EXPECT_EQ(write_file(p.context(), call("write_file", {{"path", "new/deeper/a.txt"},
                                                        {"content", "one\ntwo\n"}})),
            ToolboxResult::ok("wrote new/deeper/a.txt (2 lines)"));
  EXPECT_EQ(p.read("new/deeper/a.txt"), "one\ntwo\n");
  // A missing content argument is written as an empty file, not refused.
  EXPECT_EQ(write_file(p.context(), call("write_file", {{"path", "empty.txt"}})),
            ToolboxResult::ok("wrote empty.txt (0 lines)"));
  EXPECT_EQ(p.read("empty.txt"), "");

  const auto script = p.write("run.sh", "old");
  ::chmod(script.c_str(), 0755);
  EXPECT_FALSE(
      write_file(p.context(), call("write_file", {{"path", "run.sh"}, {"content", "new"}})).failed);
  struct stat st {};
  ASSERT_EQ(::stat(script.c_str(), &st), 0);
  // Masking with 07777 drops the file type bits and leaves the permissions, which must still
  // include the execute bits.
  EXPECT_EQ(st.st_mode & 07777, 0755U);
  EXPECT_EQ(p.read("run.sh"), "new");
}

TEST(WriteFile, ReportsFailures) {
  TestProject p;
  p.write("file", "x");
  fs::create_directories(p.project() / "folder");
  // "file" is a regular file where a folder is needed, so the call fails while creating folders,
  // before anything is written.
  EXPECT_EQ(write_file(p.context(), call("write_file", {{"path", "file/a.txt"}, {"content", "x"}})),
            ToolboxResult::fail("cannot create the folder for file/a.txt: File exists"));
  EXPECT_EQ(write_file(p.context(), call("write_file", {{"path", "folder"}, {"content", "x"}})),
            ToolboxResult::fail("cannot write folder: Is a directory"));
}

}  // namespace
}  // namespace zorvi::coding
