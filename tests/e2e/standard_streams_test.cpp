// zorvi started with one of its standard descriptors closed (`zorvi <&-`, `zorvi >&-`): the
// closed one reads as the end of input or takes what is written and drops it, and no descriptor
// the program opens later (its connection to the platform, among others) takes that number, to
// be read as the console or to receive what the program prints.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "os/process.h"
#include "tests/e2e/project_session.h"

namespace zorvi::e2e {
namespace {

using StandardStreamsTest = ProjectSessionTest;

// Where descriptor `fd` of process `pid` leads: "/dev/null", "socket:[…]", a file's path.
std::string descriptor_target(int pid, int fd) {
  std::error_code error;
  const auto target = std::filesystem::read_symlink(
      "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), error);
  return error ? "(closed)" : target.string();
}

TEST_F(StandardStreamsTest, AClosedStandardDescriptorIsTheNullDeviceForTheWholeRun) {
  struct Case {
    int fd;
    std::vector<std::string> args;
    std::string watched;  // the request during which the descriptor is looked at
    testkit::Reply answer;
    int code;
  };
  const Case cases[] = {
      // The session waits for requests on standard input: closed, it is at the end of input
      // and ends, instead of waiting on a socket of its own that nobody writes to.
      {STDIN_FILENO,
       {},
       "/api/v1/me/models",
       testkit::reply_json(200, testkit::FakePlatform::kModels),
       0},
      // What whoami prints is dropped, not written to a connection of its own.
      {STDOUT_FILENO,
       {"whoami"},
       "/api/v1/me",
       testkit::reply_json(200, testkit::FakePlatform::kMe),
       0},
      // So is its error line.
      {STDERR_FILENO, {"whoami"}, "/api/v1/me", testkit::reply(500, "down"), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("descriptor " + std::to_string(c.fd) + " closed");
    std::promise<int> started;
    std::shared_future<int> pid = started.get_future().share();
    auto looked = std::make_shared<std::promise<std::string>>();
    std::future<std::string> target = looked->get_future();
    auto first = std::make_shared<std::atomic<bool>>(true);
    platform_.server().on("GET", c.watched,
                          [looked, pid, first, c](const testkit::RecordedRequest&) {
                            if (first->exchange(false))
                              looked->set_value(descriptor_target(pid.get(), c.fd));
                            return c.answer;
                          });
    // The shell closes the descriptor and becomes zorvi.
    std::vector<std::string> argv = {
        "/bin/sh", "-c", "exec \"$0\" \"$@\" " + std::to_string(c.fd) + ">&-", ZORVI_BINARY};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto process = os::Process::spawn(
        {.argv = argv, .folder = project_, .env = {{"BROWSER", "true"}, {"LC_ALL", "C.UTF-8"}}});
    ASSERT_TRUE(process.has_value()) << process.error().message();
    started.set_value(process->pid());
    const auto output = process->collect(1 << 20, deadline_after(kWaitLimit));
    if (!output) {
      ADD_FAILURE() << "zorvi did not end: " << output.error().message() << "\n"
                    << thread_stacks(process->pid());
      continue;
    }
    EXPECT_EQ(output->status.code, c.code) << output->err.bytes;
    if (target.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
      EXPECT_EQ(target.get(), "/dev/null");
    } else {
      ADD_FAILURE() << "no " << c.watched << " request";
    }
    // Nothing fails for want of the closed descriptor.
    if (c.fd == STDOUT_FILENO) {
      EXPECT_EQ(output->err.bytes, "");
    }
    if (c.fd == STDERR_FILENO) {
      EXPECT_EQ(output->out.bytes, "");
    }
  }
}

}  // namespace
}  // namespace zorvi::e2e
