/*
 * Provides temporary folders, environment restoration, file helpers and FIFO tools for tests.
 * TempDir and TempHome both get a unique folder from make_temp_dir and delete it on destruction.
 * TempHome also changes process-wide environment variables, so two of them alive at once must be
 * destroyed in reverse order for the original values to return.
 */
#include "testkit/temp_home.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace zorvi::testkit {
namespace {

std::filesystem::path make_temp_dir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "zorvi-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so `pattern` holds the real folder name afterwards.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

std::optional<std::string> read_env(const char* name) {
  const char* v = getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

void restore_env(const char* name, const std::optional<std::string>& value) {
  if (value) {
    setenv(name, value->c_str(), 1);
  } else {
    unsetenv(name);
  }
}

}  // namespace

TempDir::TempDir() : path_(make_temp_dir()) {}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports a failed removal without throwing, which matters in a
  // destructor.
  std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const std::filesystem::path& path, std::string_view text) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << text;
  // Closing flushes the buffer, so the check below also catches an error that shows only then.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

void make_socket_file(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A path that exactly fills sun_path is refused too, which leaves room for the terminating zero
  // that the zeroed struct supplies.
  if (path.native().size() >= sizeof address.sun_path) {
    throw std::runtime_error("socket path too long: " + path.string());
  }
  std::memcpy(address.sun_path, path.c_str(), path.native().size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  ::close(fd);
  if (bound != 0) throw std::runtime_error("cannot bind " + path.string());
}

TempHome::TempHome()
    : root_(make_temp_dir()), old_home_(read_env("HOME")), old_xdg_(read_env("XDG_CONFIG_HOME")) {
  // The config folder lies inside home, so this creates both.
  std::filesystem::create_directories(config());
  setenv("HOME", home().c_str(), 1);
  setenv("XDG_CONFIG_HOME", config().c_str(), 1);
}

TempHome::~TempHome() {
  restore_env("HOME", old_home_);
  restore_env("XDG_CONFIG_HOME", old_xdg_);
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

IdleFifoReader::IdleFifoReader(const std::filesystem::path& path)
    : fd_(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)) {
  if (fd_ < 0) throw std::runtime_error("cannot open " + path.string() + " for reading");
}

IdleFifoReader::~IdleFifoReader() { ::close(fd_); }

std::string IdleFifoReader::take() const {
  std::string taken;
  char chunk[4096];
  ssize_t n;
  // Ends on 0, when the pipe is empty and has no writer, or on -1, when it is empty but a writer
  // still holds it.
  while ((n = ::read(fd_, chunk, sizeof chunk)) > 0)
    taken.append(chunk, static_cast<std::size_t>(n));
  return taken;
}

bool ends_unheld(const std::function<void()>& write, const std::filesystem::path& fifo) {
  auto done = std::async(std::launch::async, write);
  if (done.wait_for(std::chrono::seconds(10)) == std::future_status::ready) {
    // get rethrows an exception thrown by `write`, so a failed write reaches the test.
    done.get();
    return true;
  }
  const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  char chunk[65536];
  // Keeps draining until the writer ends, since one emptying may not be enough: a write larger
  // than the pipe's capacity fills it again.
  while (done.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
    while (fd >= 0 && ::read(fd, chunk, sizeof chunk) > 0) {
    }
  }
  if (fd >= 0) ::close(fd);
  done.get();
  return false;
}

}  // namespace zorvi::testkit
