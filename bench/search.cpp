// The search tool over generated projects, each timed in the same run as `grep -rniF` and
// `rg -i -F` over the same tree and needle (both in a UTF-8 locale, so they fold non-ASCII case
// too). The other two print every hit where the tool stops at its 60th.
//   cmake --preset release && cmake --build --preset release --target bench_search
//   ./build/release/bench/bench_search
// Rows, one tree each:
//   rare:        20,000 source-like files (about 200 MB), a needle in a handful of them;
//   common:      the same tree, a word on many lines;
//   small_files: 30,000 files of about 40 bytes (300 folders of 100), a needle in a handful of
//                them: the cost of opening, reading and handing on a file;
//   non_ascii:   10,000 files (about 100 MB) where 40 % of the lines hold non-ASCII words, a
//                non-ASCII needle in a handful of them;
//   near_miss:   10,000 files (about 100 MB) where half the lines hold words that differ from the
//                non-ASCII needle by one character or by case ("ñandu", "Ñandi"), the needle in a
//                handful of them;
//   repetitive/N: 40 files of N bytes of one letter, a 6,001-byte needle of that letter with one
//                other letter in the middle, found at the end of every tenth file;
//   rare/one_thread: the rare row with one searching thread, beside `rg -j1`;
//   many_folders/wide: 20,000 folders (200 of 100) of one 2 KB file each, 20 needles that hit
//                nothing and one that hits a handful: the cost of listing a folder, with the tool
//                at its default threads and at 1, 2, 4 and 8 (many_folders/wide/threads:N);
//   many_folders/deep: a tree that splits in two at every folder, 12 levels deep (as deep as the
//                search goes), one 2 KB file in each of its 4,095 folders, the same needles and
//                threads;
//   long_hits:   2,000 files (about 2 GB) of 59 lines of 16.7 KB, every line a hit: what the
//                search holds while its answer is cut at 6,000 bytes. Its counter peak_rss_MiB is
//                the process's peak resident memory, the row's own when it runs alone:
//                  ./build/release/bench/bench_search --benchmark_filter=zorvi/long_hits
//                The tool alone: the others would print all 2 GB.
//   every_file_hits: 1,000 hard links to one file of 60 lines of 16.7 KB (999,960 bytes), every
//                line a hit: the answer is whole after the first file, so whatever the search
//                does past it (threads started, files read) is time lost. Beside `rg -q`, which
//                ends at its first hit (the others would print all 1 GB);
//                every_file_hits/one_thread is the tool with one searching thread, beside
//                `rg -q -j1`.
//   huge_folder/stopped_at:N: one folder of 1,000,000 empty files, the search stopped N ms in (as
//                Ctrl-C stops it) while it lists, sorts or searches the folder: the time from the
//                stop to the search's end, whatever it was doing. The tool alone.
//   huge_folder/list: the listing tool (list_files) over the same folder, of which it shows 400
//                entries. Its counter peak_rss_MiB is as long_hits' (the row alone:
//                --benchmark_filter=zorvi/huge_folder/list$).
//   huge_folder/list/stopped_at:100: the listing stopped 100 ms in, as the search above.
// The trees are generated once into $TMPDIR (or /tmp) as zorvi-bench-search*/ and reused; each is
// read through once, before the first row that times it, so that every row meets it cached.
#include "coding/search.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>

#include "base/sync/task.h"
#include "coding/file_tools.h"
#include "os/process.h"

namespace {

namespace fs = std::filesystem;

fs::path temp_folder() {
  const char* tmp = std::getenv("TMPDIR");
  return fs::path(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp");
}

// Reads every file under `root` once, so that the rows timed over it all meet it in the page
// cache: the first row's first iteration would otherwise read it from disk (a tree other work
// pushed out of the cache cost the tool's row over ten times what rg, timed after it, took).
void read_through(const fs::path& root) {
  std::vector<char> buffer(1 << 20);
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file() || entry.file_size() == 0) continue;
    std::ifstream file(entry.path(), std::ios::binary);
    while (file.read(buffer.data(), static_cast<std::streamsize>(buffer.size()))) continue;
  }
}

// The tree `name`, made by `fill` the first time and reused afterwards, read through before the
// first row that times it.
fs::path tree(const std::string& name, const std::function<void(const fs::path&)>& fill) {
  const fs::path root = temp_folder() / name;
  if (!fs::exists(root / ".complete")) {
    fs::remove_all(root);
    fs::create_directories(root);
    fill(root);
    std::ofstream(root / ".complete") << "";
  }
  read_through(root);
  return root;
}

