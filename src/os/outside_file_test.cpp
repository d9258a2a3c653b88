#include "os/outside_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <span>
#include <string>

#include "os/fd_posix.h"
#include "testkit/temp_home.h"

namespace zorvi::os {
namespace {

namespace fs = std::filesystem;

class OutsideFileTest : public ::testing::Test {
 protected:
  OutsideFileTest() : root_(fs::canonical(dir_.path())) {
    fs::create_directories(folder());
    fs::create_directories(root_ / "elsewhere");
  }

  fs::path folder() const { return root_ / "folder"; }
  fs::path write(const fs::path& path, std::string_view content) const {
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  testkit::TempDir dir_;
  fs::path root_;
};

// What a reader gives for a file made by `make` at `path`: its text, or "error: " and why.
struct Case {
  std::string name;
  std::function<void(const fs::path& path)> make;
  std::string want;
};

std::string outcome(const std::expected<std::string, std::error_code>& read) {
  return read ? *read : "error: " + read.error().message();
}

TEST_F(OutsideFileTest, ReadsRegularFilesUpToTheLimitAndRefusesEverythingElse) {
  const std::string not_regular = "error: not a regular file";
  const fs::path target = write(root_ / "elsewhere" / "target", "linked");
  const Case cases[] = {
      {"a regular file", [&](const fs::path& p) { write(p, "hello"); }, "hello"},
      {"exactly the limit", [&](const fs::path& p) { write(p, "12345678"); }, "12345678"},
      {"one byte past the limit", [&](const fs::path& p) { write(p, "123456789"); },
       "error: File too large"},
      {"an empty file", [&](const fs::path& p) { write(p, ""); }, ""},
      {"a link to a regular file", [&](const fs::path& p) { fs::create_symlink(target, p); },
       "linked"},
      {"a FIFO nobody writes", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       not_regular},
      {"a link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
       not_regular},
      {"a UNIX socket", [](const fs::path& p) { testkit::make_socket_file(p); }, not_regular},
      {"a link to a UNIX socket",
       [&](const fs::path& p) {
         testkit::make_socket_file(root_ / "elsewhere" / "socket");
         fs::create_symlink(root_ / "elsewhere" / "socket", p);
       },
       not_regular},
      {"a folder", [](const fs::path& p) { fs::create_directory(p); }, "error: Is a directory"},
      {"nothing", [](const fs::path&) {}, "error: No such file or directory"},
  };
  for (const Case& c : cases) {
    const fs::path path = folder() / "file";
    fs::remove_all(path);
    c.make(path);
    EXPECT_EQ(outcome(read_outside_file(path, 8)), c.want) << c.name;
  }
}

// A FIFO with a writer and data in it would not hold a read, yet it is no regular file: every way
// of opening refuses it.
TEST_F(OutsideFileTest, AFifoWithAWriterIsRefused) {
  const fs::path fifo = folder() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int writer = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::write(writer, "data\n", 5), 5);
  EXPECT_EQ(outcome(read_outside_file(fifo, 100)), "error: not a regular file");
  EXPECT_EQ(outcome(read_outside_file_beneath(folder(), fifo, 100)), "error: not a regular file");
  auto opened = OutsideFile::open_unlinked(fifo);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), base::OutsideFileError::NotRegular);
  ::close(writer);
}

TEST_F(OutsideFileTest, BeneathAFolderOnlyLinksThatStayInsideAreFollowed) {
  const std::string outside = "error: leads outside its folder";
  write(root_ / "elsewhere" / "secret", "secret");
  write(folder() / "inside", "inside");
  fs::create_directories(folder() / "sub");
  const Case cases[] = {
      {"a file inside", [&](const fs::path& p) { write(p, "mine"); }, "mine"},
      {"a link to a file inside", [&](const fs::path& p) { fs::create_symlink("../inside", p); },
       "inside"},
      {"a link out of the folder",
       [&](const fs::path& p) { fs::create_symlink(root_ / "elsewhere" / "secret", p); }, outside},
      {"a link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
       outside},
      {"a FIFO inside", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "error: not a regular file"},
      {"a UNIX socket inside", [](const fs::path& p) { testkit::make_socket_file(p); },
       "error: not a regular file"},
      {"a dangling link", [](const fs::path& p) { fs::create_symlink("gone", p); },
       "error: No such file or directory"},
  };
  for (const Case& c : cases) {
    const fs::path path = folder() / "sub" / "file";
    fs::remove_all(path);
    c.make(path);
    EXPECT_EQ(outcome(read_outside_file_beneath(folder(), path, 100)), c.want) << c.name;
  }

  // A linked folder on the way out counts as well.
  fs::remove(folder() / "sub" / "file");
  fs::remove(folder() / "sub");
  fs::create_directory_symlink(root_ / "elsewhere", folder() / "sub");
  EXPECT_EQ(outcome(read_outside_file_beneath(folder(), folder() / "sub" / "secret", 100)),
            outside);
}

TEST_F(OutsideFileTest, UnlinkedOpenRefusesALinkAndGivesSizeAndMode) {
  const fs::path file = write(folder() / "file", "twelve bytes");
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  fs::create_symlink(file, folder() / "link");

  auto opened = OutsideFile::open_unlinked(file);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->size(), 12u);
  EXPECT_EQ(opened->mode(), 0640u);
  EXPECT_EQ(opened->read_rest(100), "twelve bytes");

  auto linked = OutsideFile::open_unlinked(folder() / "link");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), std::errc::too_many_symbolic_link_levels);
}

