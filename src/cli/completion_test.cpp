// The completion scripts, checked by the shells themselves: each script passes its shell's syntax
// check, and bash, fish and elvish complete the program's tree as typed words ask. A test that
// needs a shell is skipped only when that shell is not installed (scripts/setup.sh installs them).
#include "cli/completion.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "cli/completion_tree.h"
#include "testkit/shell_run.h"
#include "testkit/temp_home.h"

namespace zorvi::cli {
namespace {

namespace fs = std::filesystem;
using Words = std::vector<std::string>;

constexpr Shell kAllShells[] = {Shell::Bash, Shell::Elvish, Shell::Fish, Shell::PowerShell,
                                Shell::Zsh};

// ---- running shells ----

using testkit::run_shell;
using testkit::ShellRun;
using testkit::split_cases;

// ---- the cases ----

struct Case {
  Words words;  // the words of the command line; the last one is the word being completed
  std::set<std::string> expected;
};

std::string spaced(const Words& words) {
  std::string line;
  for (const std::string& word : words) line += (line.empty() ? "" : " ") + word;
  return line;
}

const std::set<std::string> kModelVerbs = {"list",   "plan",    "external",  "hash",   "add",
                                           "remove", "store",   "inventory", "demote", "reference",
                                           "check",  "promote", "where",     "run",    "help"};

// The same words complete alike in every shell. `dir` holds ref.json, refs/ and other.txt.
std::vector<Case> common_cases(const fs::path& dir) {
  const std::string ref = (dir / "re").string();
  const std::set<std::string> ref_files = {(dir / "ref.json").string(), (dir / "refs").string()};
  return {
      {{"zorvi", "mo"}, {"model", "models"}},
      {{"zorvi", "model", ""}, kModelVerbs},
      {{"zorvi", "completion", ""}, {"bash", "elvish", "fish", "powershell", "zsh"}},
      {{"zorvi", "completion", "f"}, {"fish"}},
      {{"zorvi", "completion", "bash", ""}, {}},
      {{"zorvi", "model", "plan", ""}, {"add", "remove", "help"}},
      {{"zorvi", "model", "external", "l"}, {"list"}},
      // Global options before and between verbs, with their values in every form.
      {{"zorvi", "-s", "X", "model", "pl"}, {"plan"}},
      {{"zorvi", "-sX", "--json", "model", "plan", "r"}, {"remove"}},
      {{"zorvi", "--server=X", "model", "--server", "Y", "e"}, {"external"}},
      {{"zorvi", "--json", "-s", "model", "mo"}, {"model", "models"}},  // a value, not a verb
      // Options: the command's own and the global ones, never the hidden --remote.
      {{"zorvi", "--"}, {"--server", "--json", "--help", "--version"}},
      {{"zorvi", "model", "run", "--"}, {"--on", "--server", "--json", "--help"}},
      {{"zorvi", "model", "check", "--v"}, {"--version"}},
      {{"zorvi", "--r"}, {}},
      // Possible values, after a space or an equals sign; text values get none.
      {{"zorvi", "model", "external", "add", "--input", ""}, {"text", "text_image"}},
      {{"zorvi", "model", "external", "add", "p", "--reasoning", "r"}, {"react"}},
      {{"zorvi", "model", "external", "add", "--input=te"}, {"--input=text", "--input=text_image"}},
      {{"zorvi", "model", "external", "add", "--notes", ""}, {}},
      {{"zorvi", "model", "list", "--task", ""}, {}},
      // File names where a value is a path, and only there.
      {{"zorvi", "model", "reference", "n", "--version", "v", ref}, ref_files},
      {{"zorvi", "model", "reference", "n", ref}, ref_files},
      {{"zorvi", "model", "reference", "n", "x", ref}, {}},
      {{"zorvi", "policy", "suggest", "--workspace", ref}, ref_files},
      {{"zorvi", "model", "hash", ref}, {}},
      // The help verb at every depth, and the verbs it can explain.
      {{"zorvi", "model", "plan", "h"}, {"help"}},
      {{"zorvi", "help", "model", "p"}, {"plan", "promote"}},
      {{"zorvi", "model", "help", "external", ""}, {"add", "list", "remove"}},
      // After "--" nothing is an option or a verb.
      {{"zorvi", "--", ""}, {}},
      {{"zorvi", "model", "--", "l"}, {}},
  };
}

class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testkit::write_file(dir_.path() / "ref.json", "{}");
    testkit::write_file(dir_.path() / "other.txt", "");
    fs::create_directories(dir_.path() / "refs");
  }

