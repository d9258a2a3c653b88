/*
 * Exercises the one-time telemetry setup from start to finish, each case in a child process
 * because the installed pipeline can't be replaced. A body prepares the environment, calls
 * init_once, logs a small fixed span where output matters, and returns 0 or the 1 from a failed
 * CHILD_CHECK. The parent sees only that exit code. Results are read from captured standard error,
 * the log file or a fake collector.
 */
#include "base/log/telemetry.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>

#include "base/log/rolling_file.h"
#include "testkit/fake_otlp_collector.h"
#include "testkit/temp_home.h"

namespace zorvi::base::log {
namespace {

using namespace std::chrono_literals;

// init_once installs once per process, so each case runs in a child process of its own. The body
// answers 0 when every check held; CHILD_CHECK prints the failed condition.
#define CHILD_CHECK(cond)                                                     \
  do {                                                                        \
    if (!(cond)) {                                                            \
      std::fprintf(stderr, "check failed at line %d: %s\n", __LINE__, #cond); \
      return 1;                                                               \
    }                                                                         \
  } while (0)

// The "threadsafe" style runs the test binary afresh for the child, so no threads or pipeline are
// inherited from the parent. _Exit skips static destructors and doesn't flush stdio, which is why
// the streams are flushed just before it.
void in_child_process(const std::function<int()>& body) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const int failed = body();
        std::fflush(nullptr);
        std::_Exit(failed);
      },
      ::testing::ExitedWithCode(0), "");
}

// Redirects standard error (the file descriptor) into a temporary file while alive.
class StderrCapture {
 public:
  // The file is unlinked as soon as it is open, so it lives only through its descriptor and
  // nothing is left in /tmp. Call finish before any CHILD_CHECK, since a failure message printed
  // during the capture would end up in this file.
  StderrCapture() {
    // A writable array is required because mkstemp replaces the X characters in place.
    char name[] = "/tmp/zorvi-stderr-XXXXXX";
    fd_ = ::mkstemp(name);
    ::unlink(name);
    // Keeps a second descriptor to the real standard error, which dup2 is about to detach from its
    // usual number.
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fd_, STDERR_FILENO);
  }
  // Restores standard error and answers what was written meanwhile.
  std::string finish() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    // fd_ and the redirected descriptor share one file offset, which stands at the end after the
    // writes. Without the rewind below, the read would find nothing.
    std::string text;
    ::lseek(fd_, 0, SEEK_SET);
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd_, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
    ::close(fd_);
    return text;
  }

 private:
  int fd_ = -1;
  int saved_ = -1;
};

// Produces a span holding two events. The locals are destroyed in reverse order, so the span is
// left before it is closed, and outputs that report closing do so before this function returns.
void log_a_little() {
  Span span =
      ZORVI_SPAN(Level::Info, "app::session", "invoke_agent", {"gen_ai.agent.name", "coder"});
  auto in = span.enter();
  ZORVI_ERROR("app::session", "something failed", {"code", 7});
  ZORVI_WARN("app::session", "a warning");
}

TEST(Telemetry, SuppressedConsoleWritesNothing) {
  in_child_process([] {
    // A ZORVI_LOG inherited from the developer's shell would take precedence over the configured
    // directives and change the outcome.
    unsetenv("ZORVI_LOG");
    StderrCapture err;
    auto guard = telemetry::init_once(TelemetryConfig{}, Console::Suppressed);
    // Shows that a pipeline is in place, so the empty output checked below can't be explained by
    // logging being disabled.
    const bool installed = enabled(Level::Info, "app::session");
    log_a_little();
    const std::string written = err.finish();
    CHILD_CHECK(guard.has_value());
    CHILD_CHECK(!guard->has_provider());
    CHILD_CHECK(installed);
    CHILD_CHECK(written.empty());
    return 0;
  });
}

TEST(Telemetry, ShownConsoleWritesToStandardError) {
  in_child_process([] {
    unsetenv("ZORVI_LOG");
    // With NO_COLOR set the text must be free of escape sequences, which lets the check below
    // compare whole fragments and look for a stray ESC byte.
    setenv("NO_COLOR", "1", 1);
    StderrCapture err;
    auto guard = telemetry::init_once(TelemetryConfig{}, Console::Shown);
    log_a_little();
    const std::string written = err.finish();
    CHILD_CHECK(guard.has_value());
    CHILD_CHECK(written.find(" ERROR invoke_agent{gen_ai.agent.name=\"coder\"}: app::session: "
                             "something failed code=7\n") != std::string::npos);
    CHILD_CHECK(written.find("close time.busy=") != std::string::npos);
    CHILD_CHECK(written.find('\x1b') == std::string::npos);
    return 0;
  });
  // The JSON format needs a child of its own, because a second init_once in the first one would be
  // ignored.
  in_child_process([] {
    unsetenv("ZORVI_LOG");
    StderrCapture err;
    TelemetryConfig config;
    config.json_console = true;
    auto guard = telemetry::init_once(config, Console::Shown);
    log_a_little();
    const std::string written = err.finish();
    CHILD_CHECK(guard.has_value());
    CHILD_CHECK(written.starts_with("{\"timestamp\":\""));
    CHILD_CHECK(written.find("\"fields\":{\"message\":\"something failed\",\"code\":7}") !=
                std::string::npos);
    return 0;
  });
}

