/*
 * Runs slash commands through handle_command and compares the exact text of both outputs, the
 * history and the settings afterwards. The fixture holds one conversation's state, which each
 * command of a test changes for the next, while the captured text is cleared before every command.
 * Conversations go through real files in a temporary folder for the save and load commands. The
 * last two tests need no fixture and check the functions that parse and format numeric settings.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "chat/chat_file.h"
#include "chat/repl.h"
#include "chat/setting_values.h"
#include "os/files.h"
#include "testkit/temp_home.h"

namespace zorvi::chat::repl {
namespace {

using model::PromptMessage;
using model::PromptRole;

// The frame that dimmed_line puts around a notice: the dim code, the text, the reset code and then
// a line feed.
std::string dim(const std::string& text) { return "\x1b[2m" + text + "\x1b[0m\n"; }

class CommandsTest : public ::testing::Test {
 protected:
  // Runs one command line (with its "/"), answering whether it ended the conversation.
  bool command(const std::string& line) {
    // Both buffers are emptied first, so out() and err() hold the text of the latest command only.
    out_text_.str("");
    err_text_.str("");
    // Cuts off the slash. The line must not be empty, since substr(1) would then throw.
    return handle_command(std::string_view(line).substr(1), settings_, history_, out_, err_);
  }
  std::string out() const { return out_text_.str(); }
  std::string err() const { return err_text_.str(); }
  // Adds 2 × count messages straight to the history, without a command. The numbering starts again
  // at q0 on each call.
  void exchanges(int count) {
    for (int i = 0; i < count; ++i) {
      history_.push(PromptMessage::text(PromptRole::User, "q" + std::to_string(i)));
      history_.push(PromptMessage::text(PromptRole::Assistant, "a" + std::to_string(i)));
    }
  }

  // The numeric settings and the system prompt start out unset, which the first queries in the
  // tests rely on.
  ChatSettings settings_{.model = "zorvi-small", .daemon_url = "http://127.0.0.1:1"};
  model::ChatHistory history_;
  std::ostringstream out_text_;
  std::ostringstream err_text_;
  // These write into the two streams above, which therefore have to be declared, and so
  // constructed, before them. The false marks the output as no terminal.
  Output out_{out_text_, false};
  Output err_{err_text_, false};
  testkit::TempDir dir_;
};

TEST_F(CommandsTest, NoticesOfEachCommand) {
  struct Case {
    std::string line;
    std::string out;
    std::string err;
  };
  // The order matters, since the lines share one state. After `/temperature 1`, the rejected
  // `warm` must leave `Some(1.0)` in place, and `/params` sums up what the lines before it set.
  // 4294967295 is the largest 32-bit count, so 4294967296 is refused. In `/ help` the split falls
  // on the first character, which leaves an empty name.
  const std::vector<Case> cases = {
      {"/model", dim("model: zorvi-small"), ""},
      {"/model org/other:7b", dim("model set to org/other:7b."), ""},
      {"/stream", dim("stream: false"), ""},
      {"/stream yes", "", dim("usage: /stream on|off")},
      {"/stream On", "", dim("usage: /stream on|off")},
      {"/stream 1", dim("streaming enabled."), ""},
      {"/stream false", dim("streaming disabled."), ""},
      {"/temperature", dim("temperature: None"), ""},
      {"/temp 0.2", dim("temperature set to 0.2"), ""},
      {"/temperature 1", dim("temperature set to 1"), ""},
      {"/temperature", dim("temperature: Some(1.0)"), ""},
      {"/temperature warm", "", dim("invalid temperature: warm")},
      {"/temperature", dim("temperature: Some(1.0)"), ""},
      {"/top_p 0.9", dim("top-p set to 0.9"), ""},
      {"/top-k -5", "", dim("invalid top-k: -5")},
      {"/top-k +5", dim("top-k set to 5"), ""},
      {"/max-tokens 4294967296", "", dim("invalid max-tokens: 4294967296")},
      {"/max_tokens 4294967295", dim("max-tokens set to 4294967295"), ""},
      {"/params",
       dim("model=org/other:7b stream=false temp=Some(1.0) top_p=Some(0.9) top_k=Some(5) "
           "max_tokens=Some(4294967295)"),
       ""},
      {"/temperature nan", dim("temperature set to NaN"), ""},
      {"/system", dim("system: (none)"), ""},
      {"/HELP", "", dim("unknown command /HELP — try /help")},
      {"/", "", dim("unknown command / — try /help")},
      {"/ help", "", dim("unknown command / — try /help")},
      {"/save", "", dim("usage: /save <path>")},
      {"/load", "", dim("usage: /load <path>")},
      {"/resume", "", dim("usage: /load <path>")},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(command(c.line)) << c.line;
    EXPECT_EQ(out(), c.out) << c.line;
    EXPECT_EQ(err(), c.err) << c.line;
  }
  // The only `/system` in the table has no argument, so no line may have added a message.
  EXPECT_TRUE(history_.messages().empty());
}

TEST_F(CommandsTest, HelpAndTheEndOfTheConversation) {
  EXPECT_FALSE(command("/?"));
  const std::string help = out();
  EXPECT_TRUE(help.starts_with("\x1b[2m/help                     show this list\n"));
  // The help ends with the reset code and no line feed after it, unlike a dimmed_line notice, so
  // dim() can't build this text.
  EXPECT_TRUE(
      help.ends_with("/journal-preload [on|off] read or set agent boot preload of your "
                     "journal history\n\x1b[0m"));
  EXPECT_NE(help.find("\n/model  <id>              switch model mid-session\n"), std::string::npos);
  EXPECT_FALSE(command("/help anything"));
  EXPECT_EQ(out(), help);
  // The argument is ignored; `exit` ends the conversation all the same.
  EXPECT_TRUE(command("/exit now"));
  EXPECT_TRUE(command("/quit"));
  EXPECT_EQ(out(), "");
}

TEST_F(CommandsTest, ANewSystemPromptReplacesTheOldOneFirst) {
  // Pushed directly, so the settings know nothing of this prompt; the command has to find it in
  // the history and drop it.
  history_.push(PromptMessage::text(PromptRole::System, "old"));
  exchanges(2);
  command("/system Be brief.");
  EXPECT_EQ(out(), dim("system prompt updated."));
  const std::vector<PromptMessage> expected = {
      PromptMessage::text(PromptRole::System, "Be brief."),
      PromptMessage::text(PromptRole::User, "q0"),
      PromptMessage::text(PromptRole::Assistant, "a0"),
      PromptMessage::text(PromptRole::User, "q1"),
      PromptMessage::text(PromptRole::Assistant, "a1"),
  };
  EXPECT_EQ(history_.messages(), expected);
  // The query reads the setting and not the history, so this shows that both were updated.
  command("/system");
  EXPECT_EQ(out(), dim("system: Be brief."));

  command("/clear");
  EXPECT_EQ(out(), dim("history cleared."));
  EXPECT_EQ(history_.messages(),
            std::vector<PromptMessage>{PromptMessage::text(PromptRole::System, "Be brief.")});
  // The history still holds `Be brief.`, but /clear rebuilds from the setting alone and so leaves
  // nothing.
  settings_.system_prompt.reset();
  command("/clear");
  EXPECT_TRUE(history_.messages().empty());
}

TEST_F(CommandsTest, SaveAndLoadReplaceTheConversationAndItsSystemPrompt) {
  settings_.system_prompt = "first";
  history_.push(PromptMessage::text(PromptRole::System, "first"));
  exchanges(1);
  const std::string path = (dir_.path() / "sub" / "chat.json").string();
  command("/save " + path);
  EXPECT_EQ(out(), dim("saved to " + path));
  // A copy, not a reference, because the history changes below.
  const auto saved = history_.messages();

  // Moves both the prompt and the messages away from the saved state, so that a /resume without
  // effect could not pass. The file holds the prompt, q0 and a0, hence 3 messages.
  command("/system second");
  exchanges(1);
  command("/resume " + path);
  EXPECT_EQ(out(), dim("loaded 3 message(s) from " + path));
  EXPECT_EQ(history_.messages(), saved);
  EXPECT_EQ(settings_.system_prompt, "first");

  // One message in the array form and no System message: loading it has to clear the prompt
  // `first`, not keep it.
  ASSERT_TRUE(
      os::replace_file(dir_.path() / "plain.json", R"([["user","hi"]])",
                       std::filesystem::perms::owner_read | std::filesystem::perms::owner_write));
  command("/load " + (dir_.path() / "plain.json").string());
  EXPECT_FALSE(settings_.system_prompt);
  command("/system");
  EXPECT_EQ(out(), dim("system: (none)"));
}

TEST_F(CommandsTest, AFailedLoadOrSaveChangesNothing) {
  exchanges(1);
  const auto before = history_.messages();
  ASSERT_TRUE(
      os::replace_file(dir_.path() / "bad.json", "[{\"role\":\"user\"}]",
                       std::filesystem::perms::owner_read | std::filesystem::perms::owner_write));
  command("/load " + (dir_.path() / "bad.json").string());
  // Column 16 is the `}` where the object ends without a `text`.
  EXPECT_EQ(err(), dim("load failed: I/O error: missing field `text` at line 1 column 16"));
  EXPECT_EQ(history_.messages(), before);

  // The path is an existing folder. The system's part of the message is left open, so only the
  // start is compared.
  command("/save " + dir_.path().string());
  EXPECT_TRUE(err().starts_with("\x1b[2msave failed: I/O error: ")) << err();
  EXPECT_EQ(out(), "");
}

// With the terminal flag set, control characters in the argument are shown as code points, 0x1B as
// `U+001B` and 0x07 as `U+0007`, while the output's own dim and reset codes pass unchanged.
TEST_F(CommandsTest, OutsideTextInNoticesIsNeutralisedOnATerminal) {
  std::ostringstream terminal_text;
  Output terminal(terminal_text, true);
  handle_command("model evil\x1b]0;x\x07", settings_, history_, terminal, err_);
  EXPECT_EQ(terminal_text.str(), dim("model set to evilU+001B]0;xU+0007."));
}

TEST(SettingValuesTest, ReadsFloatsAndCounts) {
  struct FloatCase {
    std::string text;
    std::optional<float> value;
  };
  // The whole text has to be a number: `1e`, `1,5` and a leading space are refused. A value too
  // large for a float is no error and becomes infinity, as with 1e50.
  const std::vector<FloatCase> floats = {
      {"0.7", 0.7f},        {"-1", -1.0f},       {"+2.5e1", 25.0f},      {".5", 0.5f},
      {"5.", 5.0f},         {"1e50", INFINITY},  {"Infinity", INFINITY}, {"-inf", -INFINITY},
      {"1e", std::nullopt}, {"", std::nullopt},  {"0x10", std::nullopt}, {"1,5", std::nullopt},
      {" 1", std::nullopt}, {".", std::nullopt}, {"e5", std::nullopt},
  };
  for (const FloatCase& c : floats) EXPECT_EQ(parse_f32(c.text), c.value) << c.text;
  // NaN is not equal to itself, so it can't stand in the table above and is tested with isnan.
  ASSERT_TRUE(parse_f32("NaN"));
  EXPECT_TRUE(std::isnan(*parse_f32("nAn")));

  EXPECT_EQ(parse_u32("+5"), 5u);
  EXPECT_EQ(parse_u32("007"), 7u);
  EXPECT_EQ(parse_u32("4294967295"), 4294967295u);
  // A minus sign is refused even for zero, and so is a sign without digits. The last text is too
  // large for 64 bits as well, so a wider intermediate type must not wrap it into range.
  for (const char* bad : {"4294967296", "-0", "+", "", "1.0", "99999999999999999999"}) {
    EXPECT_EQ(parse_u32(bad), std::nullopt) << bad;
  }
}

TEST(SettingValuesTest, ShowsValuesInTheirPlainAndSetForms) {
  // The plain form has no exponent and no `.0`: 1e20 is written out with its zeros and -1.5e-7 as
  // a decimal fraction. The digits are the shortest that name the float, so 0.7f gives `0.7` and
  // not its expansion as a double.
  EXPECT_EQ(plain_f32(0.7f), "0.7");
  EXPECT_EQ(plain_f32(1.0f), "1");
  EXPECT_EQ(plain_f32(1e20f), "100000000000000000000");
  EXPECT_EQ(plain_f32(-INFINITY), "-inf");
  EXPECT_EQ(plain_f32(-1.5e-7f), "-0.00000015");
  EXPECT_EQ(plain_f32(123.25f), "123.25");
  EXPECT_EQ(debug_value(std::optional<float>()), "None");
  EXPECT_EQ(debug_value(std::optional<float>(0.7f)), "Some(0.7)");
  // The set form keeps a `.0` on whole numbers and uses an exponent for 1e16 and 1.5e-7, while
  // 0.0001 is still written out.
  EXPECT_EQ(debug_value(std::optional<float>(1.0f)), "Some(1.0)");
  EXPECT_EQ(debug_value(std::optional<float>(1e16f)), "Some(1e16)");
  EXPECT_EQ(debug_value(std::optional<float>(1.5e-7f)), "Some(1.5e-7)");
  EXPECT_EQ(debug_value(std::optional<float>(0.0001f)), "Some(0.0001)");
  EXPECT_EQ(debug_value(std::optional<float>(NAN)), "Some(NaN)");
  EXPECT_EQ(debug_value(std::optional<std::uint32_t>(40)), "Some(40)");
}

}  // namespace
}  // namespace zorvi::chat::repl