// Lines of random words of `words`, `file_bytes` per file; `extra(file_number)` is appended. When
// `other_words` is given, each line takes its words from there instead with `other_percent` %.
void fill_with_words(const fs::path& root, const std::vector<std::string>& words, int folders,
                     int files_per_folder, std::size_t file_bytes,
                     const std::function<std::string(int)>& extra,
                     const std::vector<std::string>& other_words = {}, unsigned other_percent = 0) {
  std::mt19937 random(20);
  int file_number = 0;
  for (int d = 0; d < folders; ++d) {
    const fs::path folder = root / ("pkg" + std::to_string(d % 10)) / ("mod" + std::to_string(d));
    fs::create_directories(folder);
    for (int f = 0; f < files_per_folder; ++f, ++file_number) {
      std::string text;
      text.reserve(file_bytes + 100);
      while (text.size() < file_bytes) {
        std::string line = "    ";
        const auto& from =
            !other_words.empty() && random() % 100 < other_percent ? other_words : words;
        const int n = 4 + static_cast<int>(random() % 10);
        for (int w = 0; w < n; ++w) {
          line += from[random() % from.size()];
          line += ' ';
        }
        text += line + "\n";
      }
      text += extra(file_number);
      std::ofstream(folder / ("file" + std::to_string(f) + ".cpp"), std::ios::binary) << text;
    }
  }
}

const fs::path& source_tree() {
  static const fs::path root = tree("zorvi-bench-search", [](const fs::path& root) {
    const std::vector<std::string> words = {
        "value",   "index", "parse",  "buffer", "return", "struct", "const", "size_t",
        "result",  "error", "folder", "stream", "token",  "=",      "{",     "}",
        "(",       ")",     ";",      "if",     "for",    "while",  "auto",  "std::string",
        "// note", "über",  "naïve",  "0x7f",   "42",     "count",  "items"};
    fill_with_words(root, words, 200, 100, 10'000, [](int file_number) {
      return file_number % 4000 == 1234 ? "    call(quasarLATCH);\n" : "";
    });
  });
  return root;
}

const fs::path& non_ascii_tree() {
  static const fs::path root = tree("zorvi-bench-search-non-ascii", [](const fs::path& root) {
    // 40 % of the lines are in languages with non-ASCII letters, the rest plain ASCII.
    const std::vector<std::string> ascii = {"value", "return", "index", "the",  "and",
                                            "data",  "list",   "with",  "from", "size",
                                            "name",  "file",   "text",  "for",  "while"};
    const std::vector<std::string> other = {"über",  "Straße", "niño", "Ελλάδα", "Москва",
                                            "señor", "año",    "café", "ΟΔΟΣ",   "Ñu",
                                            "andú",  "de",     "la",   "und",    "и"};
    fill_with_words(
        root, ascii, 200, 50, 10'000,
        [](int file_number) { return file_number % 2000 == 777 ? "    el ÑANDÚ corre\n" : ""; },
        other, 40);
  });
  return root;
}

const fs::path& small_files_tree() {
  static const fs::path root = tree("zorvi-bench-search-small-files", [](const fs::path& root) {
    const std::vector<std::string> words = {"value", "index", "parse", "return", "const",
                                            "token", "=",     "(",     ")",      ";"};
    fill_with_words(root, words, 300, 100, 36, [](int file_number) {
      return file_number % 6000 == 1234 ? "    call(quasarLATCH);\n" : "";
    });
  });
  return root;
}

const fs::path& near_miss_tree() {
  static const fs::path root = tree("zorvi-bench-search-near-miss", [](const fs::path& root) {
    const std::vector<std::string> ascii = {"value", "return", "index", "the",  "and",
                                            "data",  "list",   "with",  "from", "nandu"};
    // Each one character or a case away from "ñandú", none holding it in any case.
    const std::vector<std::string> near = {"ñandu", "Ñandi", "ÑANDO", "nandú", "ñendú",
                                           "ñandü", "Ñanbú", "ñaNDÓ", "ÑandU", "ñan dú"};
    fill_with_words(
        root, ascii, 200, 50, 10'000,
        [](int file_number) { return file_number % 2000 == 777 ? "    el ÑANDÚ corre\n" : ""; },
        near, 50);
  });
  return root;
}