// A file read whole is read into a buffer of the size it had when it was opened, grown should it
// have grown since, up to the limit and one byte past it: a file that grew within the limit is
// read whole, one that grew past it is too large, and a file whose size says nothing (a /proc
// file, size 0) is read all the same.
TEST_F(OutsideFileTest, ReadsTheRestOfAFileThatGrewSinceItWasOpened) {
  const fs::path file = folder() / "file";
  const std::string start = "start\n";
  std::string grown = start;
  while (grown.size() < 100'000) grown += "a line added after the file was opened\n";
  struct Grow {
    std::string name;
    std::uint64_t limit;
    std::string want;
  };
  const Grow cases[] = {
      {"within the limit", 200'000, grown},
      {"to the limit", grown.size(), grown},
      {"one byte past the limit", grown.size() - 1, "error: File too large"},
      {"far past the limit", 10'000, "error: File too large"},
  };
  for (const Grow& c : cases) {
    write(file, start);
    auto opened = OutsideFile::open(file);
    ASSERT_TRUE(opened) << opened.error().message();
    write(file, grown);
    EXPECT_EQ(outcome(opened->read_rest(c.limit)), c.want) << c.name;
  }

  auto status = read_outside_file("/proc/self/status", 1 << 20);
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_TRUE(status->starts_with("Name:")) << *status;
  EXPECT_NE(status->find("\nVmRSS:"), std::string::npos) << *status;
}

// Some regular files answer a non-blocking read with "would block" (/proc/kmsg while the kernel has
// nothing to say, a file on a file system of that kind). The reader's descriptors stay
// non-blocking and that answer is an error, never a wait. An empty pipe whose writer stays open
// answers the same way, and unlike those files it is there for every user on every machine.
TEST(ReadSome, WouldBlockIsAnErrorAndTheDescriptorStaysNonBlocking) {
  auto pipe = posix::make_pipe();
  ASSERT_TRUE(pipe);
  auto& [reader, writer] = *pipe;
  ASSERT_FALSE(posix::set_nonblocking(reader.get()));
  std::array<char, 8> buffer{};

  auto nothing_yet = posix::read_some(reader.get(), buffer);
  ASSERT_FALSE(nothing_yet);
  EXPECT_EQ(nothing_yet.error(), std::errc::resource_unavailable_try_again);
  EXPECT_NE(::fcntl(reader.get(), F_GETFL) & O_NONBLOCK, 0);

  ASSERT_EQ(::write(writer.get(), "ok", 2), 2);
  EXPECT_EQ(posix::read_some(reader.get(), buffer), 2u);
  writer.reset();
  EXPECT_EQ(posix::read_some(reader.get(), buffer), 0u);
}

// A source read into a buffer of its own: some file systems answer a few kilobytes per read
// anywhere in a file, so a short answer never means the end; only 0 does. A source that fills the
// buffer is too large, and an error part way is the error.
TEST(ReadUntilEnd, ReadsEveryAnswerUntilTheEnd) {
  std::string lines;
  for (int i = 1; i <= 20'001; ++i) lines += "line " + std::to_string(i) + "\n";
  const std::string long_first_line = std::string(4096, 'x') + "\nafter the first page\n";
  struct Case {
    std::string name;
    std::string source;
    std::size_t per_answer;  // at most this many bytes per call
    std::size_t buffer;
    std::string want;  // "all of it", or "error: " and why
    bool fails_after_first = false;
  };
  auto error = [](std::errc code) { return "error: " + std::make_error_code(code).message(); };
  const Case cases[] = {
      {"all at once", lines, lines.size() + 1, lines.size() + 1, "all of it"},
      {"a page at a time", lines, 4096, lines.size() + 1, "all of it"},
      {"a page, then the rest", long_first_line, 4096, 10'000, "all of it"},
      {"three bytes at a time", long_first_line, 3, long_first_line.size() + 1, "all of it"},
      {"empty", "", 4096, 10, "all of it"},
      {"filling the buffer", lines, 4096, lines.size(), error(std::errc::file_too_large)},
      {"filling it a byte at a time", "abc", 1, 3, error(std::errc::file_too_large)},
      {"an error after a short answer", "abc\nfails here", 4, 100, error(std::errc::io_error),
       true},
  };
  for (const Case& c : cases) {
    std::size_t at = 0;
    const ReadSome read_some =
        [&](std::span<char> out) -> std::expected<std::size_t, std::error_code> {
      if (c.fails_after_first && at > 0) {
        return std::unexpected(std::make_error_code(std::errc::io_error));
      }
      const std::size_t n = std::min({out.size(), c.per_answer, c.source.size() - at});
      c.source.copy(out.data(), n, at);
      at += n;
      return n;
    };
    std::string buffer(c.buffer, '\0');
    const auto read = read_until_end(std::span<char>(buffer), read_some);
    std::string outcome;
    if (!read) {
      outcome = "error: " + read.error().message();
    } else if (buffer.substr(0, *read) == c.source) {
      outcome = "all of it";
    } else {
      outcome = std::to_string(*read) + " bytes, not the " + std::to_string(c.source.size());
    }
    EXPECT_EQ(outcome, c.want) << c.name;
  }
}

TEST_F(OutsideFileTest, ReadsTheRestIntoABufferThatMustHoldIt) {
  const fs::path file = write(folder() / "file", "twelve bytes");
  std::string buffer(13, '\0');
  auto opened = OutsideFile::open(file);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->read_rest_into(std::span<char>(buffer)), 12u);
  EXPECT_EQ(buffer.substr(0, 12), "twelve bytes");

  auto again = OutsideFile::open(file);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->read_rest_into(std::span<char>(buffer).first(12)),
            std::unexpected(std::make_error_code(std::errc::file_too_large)));
}

}  // namespace
}  // namespace zorvi::os
