// Running a shell (or any program) from a test, and completing command lines with a bash
// completion script the way bash does on Tab.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace zorvi::testkit {

struct ShellRun {
  bool ran = false;  // false: the program is not installed
  int code = -1;
  std::string out;
  std::string err;
};

// Runs `argv` (argv[0] looked up on PATH) in `folder`, with HOME and the XDG folders inside it so
// that no shell reads or writes the real home, and LC_ALL=C.UTF-8. Throws std::runtime_error when
// the program is there but cannot be run.
ShellRun run_shell(std::vector<std::string> argv, const std::filesystem::path& folder);

// The candidates of each case from a driver's output, where every case ends with a line "<end>".
// A folder's trailing "/" and a description after a tab are dropped.
std::vector<std::set<std::string>> split_cases(const std::string& out);

// A bash script that sources `script` and, for each entry of `cases` (the words of a command
// line, the last one being the word to complete), calls `function` with COMP_WORDS and
// COMP_CWORD set as bash sets them and prints the candidates and "<end>". Run it with
// `bash --norc --noprofile` and read the result with split_cases.
std::string bash_completion_driver(const std::filesystem::path& script,
                                   const std::vector<std::vector<std::string>>& cases,
                                   const std::string& function = "_zorvi");

// `text` in single quotes as sh reads them.
std::string sh_single_quoted(const std::string& text);

}  // namespace zorvi::testkit
