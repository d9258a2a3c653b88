// What reaches the person's terminal when the platform answers with hostile text, and what
// happens when standard output cannot be written.
#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace zorvi::e2e {
namespace {

using nlohmann::json;

// Clears the screen, retitles the window, fills the clipboard, returns the carriage, and a C1
// control sequence introducer; DEL too.
const std::string kHostile =
    "x\x1b[2J\x1b]0;owned\x07\x1b]52;c;cGF3bmVk\x07\rover\xc2\x9b"
    "1m\x7f";
// How it shows on a terminal.
const std::string kShown =
    "xU+001B[2JU+001B]0;ownedU+0007U+001B]52;c;cGF3bmVkU+0007U+000DoverU+009B1mU+007F";

// Every byte a terminal would act on: C0 controls but tab and line feed, DEL, and C1 characters
// (U+0080..U+009F, two bytes in UTF-8).
std::vector<std::string> controls_in(const std::string& text) {
  std::vector<std::string> found;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte < 0x20 && byte != '\n' && byte != '\t') || byte == 0x7f) {
      found.push_back("byte " + std::to_string(byte) + " at " + std::to_string(i));
    } else if (byte == 0xc2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      found.push_back("C1 at " + std::to_string(i));
    }
  }
  return found;
}

class TerminalTest : public ZorviTest {
 protected:
  void SetUp() override { sign_in_config("zorvi_pat_e2e"); }

  void answer(const std::string& method, const std::string& path, const json& body) {
    platform_.server().on(method, path, testkit::reply_json(200, body.dump()));
  }

  // Every field the commands print carries the hostile text `h`.
  void hostile_platform(const std::string& h = kHostile) {
    answer("GET", "/api/v1/me",
           {{"user_id", h}, {"name", h}, {"auth_method", h}, {"permissions", {h, h}}});
    answer("GET", "/api/v1/me/tokens", json::array({{{"id", h}, {"name", h}, {"prefix", h}}}));
    answer("POST", "/api/v1/me/tokens", {{"id", h}, {"name", h}, {"secret", h}});
    answer("GET", "/api/v1/me/budget",
           {{"monthly_budget", h}, {"currency", h}, {"hard_cap", true}});
    json usage = json::parse(testkit::FakePlatform::kUsage);
    for (const char* key : {"org_id", "period_start", "period_end", "accumulated", "monthly_budget",
                            "currency", "budget_currency"}) {
      usage[key] = h;
    }
    answer("GET", "/api/v1/me/usage", usage);
    answer("GET", "/api/v1/me/models", {{"models", {{{"id", h}, {"workers", 2}}}}, {"default", h}});
    answer("GET", "/api/v1/catalog", {{"models", {{{"name", h}, {h, h}}}}});
    answer("POST", "/api/v1/feedback", {{"feedback_id", h}});
    answer("POST", "/auth/device/start",
           {{"device_code", "d-1"},
            {"user_code", h},
            {"verification_uri", "/device" + h},
            {"verification_uri_complete", "/device?code=" + h},
            {"expires_in", 600},
            {"interval", 1}});
    answer("POST", "/auth/device/token",
           {{"token", "link-token"},
            {"expires_at", 1900000000},
            {"user", {{"id", h}, {"username", h}, {"email", h}, {"created_at", h}}}});
  }
};

TEST_F(TerminalTest, ServerTextIsNeutralisedOnATerminalInEveryCommand) {
  hostile_platform();
  const std::vector<std::vector<std::string>> commands = {
      {"whoami"},
      {"tokens", "list"},
      {"tokens", "issue", "ci"},
      {"budget", "show"},
      {"usage"},
      {"models"},
      {"catalog"},
      {"feedback", "run-1", "--score", "1"},
      {"login", "--no-start"},
  };
  for (const auto& args : commands) {
    std::string line;
    for (const auto& arg : args) line += arg + " ";
    const Result r = zorvi_on_terminal(args);
    EXPECT_EQ(r.code, 0) << line << r.out;
    EXPECT_EQ(controls_in(r.out), std::vector<std::string>{}) << line << r.out;
    // The catalog is printed as JSON, which already escapes C0 controls itself.
    const std::string shown = args[0] == "catalog" ? "overU+009B1mU+007F" : kShown;
    EXPECT_NE(r.out.find(shown), std::string::npos) << line << r.out;
  }
}

