/*
 * Checks how environment variables, folders and web addresses are judged, mostly by setting a
 * variable for one scope and calling the function under test inside it. The browser tests go
 * further: they point BROWSER at a generated shell script, let it run as a separate process, and
 * learn what it received from a file it leaves in a temporary folder.
 */
#include "os/env.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "os/browser.h"
#include "os/folders.h"
#include "os/host.h"
#include "testkit/scoped_env.h"
#include "testkit/temp_home.h"

namespace zorvi::os {
namespace {

using testkit::ScopedEnv;

TEST(Env, ValueThatIsNotUtf8CountsAsUnset) {
  struct Case {
    std::optional<std::string> value;
    std::optional<std::string> expected;
  };
  // An unset and an empty variable must stay distinct. The last case, ED A0 80, has the shape of a
  // three-byte sequence but encodes the surrogate U+D800, which UTF-8 forbids.
  for (const Case& c : {Case{std::nullopt, std::nullopt}, Case{"", ""}, Case{"plain", "plain"},
                        Case{"caf\xC3\xA9", "caf\xC3\xA9"}, Case{"bad\xFF", std::nullopt},
                        Case{"\xED\xA0\x80", std::nullopt}}) {
    ScopedEnv env("ZORVI_OS_TEST_VAR", c.value);
    EXPECT_EQ(env_var("ZORVI_OS_TEST_VAR"), c.expected) << c.value.value_or("<unset>");
  }
}

TEST(Env, ANameHoldingNulNamesNoVariable) {
  ScopedEnv env("ZORVI_OS_TEST_VAR", "set");
  // The length 19 is 17 characters of name, the NUL and the X. Without it the view would end at
  // the NUL and name the variable that is set.
  EXPECT_EQ(env_var(std::string_view("ZORVI_OS_TEST_VAR\0X", 19)), std::nullopt);
}

TEST(Folders, FollowTheEnvironment) {
  testkit::TempHome home;
  EXPECT_EQ(home_folder(), home.home());
  EXPECT_EQ(config_folder(), home.config());
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
    EXPECT_EQ(config_folder(), home.home() / ".config");
  }
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", "");
    EXPECT_EQ(config_folder(), home.home() / ".config");
  }
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", "relative/config");  // ignored, as XDG says
    EXPECT_EQ(config_folder(), home.home() / ".config");
  }
  {
    // With HOME empty the lookup has to go elsewhere, so the result must differ from the temporary
    // home, and the configuration folder must follow it.
    ScopedEnv no_home("HOME", "");
    ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
    const auto fallback = home_folder();  // the user database's entry
    ASSERT_TRUE(fallback.has_value());
    EXPECT_NE(*fallback, home.home());
    EXPECT_EQ(config_folder(), *fallback / ".config");
  }
}

TEST(Host, NameIsReadable) {
  const auto name = host_name();
  ASSERT_TRUE(name.has_value());
  EXPECT_FALSE(name->empty());
}

TEST(Env, ProgramArgumentNamesThisTestProgram) {
  const auto argument = program_argument0();
  ASSERT_TRUE(argument.has_value());
  // Only the ending is compared, because the caller may have started the program by any path.
  EXPECT_TRUE(argument->ends_with("zorvi_os_tests")) << *argument;
}

TEST(Browser, OnlyWebAddresses) {
  struct Case {
    const char* url;
    bool web;
  };
  // The scheme matches in any letter case but needs both slashes, and a space or line feed
  // anywhere refuses the address.
  for (const Case c :
       {Case{"https://platform.zorvi.example/x?y=1", true}, Case{"http://127.0.0.1:8080/", true},
        Case{"HTTPS://EXAMPLE.TEST", true}, Case{"file:///etc/passwd", false},
        Case{"javascript:alert(1)", false}, Case{"ftp://example.test", false},
        Case{"https:/example.test", false}, Case{"--help", false}, Case{"", false},
        Case{"https://example.test/a b", false}, Case{"https://example.test/\n--x", false}}) {
    EXPECT_EQ(is_web_url(c.url), c.web) << c.url;
  }
}

// A stand-in browser that records its arguments, one per line, then renames the record into
// place so that the test never reads half a file.
std::filesystem::path fake_browser(const std::filesystem::path& folder) {
  const auto script = folder / "browser";
  // The stream is a temporary, so the script is flushed and closed at the end of this statement,
  // before anything runs it.
  std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \""
                        << (folder / "args.tmp").string() << "\"\nmv \""
                        << (folder / "args.tmp").string() << "\" \"" << (folder / "args").string()
                        << "\"\n";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  return script;
}

std::optional<std::string> wait_for_file(const std::filesystem::path& path) {
  // Gives up after 2000 sleeps of 5 ms, about 10 seconds, so a browser that never runs fails the
  // test instead of hanging it.
  for (int i = 0; i < 2000 && !std::filesystem::exists(path); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!std::filesystem::exists(path)) return std::nullopt;
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(Browser, OpensWithBrowserVariableAsOneArgument) {
  testkit::TempDir dir;
  ScopedEnv browser("BROWSER", fake_browser(dir.path()).string());
  EXPECT_FALSE(open_browser("file:///etc/passwd"));
  // Shell syntax in the address reaches the program verbatim, as its single argument.
  const std::string url = "https://example.test/a;b$(id)&c='d'|e`f`";
  EXPECT_TRUE(open_browser(url));
  // The script ends each argument with a line feed, so an address split in two would give an extra
  // line here.
  EXPECT_EQ(wait_for_file(dir.path() / "args"), url + "\n");
}

TEST(Browser, ReportsAProgramThatCannotStart) {
  testkit::TempDir dir;
  ScopedEnv browser("BROWSER", (dir.path() / "no-such-browser").string());
  EXPECT_FALSE(open_browser("https://example.test/"));
}

}  // namespace
}  // namespace zorvi::os
