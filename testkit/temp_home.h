// A fresh, empty home for one test: sets HOME and XDG_CONFIG_HOME to folders inside a new
// temporary directory and puts the old values back (and removes the directory) when destroyed.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zorvi::testkit {

class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& root() const { return root_; }
  // $HOME
  std::filesystem::path home() const { return root_ / "home"; }
  // $XDG_CONFIG_HOME
  std::filesystem::path config() const { return root_ / "home" / ".config"; }

 private:
  std::filesystem::path root_;
  std::optional<std::string> old_home_;
  std::optional<std::string> old_xdg_;
};

// A new empty temporary directory, removed with its contents when the object dies.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The whole content of a file; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);
// Writes `text` to `path`, making its folders first; throws when it cannot.
void write_file(const std::filesystem::path& path, std::string_view text);
// Leaves a UNIX socket at `path` (bound, then closed: the socket file stays); throws when it
// cannot.
void make_socket_file(const std::filesystem::path& path);

// Holds the FIFO at `path` (links followed) open for reading and never reads it, as a process that
// opened the pipe and then stopped would; closed with the object. Throws when it cannot open it.
class IdleFifoReader {
 public:
  explicit IdleFifoReader(const std::filesystem::path& path);
  ~IdleFifoReader();
  IdleFifoReader(const IdleFifoReader&) = delete;
  IdleFifoReader& operator=(const IdleFifoReader&) = delete;
  // What was written into the pipe and is still in it, taken without waiting.
  std::string take() const;

 private:
  int fd_;
};

// Runs `write` on a thread of its own and answers whether it ended by itself (true) within a
// generous while. A write held by the FIFO at `fifo` (the fault a test looks for) is set free by
// draining the FIFO until it ends, and answers false: the test fails instead of hanging.
bool ends_unheld(const std::function<void()>& write, const std::filesystem::path& fifo);

}  // namespace zorvi::testkit
