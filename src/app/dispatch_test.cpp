/*
 * Runs complete command lines through `dispatch` inside the test process and compares what they
 * print and how they fail. The fixture gives every test a temporary home, helpers to write and
 * read the configuration file there, and `run`, which packs the printed text and the failure into
 * an `Outcome`. The crash test is different: it calls `run_main` in child processes, because the
 * exit code is what it is about.
 */
#include "app/dispatch.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/entry.h"
#include "base/sync/task.h"
#include "os/panic.h"
#include "platform/config.h"
#include "testkit/temp_home.h"

namespace zorvi::app {
namespace {

namespace fs = std::filesystem;

// One in-process run: what the command printed and how it ended.
struct Outcome {
  // Kept even when the run failed, so that a test can check that nothing was printed before the
  // error.
  std::string out;
  std::optional<RunFailure> failure;

  // The display text of the command's error; empty when there is none.
  std::string error() const {
    if (!failure) return "";
    if (const auto* e = std::get_if<platform::ClientError>(&*failure)) return e->display();
    // A parser exit also gives a text, such as `parser exit 2`, so a test that expects no error
    // fails on it with a readable message.
    return "parser exit " + std::to_string(std::get<cli::Exit>(*failure).status);
  }
};

class DispatchTest : public ::testing::Test {
 protected:
  // `args` leaves out the program name, as `dispatch` expects.
  Outcome run(std::vector<std::string> args) {
    std::ostringstream out;
    auto result = dispatch(args, out);
    Outcome outcome{out.str(), std::nullopt};
    if (!result) outcome.failure = std::move(result.error());
    return outcome;
  }
  fs::path config_file() const { return home_.config() / "zorvi" / "config.toml"; }
  // The folder is created first because an output stream does not create folders. The stream is a
  // temporary, closed at the end of its statement, so the text is in the file before the next run
  // reads it.
  void write_config(const std::string& text) const {
    fs::create_directories(config_file().parent_path());
    std::ofstream(config_file(), std::ios::binary) << text;
  }
  std::string read_config() const { return testkit::read_file(config_file()); }

