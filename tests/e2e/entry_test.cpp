// The program's entry and dispatcher seen from outside: exit codes, where the parser's texts go,
// the error line, the configuration step, `config` and `completion`.
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "os/files.h"
#include "testkit/shell_run.h"
#include "testkit/temp_home.h"
#include "tests/e2e/harness.h"

namespace zorvi::e2e {
namespace {

namespace fs = std::filesystem;

// The expected help texts are read from the source tree at run time, so a change to the help
// output needs the matching file under src/cli/testdata updated too.
std::string golden(const std::string& name) {
  return testkit::read_file(fs::path(ZORVI_SOURCE_DIR) / "src/cli/testdata" / name);
}

TEST_F(ZorviTest, ParserEndsWithItsOwnCodesAndStreams) {
  expect_cases({
      {.args = {"--version"}, .out = "zorvi 2.12.0\n"},
      {.args = {"-V"}, .out = "zorvi 2.12.0\n"},
      {.args = {"--help"}, .out = golden("root_long.txt")},
      {.args = {"-h"}, .out = golden("root_short.txt")},
      {.args = {"help", "budget"}, .out = golden("budget_long.txt")},
      {.args = {"bogus"},
       .code = 2,
       .err = "error: unrecognized subcommand 'bogus'\n\nUsage: zorvi [OPTIONS] [COMMAND]\n\n"
              "For more information, try '--help'.\n"},
      {.args = {"code", "--remote"},
       .code = 2,
       .err = "error: unexpected argument '--remote' found\n\nUsage: zorvi code [OPTIONS]\n\n"
              "For more information, try '--help'.\n"},
  });
  // A group alone shows its help on standard error and fails as a usage error.
  const Result group = zorvi({"budget"});
  EXPECT_EQ(group.code, 2);
  EXPECT_EQ(group.out, "");
  // Compared with the live `-h` output rather than a golden file: the text must be the same, and
  // only the stream and the exit code differ.
  EXPECT_EQ(group.err, zorvi({"budget", "-h"}).out);
  // Neither help nor a usage error reaches the configuration step.
  write_config("server_url = [broken");
  // `config show` exits with 1 on this same broken file, so 0 and 2 here show that parsing ended
  // the run before the file was read.
  EXPECT_EQ(zorvi({"--version"}).code, 0);
  EXPECT_EQ(zorvi({"--frobnicate"}).code, 2);
}

// The cases build on each other through one config file, so their order matters. The rejected key
// `Server` leaves no file behind, which is why the `clear` after it finds nothing; the later `set`
// creates the file, the first `clear` after that removes it and the second is again a no-op. The
// trailing slash is stored as typed, and `-s` changes only what is shown for that run.
TEST_F(ZorviTest, ConfigShowSetClear) {
  expect_cases({
      {.args = {"config", "show"},
       .out = "Path:   {config}\nServer: https://platform.zorvi.example\nToken:  (none)\n"},
      {.args = {"config", "set", "Server", "x"},
       .code = 1,
       .err = "zorvi: unknown config key `Server` (known: server)\n"},
      {.args = {"config", "clear"}, .out = "Already clear ({config} does not exist).\n"},
      {.args = {"config", "set", "server", "{server}/"}, .out = "Updated.\n"},
      {.args = {"--json", "config", "show"},
       .out = "Path:   {config}\nServer: {server}/\nToken:  (none)\n"},
      {.args = {"config", "show", "-s", "{server}"},
       .out = "Path:   {config}\nServer: {server}/\n"
              "        (--server override, this run only: {server})\nToken:  (none)\n"},
      {.args = {"config", "clear"}, .out = "Cleared {config}.\n"},
      {.args = {"config", "clear"}, .out = "Already clear ({config} does not exist).\n"},
  });
  // Holds even though the stored server was the fake platform itself: `config` works on the file
  // alone.
  EXPECT_TRUE(platform_.requests().empty());
}

TEST_F(ZorviTest, ConfigSetKeepsTheTokenAndWritesOwnerOnly) {
  sign_in_config("zorvi_pat_kept");
  ASSERT_EQ(zorvi({"config", "set", "server", "https://elsewhere.test"}).code, 0);
  // The whole file is compared, so a lost token, an extra key or a changed key order fails as
  // well.
  EXPECT_EQ(read_config(),
            "server_url = \"https://elsewhere.test\"\ntoken = \"zorvi_pat_kept\"\n"
            "daemon_url = \"http://127.0.0.1:8090\"\n");
  // The mask keeps just the nine read, write and execute bits, so the file mode must be exactly
  // 0600.
  EXPECT_EQ(fs::status(config_file()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // The token's presence is reported as `set`; its value must not appear in the output.
  EXPECT_EQ(zorvi({"config", "show"}).out,
            expand("Path:   {config}\nServer: https://elsewhere.test\nToken:  set\n"));
}

TEST_F(ZorviTest, BrokenConfigStopsCommandsThatReadItOnly) {
  write_config("server_url = [broken");
  const Result show = zorvi({"config", "show"});
  EXPECT_EQ(show.code, 1);
  // Only the start is fixed, because the TOML parser's own description of the error follows the
  // path.
  EXPECT_TRUE(show.err.starts_with(expand("zorvi: I/O error: failed to parse TOML from {config}")))
      << show.err;
  EXPECT_EQ(show.out, "");
  EXPECT_EQ(zorvi({"whoami"}).code, 1);
  EXPECT_EQ(zorvi({"completion", "zsh"}).code, 0);
  // Has to come last, since it removes the broken file that the commands above need. It also shows
  // that `clear` works without parsing the file.
  expect_cases({{.args = {"config", "clear"}, .out = "Cleared {config}.\n"}});
}

// A configuration file that cannot be read as one stops the commands that read it with its path
// and the cause, at once: a FIFO does not hold the program, /dev/zero does not fill its memory.
TEST_F(ZorviTest, AConfigFileThatIsNoRegularFileStopsCommandsWithItsPath) {
  // Neither mkfifo nor create_symlink makes missing parent directories.
  fs::create_directories(config_file().parent_path());
  const Case refused = {
      .args = {"whoami"},
      .code = 1,
      .err = "zorvi: I/O error: failed to read file {config}: not a regular file\n"};
  ASSERT_EQ(::mkfifo(config_file().c_str(), 0600), 0);
  expect_cases({refused});
  // The symlink needs the same path, and creating it fails while the FIFO is still there.
  fs::remove(config_file());
  fs::create_symlink("/dev/zero", config_file());
  expect_cases({refused});
}

TEST_F(ZorviTest, CompletionScriptSourcedInBashCompletesTheVerbs) {
  const Result script = zorvi({"completion", "bash"});
  ASSERT_EQ(script.code, 0) << script.err;
  EXPECT_EQ(script.err, "");
  testkit::TempDir dir;
  const fs::path file = dir.path() / "zorvi.bash";
  ASSERT_TRUE(os::replace_file(file, script.out, fs::perms::owner_all));
  // The last word of each line is the one being completed: `to` must give `tokens`, and `lo` both
  // `login` and `logout`.
  const std::vector<std::vector<std::string>> lines = {
      {"zorvi", "to"}, {"zorvi", "tokens", ""}, {"zorvi", "config", "s"}, {"zorvi", "lo"}};
  ASSERT_TRUE(os::replace_file(dir.path() / "driver.bash",
                               testkit::bash_completion_driver(file, lines), fs::perms::owner_all));
  const testkit::ShellRun run = testkit::run_shell(
      {"bash", "--norc", "--noprofile", (dir.path() / "driver.bash").string()}, dir.path());
  // Checked before the exit code, so a machine without bash skips the test instead of failing it.
  if (!run.ran) GTEST_SKIP() << "bash is not installed";
  ASSERT_EQ(run.code, 0) << run.err;
  // One set for each entry of `lines`, in the same order. Sets make the order in which bash lists
  // the candidates irrelevant, but a missing or extra candidate still fails: `config s` must not
  // offer `clear`.
  const std::vector<std::set<std::string>> expected = {
      {"tokens"}, {"list", "issue", "revoke", "help"}, {"show", "set"}, {"login", "logout"}};
  EXPECT_EQ(testkit::split_cases(run.out), expected);
}

}  // namespace
}  // namespace zorvi::e2e