// A field that is one line by nature (a name, an id, a code) keeps to its line on a terminal: a
// line feed or tab in it shows as a control, so a server cannot print a forged line above the
// real one. A pipe gets the bytes as sent.
TEST_F(TerminalTest, AOneLineFieldCannotForgeALineOnATerminal) {
  answer("GET", "/api/v1/me",
         {{"user_id", "u-1"},
          {"name", "Alice\nAuth method: admin-sso"},
          {"auth_method", "token"},
          {"permissions", {"models:use"}}});
  const Result shown = zorvi_on_terminal({"whoami"});
  EXPECT_EQ(shown.code, 0);
  EXPECT_EQ(shown.out,
            "User ID:     u-1\nName:        AliceU+000AAuth method: admin-sso\n"
            "Auth method: token\nPermissions: models:use\n");
  const Result piped = zorvi({"whoami"});
  EXPECT_EQ(piped.code, 0);
  EXPECT_EQ(piped.out,
            "User ID:     u-1\nName:        Alice\nAuth method: admin-sso\n"
            "Auth method: token\nPermissions: models:use\n");

  // Every one-line field of every account command and of the sign-in texts.
  const std::string forged = "x\n\tforged";
  hostile_platform(forged);
  const std::vector<std::vector<std::string>> commands = {
      {"whoami"},
      {"tokens", "list"},
      {"tokens", "issue", "ci"},
      {"budget", "show"},
      {"usage"},
      {"models"},
      {"feedback", "run-1", "--score", "1"},
      {"login", "--no-start"},
  };
  for (const auto& args : commands) {
    const Result r = zorvi_on_terminal(args);
    EXPECT_EQ(r.code, 0) << args[0] << r.out;
    EXPECT_EQ(r.out.find("\tforged"), std::string::npos) << args[0] << r.out;
    EXPECT_NE(r.out.find("xU+000AU+0009forged"), std::string::npos) << args[0] << r.out;
    const Result on_pipe = zorvi(args);
    EXPECT_NE(on_pipe.out.find(forged), std::string::npos) << args[0] << on_pipe.out;
  }
}

TEST_F(TerminalTest, ServerTextStaysByteExactOnAPipe) {
  hostile_platform();
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"whoami"}, {"tokens", "issue", "ci"}, {"models"}}) {
    const Result r = zorvi(args);
    EXPECT_EQ(r.code, 0) << args[0] << r.err;
    EXPECT_NE(r.out.find(kHostile), std::string::npos) << args[0] << r.out;
  }
}

TEST_F(TerminalTest, AnOutputThatCannotBeWrittenFailsTheCommand) {
  platform_.require_token("zorvi_pat_e2e");
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  const Result on_full = zorvi_writing_to({"tokens", "issue", "ci"}, full);
  ::close(full);
  EXPECT_EQ(on_full.code, 1);
  EXPECT_EQ(on_full.err, "zorvi: cannot write to standard output: No space left on device\n");

  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[0]);  // nobody reads
  const Result on_closed = zorvi_writing_to({"whoami"}, fds[1]);
  ::close(fds[1]);
  // A reader that went away is told nothing, but the run does not claim success.
  EXPECT_EQ(on_closed.code, 1);
  EXPECT_EQ(on_closed.err, "");

  // Help goes to standard output too.
  const int full_again = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  const Result help = zorvi_writing_to({"--help"}, full_again);
  ::close(full_again);
  EXPECT_EQ(help.code, 1);
  EXPECT_EQ(help.err, "zorvi: cannot write to standard output: No space left on device\n");
}

}  // namespace
}  // namespace zorvi::e2e
