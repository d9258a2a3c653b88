#include "base/regular_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>

#include "testkit/child.h"
#include "testkit/temp_home.h"

namespace zorvi::base {
namespace {

namespace fs = std::filesystem;

// Appends `line` to the file at `path` as the program appends to its own files; "written" or the
// error's message.
std::string append(const fs::path& path, std::string_view line) {
  auto file = open_regular(path, O_RDWR | O_APPEND | O_CREAT, 0600);
  if (!file) return file.error().message();
  auto appended = append_line(file->fd.get(), line);
  return appended ? "written" : appended.error().message();
}

// A line that the disk has room for only in part is not written at all: the file keeps its old
// bytes, whatever it ended with and wherever the line is cut (its own line feed, the one that
// goes first after a last line without one, or nothing at all fitting). A cut of the line would
// read as a line of its own: a folder above the one named, say.
TEST(AppendLine, AWriteThatFailsPartWayLeavesTheFileAsItWas) {
  const std::string line = "/work/projects/deep\n";
  const std::string too_large = std::make_error_code(std::errc::file_too_large).message();
  struct Case {
    std::string name;
    std::string before;
    std::size_t room;  // the bytes the file may grow by
    std::string after;
  };
  const Case cases[] = {
      {"cut inside the line", "/work/a\n", 15, "/work/a\n"},
      {"cut before its line feed", "/work/a\n", line.size() - 1, "/work/a\n"},
      {"no room at all", "/work/a\n", 0, "/work/a\n"},
      {"an empty file", "", 6, ""},
      {"cut after the line feed that goes first", "/work/a", 1, "/work/a"},
      {"cut inside, after a last line without a line feed", "/work/a", 9, "/work/a"},
      {"room enough", "/work/a", line.size() + 1, "/work/a\n" + line},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir dir;
    const fs::path file = dir.path() / "list";
    testkit::write_file(file, c.before);
    const bool fits = c.after != c.before;
    EXPECT_EQ(testkit::run_with_file_size_limit(c.before.size() + c.room,
                                                [&] { return append(file, line); }),
              fits ? "written" : too_large);
    EXPECT_EQ(testkit::read_file(file), c.after);
    // With room again, the next line follows the old ones as if nothing had happened.
    ASSERT_EQ(append(file, "/work/b\n"), "written");
    const bool ended = c.after.empty() || c.after.ends_with('\n');
    EXPECT_EQ(testkit::read_file(file), c.after + (ended ? "" : "\n") + "/work/b\n");
  }
}

}  // namespace
}  // namespace zorvi::base