// One file of about 2 KB of source-like text, a hit in it when `hit`.
std::string small_source_file(std::mt19937& random, bool hit) {
  const std::vector<std::string> words = {"value", "index", "parse", "return", "const", "token",
                                          "=",     "(",     ")",     ";",      "for",   "auto"};
  std::string text;
  while (text.size() < 2000) {
    std::string line = "    ";
    for (int w = 4 + static_cast<int>(random() % 8); w > 0; --w) {
      line += words[random() % words.size()];
      line += ' ';
    }
    text += line + "\n";
  }
  if (hit) text += "    call(quasarLATCH);\n";
  return text;
}

const fs::path& wide_folders_tree() {
  static const fs::path root =
      tree("zorvi-bench-search-many-folders-wide", [](const fs::path& root) {
        std::mt19937 random(5);
        for (int d = 0; d < 20'000; ++d) {
          const fs::path folder =
              root / ("pkg" + std::to_string(d / 100)) / ("mod" + std::to_string(d));
          fs::create_directories(folder);
          std::ofstream(folder / "file.cpp", std::ios::binary)
              << small_source_file(random, d % 4000 == 1234);
        }
      });
  return root;
}

const fs::path& deep_folders_tree() {
  static const fs::path root =
      tree("zorvi-bench-search-many-folders-deep", [](const fs::path& root) {
        std::mt19937 random(6);
        int number = 0;
        std::function<void(const fs::path&, int)> fill = [&](const fs::path& folder, int level) {
          fs::create_directories(folder);
          std::ofstream(folder / "file.cpp", std::ios::binary)
              << small_source_file(random, number++ % 1500 == 777);
          if (level == 12) return;
          fill(folder / "left", level + 1);
          fill(folder / "right", level + 1);
        };
        fill(root, 1);
      });
  return root;
}

// The needles of the many_folders rows: 20 that hit nothing, then one that hits.
std::vector<std::string> many_folders_needles() {
  std::vector<std::string> needles;
  for (int n = 0; n < 20; ++n) needles.push_back("absentNeedle" + std::to_string(n));
  needles.push_back("QuasarLatch");
  return needles;
}

constexpr int kRepetitiveFiles = 40;

std::string repetitive_needle() {
  const std::string half(3000, 'a');
  return half + "b" + half;
}

const fs::path& repetitive_tree(std::size_t file_bytes) {
  static std::map<std::size_t, fs::path> roots;
  auto& root = roots[file_bytes];
  if (root.empty()) {
    root = tree("zorvi-bench-search-repetitive-" + std::to_string(file_bytes),
                [file_bytes](const fs::path& root) {
                  const std::string needle = repetitive_needle();
                  for (int f = 0; f < kRepetitiveFiles; ++f) {
                    std::string text(file_bytes, 'a');
                    if (f % 10 == 9)
                      text.replace(file_bytes - needle.size(), needle.size(), needle);
                    std::ofstream(root / ("file" + std::to_string(f) + ".txt"), std::ios::binary)
                        << text;
                  }
                });
  }
  return root;
}