  // Writes `script` into the test folder and returns its path.
  fs::path save(const std::string& name, const std::string& script) {
    testkit::write_file(dir_.path() / name, script);
    return dir_.path() / name;
  }

  // Runs a driver that completes every case and checks each result.
  void expect_cases(const Words& argv, const std::vector<Case>& cases) {
    ShellRun run = run_shell(argv, dir_.path());
    if (!run.ran) GTEST_SKIP() << argv.front() << " is not installed";
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.err, "");
    std::vector<std::set<std::string>> got = split_cases(run.out);
    ASSERT_EQ(got.size(), cases.size()) << run.out;
    for (std::size_t i = 0; i < cases.size(); ++i) {
      EXPECT_EQ(got[i], cases[i].expected) << "[" << spaced(cases[i].words) << "]";
    }
    EXPECT_FALSE(fs::exists(dir_.path() / "pwned"));
  }

  testkit::TempDir dir_;
};

// ---- syntax ----

// A tree whose texts and values hold every character the scripts must quote.
Command hostile_tree() {
  const std::string nasty =
      "It's \"x\" — $(touch pwned) `touch pwned` [a]: b \\ c; ‘q’ % @NAME@ {d}";
  return finalize(Command{
      .name = "zorvi",
      .about = nasty,
      .args = {Arg{.id = "level",
                   .long_name = "level",
                   .help = nasty,
                   .possible_values = {"it's", "$(touch pwned)", "a\\b", "[x]", "@NAME@", "‘q’",
                                       "x:y", "`touch pwned`"}}},
      .subcommands = {Command{
          .name = "go",
          .about = nasty,
          .args = {Arg{.id = "file", .value_name = "FILE", .kind = ValueKind::Path, .help = nasty},
                   Arg{.id = "mode",
                       .value_name = "MODE",
                       .help = nasty,
                       .possible_values = {"it's", "$HOME"}}}}},
  });
}

// How each shell checks a script without running it; none for PowerShell.
Words syntax_check(Shell shell, const fs::path& script) {
  switch (shell) {
    case Shell::Bash:
      return {"bash", "-n", script.string()};
    case Shell::Zsh:
      return {"zsh", "-n", script.string()};
    case Shell::Fish:
      return {"fish", "--no-config", "--no-execute", script.string()};
    case Shell::Elvish:
      // Compiled with the editor module named, which exists only in an interactive shell.
      return {"elvish", "-norc", "-compileonly", script.string()};
    case Shell::PowerShell:
      break;
  }
  return {};
}

class SyntaxTest : public ShellTest, public ::testing::WithParamInterface<Shell> {};

TEST_P(SyntaxTest, ScriptsPassTheShellsOwnCheck) {
  const Shell shell = GetParam();
  const std::pair<const char*, Command> trees[] = {{"program", Cli::command_tree()},
                                                   {"hostile", hostile_tree()}};
  for (const auto& [name, tree] : trees) {
    std::string script = completion_script(shell, tree);
    if (shell == Shell::Elvish) script = "use edit\n" + script;
    const fs::path path = save(std::string(name) + "." + std::string(shell_name(shell)), script);
    ShellRun run = run_shell(syntax_check(shell, path), dir_.path());
    if (!run.ran) GTEST_SKIP() << shell_name(shell) << " is not installed";
    EXPECT_EQ(run.code, 0) << name << "\n" << run.err;
    EXPECT_EQ(run.err, "") << name;
  }
}

