// The search tool over a generated project of 20,000 files (about 200 MB of text, a handful of
// hits), timed in the same run as `grep -rniF` and `rg -i -F` over the same tree and needle.
//   cmake --preset release && cmake --build --preset release --target bench_search
//   ./build/release/bench/bench_search
// The tree is generated once into $TMPDIR (or /tmp) as zorvi-bench-search/ and reused.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "coding/search.h"
#include "os/process.h"

namespace {

namespace fs = std::filesystem;

constexpr int kFolders = 200;
constexpr int kFilesPerFolder = 100;
constexpr std::size_t kFileBytes = 10'000;
constexpr const char* kNeedle = "QuasarLatch";

fs::path tree_root() {
  const char* tmp = std::getenv("TMPDIR");
  return fs::path(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") / "zorvi-bench-search";
}

// Source-like lines; every 4000th file gets one line with the needle in a different case.
const fs::path& tree() {
  static const fs::path root = [] {
    const fs::path root = tree_root();
    const fs::path done = root / ".complete";
    if (fs::exists(done)) return root;
    fs::remove_all(root);
    const char* words[] = {"value", "index", "parse", "buffer", "return", "struct", "const",
                           "size_t", "result", "error", "folder", "stream", "token", "=",
                           "{", "}", "(", ")", ";", "if", "for", "while", "auto", "std::string",
                           "// note", "über", "naïve", "0x7f", "42", "count", "items"};
    std::mt19937 random(20);
    int file_number = 0;
    for (int d = 0; d < kFolders; ++d) {
      const fs::path folder = root / ("pkg" + std::to_string(d % 10)) / ("mod" + std::to_string(d));
      fs::create_directories(folder);
      for (int f = 0; f < kFilesPerFolder; ++f, ++file_number) {
        std::string text;
        text.reserve(kFileBytes + 100);
        while (text.size() < kFileBytes) {
          std::string line = "    ";
          const int n = 4 + static_cast<int>(random() % 10);
          for (int w = 0; w < n; ++w) {
            line += words[random() % std::size(words)];
            line += ' ';
          }
          text += line + "\n";
        }
        if (file_number % 4000 == 1234) text += "    call(quasarLATCH);\n";
        std::ofstream(folder / ("file" + std::to_string(f) + ".cpp"), std::ios::binary) << text;
      }
    }
    std::ofstream(done) << "";
    return root;
  }();
  return root;
}

void run_program(benchmark::State& state, std::vector<std::string> argv) {
  auto program = zorvi::os::find_program(argv[0]);
  if (!program) {
    state.SkipWithError((argv[0] + " is not installed").c_str());
    return;
  }
  argv[0] = program->string();
  for (auto _ : state) {
    zorvi::os::ProcessSpec spec{argv, tree(), {}};
    auto process = zorvi::os::Process::spawn(spec);
    auto out = process->collect(1 << 20);
    if (!out || out->out.bytes.empty()) state.SkipWithError("no hit found");
  }
}

void BM_ZorviSearch(benchmark::State& state) {
  zorvi::coding::ToolboxContext context{tree(), false};
  for (auto _ : state) {
    auto result = zorvi::coding::search_project(context, kNeedle, ".");
    if (result.failed || result.text.starts_with("no lines")) state.SkipWithError("no hit found");
    benchmark::DoNotOptimize(result);
  }
}

void BM_GrepRecursive(benchmark::State& state) {
  run_program(state, {"grep", "-rniF", kNeedle, "."});
}

void BM_Ripgrep(benchmark::State& state) { run_program(state, {"rg", "-i", "-F", kNeedle, "."}); }

BENCHMARK(BM_ZorviSearch)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GrepRecursive)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Ripgrep)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
