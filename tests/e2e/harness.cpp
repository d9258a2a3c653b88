#include "tests/e2e/harness.h"

#include <chrono>
#include <fstream>
#include <stdexcept>

#include "os/files.h"
#include "os/process.h"

namespace zorvi::e2e {

namespace fs = std::filesystem;

namespace {

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

std::string joined(const std::vector<std::string>& args) {
  std::string line = "zorvi";
  for (const std::string& arg : args) line += " " + arg;
  return line;
}

}  // namespace

Result ZorviTest::zorvi(const std::vector<std::string>& args, const std::string& input) const {
  std::vector<std::string> argv = {ZORVI_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  os::ProcessSpec spec{.argv = argv,
                       .folder = home_.home(),
                       .env = {{"BROWSER", browser_}, {"LC_ALL", "C.UTF-8"}},
                       .stdin_mode = os::InputMode::Pipe};
  auto process = os::Process::spawn(spec);
  if (!process) throw std::runtime_error("spawn zorvi: " + process.error().message());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  // A command that stops reading early closes the pipe; what it did read is what counts.
  (void)process->stdin_pipe()->write_all(input, deadline);
  process->stdin_pipe()->close();
  auto output = process->collect(1 << 22, deadline);
  if (!output) throw std::runtime_error("zorvi did not end: " + output.error().message());
  return Result{output->status.code.value_or(-1), output->out.bytes, output->err.bytes};
}

void ZorviTest::expect_cases(const std::vector<Case>& cases) const {
  for (const Case& c : cases) {
    std::vector<std::string> args;
    for (const std::string& arg : c.args) args.push_back(expand(arg));
    const Result r = zorvi(args, c.input);
    EXPECT_EQ(r.code, c.code) << joined(c.args) << "\n" << r.err;
    EXPECT_EQ(r.out, expand(c.out)) << joined(c.args);
    EXPECT_EQ(r.err, expand(c.err)) << joined(c.args);
  }
}

std::string ZorviTest::expand(std::string text) const {
  replace_all(text, "{config}", config_file().string());
  replace_all(text, "{server}", platform_.url());
  return text;
}

void ZorviTest::write_config(const std::string& text) const {
  fs::create_directories(config_file().parent_path());
  std::ofstream(config_file(), std::ios::binary) << text;
}

std::string ZorviTest::read_config() const { return os::read_file(config_file()).value_or(""); }

void ZorviTest::sign_in_config(const std::string& token) const {
  std::string text = "server_url = \"" + platform_.url() + "\"\n";
  if (!token.empty()) text += "token = \"" + token + "\"\n";
  write_config(text);
}

}  // namespace zorvi::e2e
