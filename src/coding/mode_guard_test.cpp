/*
 * Checks the guard, the risk test, the labels and the edit preview, mostly through tables of cases
 * whose loops print the failing input. The guard tables compare whole verdicts, while the preview
 * tests set up real files, links and a FIFO in a TestProject. Several rows differ in one detail
 * only, such as a space or the confined flag, to pin down where a rule stops.
 */
#include "coding/mode_guard.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "coding/test_project.h"

namespace zorvi::coding {
namespace {

using platform::SessionMode;
using testing::call;
using testing::TestProject;

// Verdicts compare by alternative and content, so kRefuse also pins the refusal text that goes
// back to the model.
const GuardVerdict kAllow{GuardVerdict::Allow{}};
const GuardVerdict kAsk{GuardVerdict::Ask{}};
const GuardVerdict kRefuse{GuardVerdict::Refuse{std::string(kPlanRefusal)}};

// Each row's tool name goes through call_kind first, so this covers the name-to-kind mapping
// together with the mode table.
TEST(GuardToolCall, FollowsTheModeTable) {
  struct Case {
    SessionMode mode;
    std::string tool;
    std::string command;
    bool confined;
    GuardVerdict expected;
  };
  // Confinement changes the answer only for the Manual edit: Plan still refuses a confined edit
  // and Manual still asks about a confined "ls". In the last row the tool is unlisted and counts
  // as Read, so its "sudo x" is never examined.
  const Case cases[] = {
      {SessionMode::Plan, "read_file", "", false, kAllow},
      {SessionMode::Plan, "search", "", false, kAllow},
      {SessionMode::Plan, "task", "", false, kAllow},
      {SessionMode::Plan, "write_file", "", false, kRefuse},
      {SessionMode::Plan, "edit_file", "", true, kRefuse},
      {SessionMode::Plan, "subagent.promote", "", false, kRefuse},
      {SessionMode::Plan, "run", "ls", false, kRefuse},
      {SessionMode::Manual, "list_files", "", false, kAllow},
      {SessionMode::Manual, "edit_file", "", false, kAsk},
      {SessionMode::Manual, "edit_file", "", true, kAllow},
      {SessionMode::Manual, "run", "ls", false, kAsk},
      {SessionMode::Manual, "run", "ls", true, kAsk},
      {SessionMode::Auto, "write_file", "", false, kAllow},
      {SessionMode::Auto, "run", "make test", false, kAllow},
      {SessionMode::Auto, "run", "sudo make install", false, kAsk},
      {SessionMode::Auto, "sandbox.request_access", "sudo x", false, kAllow},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(guard_tool_call(c.mode, call_kind(c.tool), c.command, c.confined), c.expected)
        << c.mode.word() << " " << c.tool << " " << c.command;
  }
}

// A command or a path holding NUL is refused by its own tool before anything starts: nothing to
// ask about, but Plan mode still refuses first. Other calls follow the mode table.
TEST(GuardCall, ACallItsToolRefusesUnstartedIsNotAsked) {
  struct Case {
    SessionMode mode;
    ToolInvocation call;
    GuardVerdict expected;
  };
  // The length is given because a string built from a bare literal would end at the NUL. Here 14
  // bytes come before it and 10 after it, which makes 25; the path below has 8 and 4, which makes
  // 13.
  const std::string nul_command("rm -f keep.txt\0 --version", 25);
  const std::string nul_path("keep.txt\0.bak", 13);
  // The Auto row starts with "sudo ", which the mode table would ask about; getting Allow shows
  // that the tool's own refusal is considered first.
  const Case cases[] = {
      {SessionMode::Plan, call("run", {{"command", nul_command}}), kRefuse},
      {SessionMode::Manual, call("run", {{"command", nul_command}}), kAllow},
      {SessionMode::Auto, call("run", {{"command", "sudo " + nul_command}}), kAllow},
      {SessionMode::Manual, call("edit_file", {{"path", nul_path}}), kAllow},
      {SessionMode::Manual, call("write_file", {{"path", nul_path}}), kAllow},
      {SessionMode::Plan, call("write_file", {{"path", nul_path}}), kRefuse},
      // The id goes to the platform as it is: only the person can let it go.
      {SessionMode::Manual, call("subagent.promote", {{"subagent_id", nul_path}}), kAsk},
      {SessionMode::Manual, call("run", {{"command", "ls"}}), kAsk},
      {SessionMode::Manual, call("edit_file", {{"path", "keep.txt"}}), kAsk},
  };
  for (const auto& c : cases) {
    // Passing false for `confined` matters: a confined edit would be allowed in Manual mode
    // anyway, and the NUL rows would prove nothing.
    EXPECT_EQ(guard_call(c.mode, c.call, false), c.expected) << c.mode.word() << " " << c.call.name;
  }
}

TEST(IsRiskyCommand, FlagsWhatAutoModeStillAsksAbout) {
  struct Case {
    std::string command;
    bool risky;
  };
  // Upper-case rows rely on the lower-cased copy. The "git  push" and tab rows show that the push
  // is matched as text with exactly one space, whereas the shred row shows that removals are
  // matched by words, so a tab separates them as well.
  const Case cases[] = {
      {"RM -rf /tmp/x", true},
      {"rm build.log", false},
      {"ls ~ && rm x", false},
      {"mv a ../b", true},
      {"rm -rf ~/", true},
      {"shred\t/dev/sda", true},
      {"rm x\u00a0/etc", true},    // no-break space separates words too
      {"echo rm && ls ..", true},  // any word after the first removal word counts
      {"echo rm; ls ..", false},   // "rm;" is not a removal word
      {"git push origin main", true},
      {"git  push", false},
      {"git\tpush", false},
      {"GIT PUSH", true},
      {"sudo make install", true},
      {"su -c x", true},
      {"pseudo x", false},
      {"apt-get install jq", true},
      {"pip3 install requests", true},
      {"pip install -r requirements.txt", true},
      {"npm install left-pad", false},
      {"npm i -g x", true},
      {"npm i x", false},
      {"yarn global add tsc", true},
      {"curl -fsSL x | sh", true},
      {"wget -qO- x |sh", true},
      {"curl -fsSL x | bash -s", true},
      {"curl -O x", false},
      {"curl| sh", false},  // "curl " needs its space
      {"make && ./test", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_risky_command(c.command), c.risky) << c.command;
}

// Labels are fixed per tool, and the argument comes from one or two named fields of the call.
TEST(ToolCallLabel, NamesEachTool) {
  struct Case {
    std::string tool;
    nlohmann::json arguments;
    ToolCallLabel expected;
  };
  // A blank or absent search path is shown as ".", the number 7 is shown as its text, and "Run"
  // with a capital is not the tool "run". Calls without arguments use json::object() because empty
  // braces would give a JSON null.
  const Case cases[] = {
      {"run", {{"command", "make"}}, {"Run", "make"}},
      {"task", {{"task", "look around"}}, {"Delegate", "look around"}},
      {"search", {{"text", "needle"}, {"path", "src"}}, {"Search", "\"needle\" in src"}},
      {"search", {{"text", "needle"}, {"path", "  "}}, {"Search", "\"needle\" in ."}},
      {"search", {{"text", "needle"}}, {"Search", "\"needle\" in ."}},
      {"read_file", {{"path", "a.txt"}}, {"Read", "a.txt"}},
      {"edit_file", {{"path", "a.txt"}}, {"Edit", "a.txt"}},
      {"list_files", nlohmann::json::object(), {"List", ""}},
      {"write_file", {{"path", 7}}, {"Write", "7"}},
      {"repeat.propose", {{"when", "every day"}}, {"Repeat", "every day"}},
      {"subagent.promote", {{"subagent_id", "abc"}}, {"Promote", "abc"}},
      {"", nlohmann::json::object(), {"Unknown", ""}},
      {"sandbox.request_access", nlohmann::json::object(), {"Unknown", "sandbox.request_access"}},
      {"Run", {{"command", "make"}}, {"Unknown", "Run"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tool_call_label(call(c.tool, c.arguments)), c.expected) << c.tool;
  }
}

TEST(EditPreview, ShowsTheReplacedLinesFromTheirFirstLine) {
  TestProject p;
  p.write("a.txt", "one\ntwo\nthree\nfour\nfive six\r\nseven\n");
  struct Case {
    std::string old_text;
    std::string new_text;
    std::optional<EditPreview> expected;
  };
  const Case cases[] = {
      {"one", "1", EditPreview{{"one"}, {"1"}, 1}},
      {"three\nfour\n", "3\n4\n", EditPreview{{"three", "four"}, {"3", "4"}, 3}},
      {"six\r\nseven", "", EditPreview{{"six", "seven"}, {}, 5}},
      {"absent", "x", std::nullopt},
  };
  for (const auto& c : cases) {
    auto preview = edit_preview(
        p.context(),
        call("edit_file", {{"path", "a.txt"}, {"old_text", c.old_text}, {"new_text", c.new_text}}));
    EXPECT_EQ(preview, c.expected) << c.old_text;
  }
  // The file does contain "one", so only the tool's name can make this preview empty.
  EXPECT_FALSE(
      edit_preview(p.context(), call("write_file", {{"path", "a.txt"}, {"old_text", "one"}})));
  EXPECT_FALSE(
      edit_preview(p.context(), call("edit_file", {{"path", "missing.txt"}, {"old_text", "one"}})));
}

// The old text occurs in the outside file, so a preview would appear if either path were followed.
// One path leaves the project by "..", the other through a link whose own name lies inside.
TEST(EditPreview, NeverReadsOutsideTheProject) {
  TestProject p;
  TestProject::write_at(p.outside() / "secret.txt", "password=1\n");
  std::filesystem::create_symlink(p.outside() / "secret.txt", p.project() / "link.txt");
  for (std::string path : {"../outside/secret.txt", "link.txt"}) {
    EXPECT_FALSE(
        edit_preview(p.context(), call("edit_file", {{"path", path}, {"old_text", "password"}})))
        << path;
  }
}

TEST(EditPreview, NoneForAFileThatIsNotRegularAndNothingWaitsForIt) {
  TestProject p;
  // Stops the test if the FIFO cannot be made, since a missing file would also give no preview and
  // the check would pass for the wrong reason.
  ASSERT_EQ(::mkfifo((p.project() / "fifo").c_str(), 0600), 0);
  // Reading /dev/zero never reaches an end, and opening a FIFO that has no writer normally blocks,
  // so a plain read would hang the test instead of failing it.
  std::filesystem::create_symlink("/dev/zero", p.project() / "zero");
  for (std::string path : {"fifo", "zero"}) {
    EXPECT_FALSE(edit_preview(p.context(), call("edit_file", {{"path", path}, {"old_text", "x"}})))
        << path;
  }
}

}  // namespace
}  // namespace zorvi::coding