  // GoogleTest builds a new fixture object for each test, so no configuration file is carried from
  // one test to another.
  testkit::TempHome home_;
};

// The escape character and the carriage return become visible text, `U+001B` and `U+000D`, while
// the `[2J` after the escape is ordinary text and stays. For a destination that is no terminal,
// the bytes are unchanged.
TEST(ErrorLine, NeutralisesControlsOnlyForATerminal) {
  const auto error = platform::ClientError::server(500, "bad\x1b[2J\rthing");
  EXPECT_EQ(error_line(error, true), "zorvi: Server error 500: badU+001B[2JU+000Dthing\n");
  EXPECT_EQ(error_line(error, false), "zorvi: Server error 500: bad\x1b[2J\rthing\n");
}

// A run that would end with 0 fails when a task of the program crashed on the way: a crashed
// screen ends the session as if its person had left, and that is no success. Each case runs in a
// process of its own, since a crash marks its process for good.
TEST_F(DispatchTest, ACrashedTaskFailsARunThatWouldEndWell) {
  // In this style the child starts the test binary afresh instead of going on from a fork, which
  // matters in a process that may have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The two commands reach status 0 by different ways: `config show` as a successful command,
  // `--version` as a parser exit. The crash must override both.
  const std::vector<std::vector<const char*>> commands = {{"zorvi", "config", "show"},
                                                          {"zorvi", "--version"}};
  for (const std::vector<const char*>& command : commands) {
    for (const bool crash : {false, true}) {
      SCOPED_TRACE(std::string(command[1]) + (crash ? " after a crash" : ""));
      // The block leaves with the status of `run_main`, so the parent sees the program's real exit
      // code. The empty pattern accepts whatever was written to standard error.
      EXPECT_EXIT(
          {
            if (crash) {
              (void)base::set_crash_handler([](std::string_view, std::string_view) {});
              // Joined before `run_main` starts, so the crash already lies behind when the command
              // ends.
              base::Task("boom", [] { throw std::runtime_error("out of memory"); }).join();
            }
            std::vector<char*> argv;
            for (const char* arg : command) argv.push_back(const_cast<char*>(arg));
            std::_Exit(run_main(static_cast<int>(argv.size()), argv.data()));
          },
          ::testing::ExitedWithCode(crash ? os::kPanicExitCode : 0), "");
    }
  }
}

TEST_F(DispatchTest, ConfigShowWithoutFileShowsPathDefaultServerAndNoToken) {
  const Outcome r = run({"config", "show"});
  EXPECT_EQ(r.error(), "");
  EXPECT_EQ(r.out, "Path:   " + config_file().string() +
                       "\nServer: https://platform.zorvi.example\nToken:  (none)\n");
}

TEST_F(DispatchTest, ConfigShowTellsTheOverrideApartAndNeverPrintsTheToken) {
  write_config("server_url = \"https://p.test\"\ntoken = \"zorvi_pat_secret\"\n");
  const std::string head = "Path:   " + config_file().string() + "\nServer: https://p.test\n";
  // An override equal to the stored address adds no line. In the next run the trailing slash alone
  // makes the addresses differ, so the line appears.
  EXPECT_EQ(run({"config", "show", "--server", "https://p.test"}).out, head + "Token:  set\n");
  EXPECT_EQ(run({"-s", "https://p.test/", "config", "show"}).out,
            head + "        (--server override, this run only: https://p.test/)\nToken:  set\n");
}

// Three addresses are in play: the stored one, the override and the new one. The new one must be
// saved with its slash, the override must not leak into the file, and the token and the known
// device must survive because the whole loaded configuration is written back.
TEST_F(DispatchTest, ConfigSetStoresTheServerAsTypedAndKeepsTheRest) {
  write_config("server_url = \"https://old.test\"\ntoken = \"t-1\"\nknown_device = \"d-1\"\n");
  const Outcome r =
      run({"--server", "https://other.test", "config", "set", "server", "https://new.test/"});
  EXPECT_EQ(r.error(), "");
  EXPECT_EQ(r.out, "Updated.\n");
  const platform::CliConfig saved = platform::load_config().value();
  EXPECT_EQ(saved.server_url, "https://new.test/");
  EXPECT_EQ(saved.token, "t-1");
  EXPECT_EQ(saved.known_device, "d-1");
}

TEST_F(DispatchTest, ConfigSetRefusesOtherKeysAndWritesNothing) {
  // The capital letter is the point: keys are compared exactly.
  const Outcome r = run({"config", "set", "Server", "x"});
  EXPECT_EQ(r.error(), "unknown config key `Server` (known: server)");
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(fs::exists(config_file()));
}

TEST_F(DispatchTest, ConfigSetReportsAFailedSaveAsIo) {
  // A file where the configuration's folder should be: nothing to read, nowhere to save.
  fs::create_directories(home_.config());
  std::ofstream(home_.config() / "zorvi") << "not a folder";
  const Outcome r = run({"config", "set", "server", "https://new.test"});
  // The message names the folder it could not make.
  EXPECT_EQ(r.error(), "I/O error: failed to create folder " + (home_.config() / "zorvi").string() +
                           ": File exists");
  // `Updated.` is printed only after a successful save, so nothing may appear here.
  EXPECT_EQ(r.out, "");
}

TEST_F(DispatchTest, ConfigClearRemovesTheFileThenSaysItIsClear) {
  // The text is deliberately not valid TOML: clearing has to work without parsing the file.
  write_config("server_url = [not toml");
  const Outcome first = run({"config", "clear"});
  EXPECT_EQ(first.error(), "");
  EXPECT_EQ(first.out, "Cleared " + config_file().string() + ".\n");
  EXPECT_FALSE(fs::exists(config_file()));
  // Only the file goes; its folder stays.
  EXPECT_TRUE(fs::is_directory(config_file().parent_path()));
  EXPECT_EQ(run({"config", "clear"}).out,
            "Already clear (" + config_file().string() + " does not exist).\n");
}

// A folder in the file's place is neither deleted nor taken for already clear: the system's error
// is reported.
TEST_F(DispatchTest, ConfigClearDoesNotRemoveAFolderOfThatName) {
  fs::create_directories(config_file());
  EXPECT_EQ(run({"config", "clear"}).error(), "I/O error: Is a directory");
  EXPECT_TRUE(fs::is_directory(config_file()));
}

TEST_F(DispatchTest, UnreadableConfigStopsCommandsThatReadIt) {
  write_config("server_url = [not toml");
  // The empty argument list stands for plain `zorvi`, which becomes the `code` command and so
  // reads the file as well.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"config", "show"}, {"whoami"}, {}}) {
    const Outcome r = run(args);
    EXPECT_TRUE(
        r.error().starts_with("I/O error: failed to parse TOML from " + config_file().string()))
        << r.error();
    EXPECT_EQ(r.out, "");
  }
  // The commands that never read it still work.
  EXPECT_EQ(run({"completion", "fish"}).error(), "");
}

// An address that cannot be requested is refused before anything is asked or sent, naming where
// it was given: one holding NUL would be read only up to the NUL, and the token sent to that
// shorter address. The commands that never reach the platform still run.
TEST_F(DispatchTest, AnUnusableServerAddressIsRefusedNamingWhereItWasGiven) {
  // The doubled backslash writes the six characters of a TOML escape into the file, and the TOML
  // reader turns them into one NUL inside the address. The expected message shows it as `\0`.
  write_config("server_url = \"http://127.0.0.1:1\\u0000/x\"\ntoken = \"t\"\n");
  const std::string in_file = "(server_url in " + config_file().string() + ")";
  // The first two cases take the broken address from the file. The others give `--server`, and the
  // error then names the flag although the file is broken too; the empty value shows that a flag
  // counts as given even without text.
  const struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"whoami"},
       R"(the server address "http://127.0.0.1:1\0/x" )" + in_file +
           " cannot be used: invalid URL: it holds a NUL character"},
      {{"budget", "show"},
       R"(the server address "http://127.0.0.1:1\0/x" )" + in_file +
           " cannot be used: invalid URL: it holds a NUL character"},
      {{"--server", "", "login"},
       R"(the server address "" (--server) cannot be used: invalid URL: Bad scheme)"},
      {{"-s", "127.0.0.1:1", "models"},
       R"(the server address "127.0.0.1:1" (--server) cannot be used: invalid URL: Unsupported )"
       "URL scheme"},
      {{"-s", "ftp://127.0.0.1:1", "whoami"},
       R"(the server address "ftp://127.0.0.1:1" (--server) cannot be used: URL scheme is not )"
       "allowed: ftp"},
  };
  for (const auto& c : cases) {
    const Outcome r = run(c.args);
    EXPECT_EQ(r.error(), c.error) << c.args.back();
    EXPECT_EQ(r.out, "") << c.args.back();
  }
  // Both commands run with the same broken address still stored, since they are exempt from the
  // address check.
  EXPECT_EQ(run({"config", "show"}).error(), "");
  EXPECT_EQ(run({"logout"}).error(), "");
}