// The second configuration differs in both level and folder. Info staying off shows that "trace"
// was not applied, and the absent folder shows that set_up did not run at all.
TEST(Telemetry, SecondCallChangesNothing) {
  in_child_process([] {
    unsetenv("ZORVI_LOG");
    testkit::TempDir tmp;
    TelemetryConfig first;
    first.directives = "warn";
    CHILD_CHECK(telemetry::init_once(first, Console::Suppressed).has_value());
    TelemetryConfig second;
    second.directives = "trace";
    second.log_directory = tmp.path() / "logs";
    auto guard = telemetry::init_once(second, Console::Suppressed);
    CHILD_CHECK(guard.has_value());
    CHILD_CHECK(!guard->has_provider());
    CHILD_CHECK(!enabled(Level::Info, "app"));
    CHILD_CHECK(enabled(Level::Warn, "app"));
    CHILD_CHECK(!std::filesystem::exists(tmp.path() / "logs"));
    return 0;
  });
}

TEST(Telemetry, FailedCallInstallsNothingAndALaterOneMay) {
  in_child_process([] {
    unsetenv("ZORVI_LOG");
    TelemetryConfig bad;
    // This value passes the non-empty check and is refused while the exporter's configuration is
    // built, which comes before anything is installed.
    bad.otlp_endpoint = "not a url";
    auto failed = telemetry::init_once(bad, Console::Suppressed);
    CHILD_CHECK(!failed.has_value());
    CHILD_CHECK(failed.error().kind == TelemetryError::Kind::Exporter);
    CHILD_CHECK(failed.error().message ==
                "invalid exporter configuration: the endpoint is not a valid URL");
    CHILD_CHECK(!enabled(Level::Error, "app"));
    // Can succeed because the failed attempt left the installed flag false.
    CHILD_CHECK(telemetry::init_once(TelemetryConfig{}, Console::Suppressed).has_value());
    CHILD_CHECK(enabled(Level::Info, "app"));
    return 0;
  });
}

TEST(Telemetry, FilterVariableWinsWhenItParses) {
  struct Case {
    const char* variable;  // null: unset
    bool debug_enabled;
    bool info_enabled;
  };
  // Against the default "info", "debug" widens and "error" narrows, so a variable that parses
  // replaces the directives instead of adding to them. The unknown level, the empty value and the
  // invalid UTF-8 byte each fall back to "info": debug off, info on.
  for (const Case c :
       {Case{"debug", true, true}, Case{"agent=loud", false, true}, Case{"", false, true},
        Case{"\xff", false, true}, Case{"error", false, false}}) {
    in_child_process([c] {
      setenv("ZORVI_LOG", c.variable, 1);
      CHILD_CHECK(telemetry::init_once(TelemetryConfig{}, Console::Suppressed).has_value());
      CHILD_CHECK(enabled(Level::Debug, "agent") == c.debug_enabled);
      CHILD_CHECK(enabled(Level::Info, "agent") == c.info_enabled);
      return 0;
    });
  }
  // There is nothing to fall back to after the configured directives, so an unknown level there
  // fails the call.
  in_child_process([] {
    unsetenv("ZORVI_LOG");
    TelemetryConfig config;
    config.directives = "loud";
    auto failed = telemetry::init_once(config, Console::Suppressed);
    CHILD_CHECK(!failed.has_value());
    CHILD_CHECK(failed.error().kind == TelemetryError::Kind::Filter);
    // Comparing with 0 requires the message to begin with this text, while leaving its ending
    // open.
    CHILD_CHECK(failed.error().message.find("invalid filter directive `loud`") == 0);
    return 0;
  });
}

TEST(Telemetry, LogDirectoryThatCannotBeCreated) {
  in_child_process([] {
    unsetenv("ZORVI_LOG");
    testkit::TempDir tmp;
    // A plain file in the parent's place makes the folder impossible to create, whatever rights
    // the test runs with.
    std::ofstream(tmp.path() / "file") << "x";
    TelemetryConfig config;
    config.log_directory = tmp.path() / "file" / "logs";
    auto failed = telemetry::init_once(config, Console::Suppressed);
    CHILD_CHECK(!failed.has_value());
    CHILD_CHECK(failed.error().kind == TelemetryError::Kind::LogDirectory);
    CHILD_CHECK(failed.error().message == "Not a directory");
    CHILD_CHECK(!enabled(Level::Error, "app"));
    return 0;
  });
}