const fs::path& long_hits_tree() {
  static const fs::path root = tree("zorvi-bench-search-long-hits", [](const fs::path& root) {
    const std::string line = "    needle " + std::string(16'690, 'w') + "\n";
    std::string text;
    for (int l = 0; l < 59; ++l) text += line;
    for (int f = 0; f < 2000; ++f) {
      const fs::path folder = root / ("mod" + std::to_string(f / 100));
      fs::create_directories(folder);
      std::ofstream(folder / ("file" + std::to_string(f % 100) + ".txt"), std::ios::binary) << text;
    }
  });
  return root;
}

// The folder of the links, searched as the project: the tree's own marker file is not among them.
const fs::path& every_file_hits_tree() {
  static const fs::path root =
      tree("zorvi-bench-search-every-file-hits",
           [](const fs::path& root) {
             const std::string line = "    needle " + std::string(16'654, 'w') + "\n";
             std::string text;
             for (int l = 0; l < 60; ++l) text += line;
             const fs::path links = root / "links";
             fs::create_directories(links);
             const fs::path first = links / "file0000.txt";
             std::ofstream(first, std::ios::binary) << text;
             for (int f = 1; f < 1000; ++f) {
               fs::create_hard_link(first, links / fmt::format("file{:04}.txt", f));
             }
           }) /
      "links";
  return root;
}

const fs::path& huge_folder_tree() {
  static const fs::path root = tree("zorvi-bench-search-huge-folder", [](const fs::path& root) {
    for (int f = 0; f < 1'000'000; ++f) {
      std::ofstream(root / ("file" + std::to_string(f) + ".txt"), std::ios::binary);
    }
  });
  return root;
}

// Runs `argv` with each of `needles` in turn in its place `needle_at`; a row whose runs find no
// hit at all (print nothing and exit with a failure) is an error.
void run_program_for_each(benchmark::State& state, std::vector<std::string> argv,
                          std::size_t needle_at, const std::vector<std::string>& needles,
                          const fs::path& root) {
  auto program = zorvi::os::find_program(argv[0]);
  if (!program) {
    state.SkipWithError((argv[0] + " is not installed").c_str());
    return;
  }
  argv[0] = program->string();
  for (auto _ : state) {
    bool found = false;
    for (const std::string& needle : needles) {
      argv[needle_at] = needle;
      zorvi::os::ProcessSpec spec{argv, root, {{"LC_ALL", "C.UTF-8"}}};
      auto process = zorvi::os::Process::spawn(spec);
      auto out = process->collect(64 << 20);
      found = found || (out && (!out->out.bytes.empty() || out->status.success()));
    }
    if (!found) state.SkipWithError("no hit found");
  }
}

// Runs `argv`, whose last but one argument is the needle.
void run_program(benchmark::State& state, const std::vector<std::string>& argv,
                 const fs::path& root) {
  const std::size_t needle_at = argv.size() - 2;
  run_program_for_each(state, argv, needle_at, {argv[needle_at]}, root);
}

void search(benchmark::State& state, const std::string& needle, const fs::path& root,
            unsigned threads) {
  zorvi::coding::ToolboxContext context{root, false};
  const zorvi::coding::SearchLimits limits{.threads = threads};
  for (auto _ : state) {
    auto result = zorvi::coding::search_project(context, needle, ".", limits);
    if (result.failed || result.text.starts_with("no lines")) state.SkipWithError("no hit found");
    benchmark::DoNotOptimize(result);
  }
}

// The tool's search for each needle in turn.
void search_each(benchmark::State& state, const std::vector<std::string>& needles,
                 const fs::path& root, unsigned threads) {
  zorvi::coding::ToolboxContext context{root, false};
  const zorvi::coding::SearchLimits limits{.threads = threads};
  for (auto _ : state) {
    bool found = false;
    for (const std::string& needle : needles) {
      auto result = zorvi::coding::search_project(context, needle, ".", limits);
      if (result.failed) state.SkipWithError(result.text.c_str());
      found = found || !result.text.starts_with("no lines");
      benchmark::DoNotOptimize(result);
    }
    if (!found) state.SkipWithError("no hit found");
  }
}

// The process's peak resident memory so far, as the counter peak_rss_MiB.
void count_peak_rss(benchmark::State& state) {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024;
}

// The listing tool over `root`.
void list(benchmark::State& state, const fs::path& root) {
  zorvi::coding::ToolboxContext context{root, false};
  for (auto _ : state) {
    auto result = zorvi::coding::list_files(context, ".");
    if (result.failed) state.SkipWithError(result.text.c_str());
    benchmark::DoNotOptimize(result);
  }
}

// A tool's call (`call`, given the project) on `root`, run as a task and stopped `stop_after` in:
// each iteration's time is that from the stop to the call's end. A call that ends before its stop
// is an error.
void call_stopped(
    benchmark::State& state, const fs::path& root, std::chrono::milliseconds stop_after,
    const std::function<zorvi::coding::ToolboxResult(const zorvi::coding::ToolboxContext&)>& call) {
  zorvi::coding::ToolboxContext context{root, false};
  for (auto _ : state) {
    std::atomic<bool> ended{false};
    zorvi::base::Task task("call", [&] {
      try {
        benchmark::DoNotOptimize(call(context));
        ended = true;
      } catch (const zorvi::base::Cancelled&) {
      }
    });
    std::this_thread::sleep_for(stop_after);
    const auto stopped_at = std::chrono::steady_clock::now();
    task.cancel();
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped_at).count());
    if (ended) state.SkipWithError("the call ended before its stop");
  }
}

// A many_folders row: the tool at its default threads and at 1, 2, 4 and 8, and rg at its
// default threads and at the same counts, each searching for every needle in turn.
void register_many_folders_row(const std::string& row, std::function<const fs::path&()> root) {
  auto add = [](const std::string& name, auto body) {
    benchmark::RegisterBenchmark(name.c_str(), body)->Unit(benchmark::kMillisecond)->UseRealTime();
  };
  const std::vector<std::string> needles = many_folders_needles();
  add("zorvi/" + row, [=](benchmark::State& s) { search_each(s, needles, root(), 0); });
  add("rg/" + row, [=](benchmark::State& s) {
    run_program_for_each(s, {"rg", "-i", "-F", "", "."}, 3, needles, root());
  });
  for (unsigned threads : {1U, 2U, 4U, 8U}) {
    const std::string suffix = "/threads:" + std::to_string(threads);
    add("zorvi/" + row + suffix,
        [=](benchmark::State& s) { search_each(s, needles, root(), threads); });
    add("rg/" + row + suffix, [=](benchmark::State& s) {
      run_program_for_each(s, {"rg", "-j" + std::to_string(threads), "-i", "-F", "", "."}, 4,
                           needles, root());
    });
  }
}