INSTANTIATE_TEST_SUITE_P(Shells, SyntaxTest,
                         ::testing::Values(Shell::Bash, Shell::Elvish, Shell::Fish, Shell::Zsh),
                         [](const auto& info) { return std::string(shell_name(info.param)); });

// ---- behaviour ----

// Completes each case through COMP_WORDS and COMP_CWORD, as bash does on Tab.
std::string bash_driver(const fs::path& script, const std::vector<Case>& cases) {
  std::vector<Words> lines;
  for (const Case& c : cases) lines.push_back(c.words);
  return testkit::bash_completion_driver(script, lines);
}

std::string fish_quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out + "'";
}

std::string fish_driver(const fs::path& script, const std::vector<Case>& cases) {
  std::string driver = "source " + fish_quoted(script.string()) + "\n";
  for (const Case& c : cases) {
    driver += "complete -C " + fish_quoted(spaced(c.words)) + "\necho '<end>'\n";
  }
  return driver;
}

std::string elvish_quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

// Elvish filters what a completer offers by the word typed; the driver does the same.
std::string elvish_driver(const fs::path& script, const std::vector<Case>& cases) {
  std::string driver = "use str\nuse edit\neval (slurp < " + elvish_quoted(script.string()) +
                       ")\n" +
                       R"(
fn complete-words {|@words|
    var typed = $words[-1]
    $edit:completion:arg-completer[zorvi] $@words | each {|c|
        if (str:has-prefix $c[stem] $typed) { echo $c[stem] }
    }
    echo '<end>'
}
)";
  for (const Case& c : cases) {
    driver += "complete-words";
    for (const std::string& word : c.words) driver += " " + elvish_quoted(word);
    driver += "\n";
  }
  return driver;
}

// The editor's completion interface for running a completer outside an interactive shell: the
// completer table and candidates as maps; file names are the ones beginning with what is typed.
constexpr std::string_view kElvishEditStub = R"(
var completion: = (ns [&arg-completer=[&]])
fn complex-candidate {|stem &display='' &code-suffix=''| put [&stem=$stem &display=$display] }
fn complete-filename {|typed| put $typed*[nomatch-ok] | each {|p| put [&stem=$p &display=$p] } }
)";

TEST_F(ShellTest, BashCompletesTheTree) {
  std::vector<Case> cases = common_cases(dir_.path());
  // With "=" among COMP_WORDBREAKS (the default) bash splits --option=value into three words.
  cases.push_back(
      {{"zorvi", "model", "external", "add", "--input", "=", ""}, {"text", "text_image"}});
  cases.push_back({{"zorvi", "model", "external", "add", "--input", "=", "text_"}, {"text_image"}});
  cases.push_back({{"zorvi", "--server", "=", "X", "mo"}, {"model", "models"}});
  cases.push_back({{"zorvi", "-s", "=", "X", "model", "w"}, {"where"}});
  const fs::path script = save("zorvi.bash", completion_script(Shell::Bash, Cli::command_tree()));
  const fs::path driver = save("driver.bash", bash_driver(script, cases));
  expect_cases({"bash", "--norc", "--noprofile", driver.string()}, cases);
}

TEST_F(ShellTest, FishCompletesTheTree) {
  const std::vector<Case> cases = common_cases(dir_.path());
  const fs::path script = save("zorvi.fish", completion_script(Shell::Fish, Cli::command_tree()));
  const fs::path driver = save("driver.fish", fish_driver(script, cases));
  expect_cases({"fish", "--no-config", driver.string()}, cases);
}

