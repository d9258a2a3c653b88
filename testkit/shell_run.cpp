/*
 * Runs programs in a controlled environment and handles both ends of a bash completion test.
 * bash_completion_driver writes the script, run_shell can execute it, and split_cases turns the
 * printed text back into one set per case. The "<end>" line is the contract between driver and
 * parser, so both must change together.
 */
#include "testkit/shell_run.h"

#include <chrono>
#include <optional>
#include <stdexcept>

#include "os/process.h"

namespace zorvi::testkit {

namespace fs = std::filesystem;

ShellRun run_shell(std::vector<std::string> argv, const fs::path& folder) {
  std::optional<fs::path> program = os::find_program(argv.front());
  // The default result has ran false, which lets a caller tell a missing program from one that
  // failed.
  if (!program) return {};
  argv.front() = program->string();
  os::ProcessSpec spec{.argv = argv,
                       .folder = folder,
                       .env = {{"HOME", (folder / "home").string()},
                               {"XDG_CONFIG_HOME", (folder / "config").string()},
                               {"XDG_DATA_HOME", (folder / "data").string()},
                               {"XDG_CACHE_HOME", (folder / "cache").string()},
                               {"LC_ALL", "C.UTF-8"}}};
  auto process = os::Process::spawn(spec);
  if (!process)
    throw std::runtime_error("spawn " + argv.front() + ": " + process.error().message());
  // A generous bound: only a hung shell reaches it.
  auto output =
      process->collect(1 << 22, std::chrono::steady_clock::now() + std::chrono::minutes(2));
  if (!output) throw std::runtime_error(argv.front() + ": " + output.error().message());
  // A status without an exit code is reported as -1.
  return ShellRun{true, output->status.code.value_or(-1), output->out.bytes, output->err.bytes};
}

std::vector<std::set<std::string>> split_cases(const std::string& out) {
  // There is always one open set that collects lines; each "<end>" closes it and opens the next.
  std::vector<std::set<std::string>> cases(1);
  std::size_t start = 0;
  while (start < out.size()) {
    std::size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(start, end - start);
    start = end + 1;
    if (line == "<end>") {
      cases.emplace_back();
    } else if (!line.empty()) {
      // The tab is cut first, so a "/" just before the description is at the end when checked:
      // "src/", a tab and "folder" become "src".
      line = line.substr(0, line.find('\t'));
      // A lone "/" is kept, as dropping it would leave an empty name.
      if (line.size() > 1 && line.back() == '/') line.pop_back();
      cases.back().insert(line);
    }
  }
  // Drops the set opened after the last "<end>", along with any lines that no "<end>" followed.
  // Empty output therefore gives no cases.
  cases.pop_back();
  return cases;
}

std::string sh_single_quoted(const std::string& text) {
  std::string out = "'";
  // Nothing can be escaped inside single quotes, so each quote closes the string, adds an escaped
  // quote and reopens it: it's becomes 'it'\''s'.
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string bash_completion_driver(const fs::path& script,
                                   const std::vector<std::vector<std::string>>& cases,
                                   const std::string& function) {
  std::string driver = "source " + sh_single_quoted(script.string()) + "\n" +
                       "complete_words() {\n"
                       "    COMP_WORDS=(\"$@\")\n"
                       "    COMP_CWORD=$(($# - 1))\n"
                       "    COMPREPLY=()\n"
                       "    " +
                       function +
                       "\n"
                       "    if ((${#COMPREPLY[@]})); then printf '%s\\n' \"${COMPREPLY[@]}\"; fi\n"
                       "    echo '<end>'\n"
                       "}\n";
  // Three words give COMP_CWORD 2, the index of the last one. An empty last word is still passed,
  // as '', so it counts.
  for (const std::vector<std::string>& words : cases) {
    driver += "complete_words";
    for (const std::string& word : words) driver += " " + sh_single_quoted(word);
    driver += "\n";
  }
  return driver;
}

}  // namespace zorvi::testkit