// One row: the tool (with its default threads), grep and rg over one tree and needle.
void register_row(const std::string& row, const std::string& needle,
                  std::function<const fs::path&()> root) {
  auto add = [](const std::string& name, auto body) {
    benchmark::RegisterBenchmark(name.c_str(), body)->Unit(benchmark::kMillisecond)->UseRealTime();
  };
  add("zorvi/" + row, [=](benchmark::State& s) { search(s, needle, root(), 0); });
  add("grep/" + row, [=](benchmark::State& s) {
    run_program(s, {"grep", "-rniF", needle, "."}, root());
  });
  add("rg/" + row, [=](benchmark::State& s) {
    run_program(s, {"rg", "-i", "-F", needle, "."}, root());
  });
}

const bool registered = [] {
  register_row("rare", "QuasarLatch", source_tree);
  register_row("common", "result", source_tree);
  register_row("small_files", "QuasarLatch", small_files_tree);
  register_row("non_ascii", "ñandú", non_ascii_tree);
  register_row("near_miss", "ñandú", near_miss_tree);
  for (std::size_t bytes : {250'000, 500'000, 999'000}) {
    register_row("repetitive/" + std::to_string(bytes), repetitive_needle(),
                 [bytes]() -> const fs::path& { return repetitive_tree(bytes); });
  }
  register_many_folders_row("many_folders/wide", wide_folders_tree);
  register_many_folders_row("many_folders/deep", deep_folders_tree);
  benchmark::RegisterBenchmark("zorvi/long_hits",
                               [](benchmark::State& s) {
                                 search(s, "NEEDLE", long_hits_tree(), 0);
                                 count_peak_rss(s);
                               })
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  for (const unsigned threads : {0U, 1U}) {
    const std::string suffix = threads == 0 ? "" : "/one_thread";
    benchmark::RegisterBenchmark(
        ("zorvi/every_file_hits" + suffix).c_str(),
        [threads](benchmark::State& s) { search(s, "NEEDLE", every_file_hits_tree(), threads); })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    std::vector<std::string> argv = {"rg", "-q", "-i", "-F", "NEEDLE", "."};
    if (threads != 0) argv.insert(argv.begin() + 1, "-j1");
    benchmark::RegisterBenchmark(
        ("rg/every_file_hits" + suffix).c_str(),
        [argv](benchmark::State& s) { run_program(s, argv, every_file_hits_tree()); })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  for (const int stop_ms : {100, 500, 1500}) {
    benchmark::RegisterBenchmark(
        ("zorvi/huge_folder/stopped_at:" + std::to_string(stop_ms)).c_str(),
        [stop_ms](benchmark::State& s) {
          call_stopped(s, huge_folder_tree(), std::chrono::milliseconds(stop_ms),
                       [](const zorvi::coding::ToolboxContext& context) {
                         return zorvi::coding::search_project(context, "absentNeedle", ".");
                       });
        })
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime()
        ->Iterations(3);
  }
  benchmark::RegisterBenchmark("zorvi/huge_folder/list",
                               [](benchmark::State& s) {
                                 list(s, huge_folder_tree());
                                 count_peak_rss(s);
                               })
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("zorvi/huge_folder/list/stopped_at:100",
                               [](benchmark::State& s) {
                                 call_stopped(s, huge_folder_tree(), std::chrono::milliseconds(100),
                                              [](const zorvi::coding::ToolboxContext& context) {
                                                return zorvi::coding::list_files(context, ".");
                                              });
                               })
      ->Unit(benchmark::kMillisecond)
      ->UseManualTime()
      ->Iterations(3);
  benchmark::RegisterBenchmark(
      "zorvi/rare/one_thread",
      [](benchmark::State& s) { search(s, "QuasarLatch", source_tree(), 1); })
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark(
      "rg/rare/one_thread",
      [](benchmark::State& s) {
        run_program(s, {"rg", "-j1", "-i", "-F", "QuasarLatch", "."}, source_tree());
      })
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  return true;
}();

}  // namespace