TEST_F(DispatchTest, CompletionWritesTheScriptOnly) {
  const Outcome r = run({"completion", "bash"});
  EXPECT_EQ(r.error(), "");
  // Looks for the bash builtin call that registers a completion function, not for the full script
  // text.
  EXPECT_NE(r.out.find("complete -F"), std::string::npos);
}

// Help counts as a parser exit with status 0 for standard output, while `budget` without a verb is
// a usage error with status 2.
TEST_F(DispatchTest, ParserEndsAreHandedBackUntouched) {
  const Outcome help = run({"help", "budget"});
  ASSERT_TRUE(help.failure);
  const auto& exit = std::get<cli::Exit>(*help.failure);
  EXPECT_EQ(exit.status, 0);
  EXPECT_EQ(exit.stream, cli::Stream::Stdout);
  EXPECT_EQ(std::get<cli::Exit>(*run({"budget"}).failure).status, 2);
}

TEST_F(DispatchTest, McpRunsWithoutTheConfigurationAndSaysWhatIsMissing) {
  EXPECT_EQ(run({"mcp", "inspect", "  "}).error(), "name an MCP server: an address or a command");
  // `[]` is valid JSON but an array, so it is refused as arguments.
  EXPECT_EQ(run({"mcp", "call", "x", "t", "[]"}).error(), "arguments must be a JSON object");
}

}  // namespace
}  // namespace zorvi::app