TEST(Telemetry, WritesTheDailyLogFile) {
  in_child_process([] {
    unsetenv("ZORVI_LOG");
    testkit::TempDir tmp;
    TelemetryConfig config;
    config.log_directory = tmp.path() / "a" / "logs";
    CHILD_CHECK(telemetry::init_once(config, Console::Suppressed).has_value());
    log_a_little();
    const auto file = *config.log_directory /
                      RollingFile::file_name("zorvi.log", std::chrono::system_clock::now());
    // Can be read without any flush or shutdown, since the line is written to the file by the
    // thread that logged it.
    const std::string text = testkit::read_file(file);
    CHILD_CHECK(text.find("\"fields\":{\"message\":\"something failed\",\"code\":7}") !=
                std::string::npos);
    CHILD_CHECK(text.find("\"message\":\"close\"") != std::string::npos);
    struct stat st {};
    CHILD_CHECK(::stat(file.c_str(), &st) == 0 && (st.st_mode & 0777) == 0600);
    CHILD_CHECK(::stat(config.log_directory->c_str(), &st) == 0 && (st.st_mode & 0777) == 0700);
    // The intermediate folder is checked as well, because it too was missing and had to be created
    // private.
    CHILD_CHECK(::stat((tmp.path() / "a").c_str(), &st) == 0 && (st.st_mode & 0777) == 0700);
    return 0;
  });
}

TEST(Telemetry, ExportsSpansWithTheServiceResource) {
  in_child_process([] {
    unsetenv("ZORVI_LOG");
    // OTEL_SERVICE_NAME is the standard OpenTelemetry override for the service name and could
    // replace the "zorvi" expected below.
    unsetenv("OTEL_SERVICE_NAME");
    testkit::FakeOtlpCollector collector;
    TelemetryConfig config;
    config.otlp_endpoint = collector.url("/v1/traces");
    auto guard = telemetry::init_once(config, Console::Suppressed);
    CHILD_CHECK(guard.has_value());
    CHILD_CHECK(guard->has_provider());
    log_a_little();
    // Spans are exported in batches, so the shutdown is what ensures the queued one has reached
    // the collector before it is inspected.
    CHILD_CHECK(guard->shutdown(5s).has_value());
    auto again = guard->shutdown(5s);
    CHILD_CHECK(!again.has_value() &&
                again.error().kind == otlp::ShutdownError::Kind::AlreadyShutdown);
    const auto spans = collector.spans();
    CHILD_CHECK(spans.size() == 1);
    CHILD_CHECK(spans[0].name == "invoke_agent");
    CHILD_CHECK(spans[0].scope == "zorvi");
    CHILD_CHECK(spans[0].resource_attribute("service.name") == Value("zorvi"));
    CHILD_CHECK(spans[0].resource_attribute("service.version") == Value("2.5.2"));
    // The error and the warning were logged inside the span, so they arrive as its events and not
    // as spans of their own.
    CHILD_CHECK(spans[0].events.size() == 2);
    return 0;
  });
}

TEST(Telemetry, EmptyEndpointMeansNoExport) {
  in_child_process([] {
    unsetenv("ZORVI_LOG");
    TelemetryConfig config;
    // Present but empty, which set_up treats like an absent endpoint: no processor is started, and
    // shutdown on the resulting guard succeeds at once.
    config.otlp_endpoint = "";
    auto guard = telemetry::init_once(config, Console::Suppressed);
    CHILD_CHECK(guard.has_value());
    CHILD_CHECK(!guard->has_provider());
    CHILD_CHECK(guard->shutdown(1s).has_value());
    return 0;
  });
}

TEST(Telemetry, AnotherInstalledPipelineIsAnInstallError) {
  in_child_process([] {
    unsetenv("ZORVI_LOG");
    // Takes the global slot without going through init_once, whose own flag therefore stays false.
    // The call below runs all of set_up and is refused only at the final install step.
    CHILD_CHECK(set_global_default(
        std::make_shared<Dispatch>(Filter(), std::vector<std::shared_ptr<Output>>{})));
    auto failed = telemetry::init_once(TelemetryConfig{}, Console::Suppressed);
    CHILD_CHECK(!failed.has_value());
    CHILD_CHECK(failed.error().kind == TelemetryError::Kind::Install);
    CHILD_CHECK(failed.error().message == "a global default trace dispatcher has already been set");
    return 0;
  });
}

}  // namespace
}  // namespace zorvi::base::log