TEST_F(ShellTest, ElvishCompletesTheTree) {
  const std::vector<Case> cases = common_cases(dir_.path());
  testkit::write_file(dir_.path() / "data" / "elvish" / "lib" / "edit.elv",
                      std::string(kElvishEditStub));
  const fs::path script = save("zorvi.elv", completion_script(Shell::Elvish, Cli::command_tree()));
  const fs::path driver = save("driver.elv", elvish_driver(script, cases));
  expect_cases({"elvish", "-norc", driver.string()}, cases);
}

// Texts and values are data in every script: they come back verbatim and run nothing.
std::vector<Case> hostile_cases() {
  return {
      {{"zorvi", "--level", ""},
       {"it's", "$(touch pwned)", "a\\b", "[x]", "@NAME@", "‘q’", "x:y", "`touch pwned`"}},
      {{"zorvi", "--level", "it"}, {"it's"}},
      {{"zorvi", "go", "f", ""}, {"it's", "$HOME"}},
      {{"zorvi", "g"}, {"go"}},
  };
}

TEST_F(ShellTest, BashAndFishKeepTextsAndValuesAsData) {
  const std::vector<Case> cases = hostile_cases();
  const fs::path bash = save("hostile.bash", completion_script(Shell::Bash, hostile_tree()));
  expect_cases({"bash", "--norc", "--noprofile", save("d.bash", bash_driver(bash, cases)).string()},
               cases);
  const fs::path fish = save("hostile.fish", completion_script(Shell::Fish, hostile_tree()));
  expect_cases({"fish", "--no-config", save("d.fish", fish_driver(fish, cases)).string()}, cases);
}

TEST_F(ShellTest, ElvishKeepsTextsAndValuesAsData) {
  const std::vector<Case> cases = hostile_cases();
  testkit::write_file(dir_.path() / "data" / "elvish" / "lib" / "edit.elv",
                      std::string(kElvishEditStub));
  const fs::path script = save("hostile.elv", completion_script(Shell::Elvish, hostile_tree()));
  expect_cases({"elvish", "-norc", save("d.elv", elvish_driver(script, cases)).string()}, cases);
}

// ---- PowerShell: no shell to run, so the script's structure is checked ----

struct PowerShellTokens {
  std::vector<std::string> strings;  // every quoted string, decoded
  std::string error;                 // empty when the text is well formed
};

bool is_single_quote_at(std::string_view text, std::size_t i, std::size_t& length) {
  if (text[i] == '\'') {
    length = 1;
    return true;
  }
  // PowerShell also takes U+2018 to U+201B as single quotes.
  if (i + 2 < text.size() && text[i] == '\xE2' && text[i + 1] == '\x80' && text[i + 2] >= '\x98' &&
      text[i + 2] <= '\x9B') {
    length = 3;
    return true;
  }
  return false;
}

// Reads the script as PowerShell's tokenizer would for what the generator writes: comments,
// single-quoted strings (a quote doubled stands for itself), double-quoted strings (backtick
// escapes), and the brackets between them, which must pair up.
PowerShellTokens tokenize_powershell(std::string_view text) {
  PowerShellTokens tokens;
  std::string open;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    std::size_t quote_length = 0;
    if (c == '#') {
      i = text.find('\n', i);
      if (i == std::string_view::npos) break;
    } else if (is_single_quote_at(text, i, quote_length)) {
      std::string value;
      i += quote_length;
      while (true) {
        if (i >= text.size()) {
          tokens.error = "unterminated single-quoted string";
          return tokens;
        }
        if (is_single_quote_at(text, i, quote_length)) {
          std::size_t next_length = 0;
          if (i + quote_length < text.size() &&
              is_single_quote_at(text, i + quote_length, next_length)) {
            value += text.substr(i, quote_length);
            i += quote_length + next_length;
            continue;
          }
          i += quote_length;
          break;
        }
        value += text[i++];
      }
      tokens.strings.push_back(std::move(value));
      continue;
    } else if (c == '"') {
      std::string value;
      ++i;
      while (i < text.size() && text[i] != '"') {
        if (text[i] == '`' && i + 1 < text.size()) ++i;
        value += text[i++];
      }
      if (i >= text.size()) {
        tokens.error = "unterminated double-quoted string";
        return tokens;
      }
      tokens.strings.push_back(std::move(value));
    } else if (c == '{' || c == '(' || c == '[') {
      open += c;
    } else if (c == '}' || c == ')' || c == ']') {
      const char expected = c == '}' ? '{' : c == ')' ? '(' : '[';
      if (open.empty() || open.back() != expected) {
        tokens.error = std::string("unpaired ") + c + " at byte " + std::to_string(i);
        return tokens;
      }
      open.pop_back();
    }
    ++i;
  }
  if (!open.empty()) tokens.error = "unclosed " + open;
  return tokens;
}

TEST(PowerShellScriptTest, IsWellFormedAndHoldsTheWholeTree) {
  const Command root = Cli::command_tree();
  const std::string script = completion_script(Shell::PowerShell, root);
  PowerShellTokens tokens = tokenize_powershell(script);
  ASSERT_EQ(tokens.error, "");
  const std::set<std::string> strings(tokens.strings.begin(), tokens.strings.end());
  EXPECT_NE(script.find("Register-ArgumentCompleter -Native -CommandName 'zorvi' -ScriptBlock {"),
            std::string::npos);
  for (const completion::Node& node : completion::flatten(root)) {
    const std::string key = node.id("zorvi", ";");
    EXPECT_NE(script.find("$commands['" + key + "'] = @{"), std::string::npos) << key;
    for (const completion::Verb& verb : node.verbs) {
      EXPECT_TRUE(strings.contains(verb.name)) << key << " " << verb.name;
      if (!verb.description.empty()) {
        EXPECT_TRUE(strings.contains(verb.description)) << verb.name;
      }
    }
  }
  for (const char* value : {"text_image", "native_tools", "powershell", "--context-window", "-s"}) {
    EXPECT_TRUE(strings.contains(value)) << value;
  }
}

TEST(PowerShellScriptTest, TextsAndValuesSurviveQuoting) {
  const Command tree = hostile_tree();
  PowerShellTokens tokens = tokenize_powershell(completion_script(Shell::PowerShell, tree));
  ASSERT_EQ(tokens.error, "");
  const std::set<std::string> strings(tokens.strings.begin(), tokens.strings.end());
  EXPECT_TRUE(strings.contains(tree.find_subcommand("go")->about));
  for (const std::string& value : tree.find_long("level")->possible_values) {
    EXPECT_TRUE(strings.contains(value)) << value;
  }
}

// ---- what every script leaves out, and what no script can name ----

TEST(CompletionScriptTest, HiddenOptionsAreInNoScript) {
  const Command root = Cli::command_tree();
  for (Shell shell : kAllShells) {
    const std::string script = completion_script(shell, root);
    EXPECT_EQ(script.find("remote"), std::string::npos) << shell_name(shell);
    EXPECT_NE(script.find("server"), std::string::npos) << shell_name(shell);
  }
}

TEST(CompletionScriptTest, NamesThatCannotBeWrittenAreRefused) {
  const Command faulty[] = {
      finalize(Command{.name = "zorvi", .subcommands = {Command{.name = "two words"}}}),
      finalize(Command{.name = "zorvi", .subcommands = {Command{.name = "a;b"}}}),
      finalize(Command{.name = "zorvi", .args = {Arg{.id = "x", .long_name = "x$(y)"}}}),
      finalize(Command{.name = "zor vi"}),
  };
  for (const Command& tree : faulty) {
    for (Shell shell : kAllShells) {
      EXPECT_THROW((void)completion_script(shell, tree), std::logic_error) << shell_name(shell);
    }
  }
}

}  // namespace
}  // namespace zorvi::cli
