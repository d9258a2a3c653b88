#include "coding/search.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <latch>
#include <map>
#include <new>
#include <optional>
#include <random>
#include <semaphore>
#include <thread>

#include "base/sync/task.h"
#include "base/text/lines.h"
#include "base/text/lower_case.h"
#include "base/text/white_space.h"
#include "coding/failing_allocation.h"
#include "coding/ordered_search.h"
#include "coding/project_walk.h"
#include "coding/test_project.h"
#include "coding/toolbox.h"
#include "fmt/format.h"
#include "os/host.h"
#include "testkit/child.h"
#include "testkit/process_groups.h"
#include "testkit/unprivileged.h"

namespace zorvi::coding {
namespace {

namespace fs = std::filesystem;
using testing::TestProject;

// What the model is shown of a search's result, and of a whole text the search should give.
std::string answer(const ToolboxResult& result) { return cut_result(result); }
std::string answer(std::string whole) { return cut_result(ToolboxResult::ok(std::move(whole))); }

TEST(Search, FindsLinesInAnyCaseInWalkOrder) {
  TestProject p;
  p.write("b.txt", "nothing\n  Hello World  \r\nhello\n");
  p.write("a.txt", "HELLO there\n");
  p.write("sub/c.txt", "say hello\n");
  p.write("node_modules/d.txt", "hello\n");
  p.write("Z.txt", "hElLo\n");
  EXPECT_EQ(search_project(p.context(), "Hello", "."),
            ToolboxResult::ok("Z.txt:1: hElLo\na.txt:1: HELLO there\nb.txt:2: Hello World\n"
                              "b.txt:3: hello\nsub/c.txt:1: say hello"));
  EXPECT_EQ(search_project(p.context(), "hello", "sub"),
            ToolboxResult::ok("sub/c.txt:1: say hello"));
  EXPECT_EQ(search_project(p.context(), "Absent", "."),
            ToolboxResult::nothing_found("no lines contain \"Absent\""));
  EXPECT_EQ(search_project(p.context(), "hello", "a.txt"),
            ToolboxResult::nothing_found("no lines contain \"hello\""));
  EXPECT_EQ(search_project(p.context(), "", "."),
            ToolboxResult::fail("search needs some text to look for"));
  EXPECT_EQ(search_project(p.context(), " world ", ".").text, "b.txt:2: Hello World");
  EXPECT_EQ(search_project(p.context(), "hello\nthere", ".").text,
            "no lines contain \"hello\nthere\"");
}

TEST(Search, LowerCasesBothSidesFully) {
  TestProject p;
  p.write("greek.txt", "ΟΔΟΣ ΚΑΙ\nodos\n");
  p.write("german.txt", "STRASSE\nStraße\n");
  p.write("kelvin.txt", "300 \u212A\nonly k\n");  // KELVIN SIGN lower-cases to "k"
  p.write("dotted.txt", "\u0130STANBUL\n");       // "İ" lower-cases to "i" + U+0307
  EXPECT_EQ(search_project(p.context(), "οδος", ".").text, "greek.txt:1: ΟΔΟΣ ΚΑΙ");
  EXPECT_EQ(search_project(p.context(), "STRAßE", ".").text, "german.txt:2: Straße");
  EXPECT_EQ(search_project(p.context(), "300 k", ".").text, "kelvin.txt:1: 300 \u212A");
  EXPECT_EQ(search_project(p.context(), "K", ".").text,
            "kelvin.txt:1: 300 \u212A\nkelvin.txt:2: only k");
  EXPECT_EQ(search_project(p.context(), "istanbul", ".").text,
            "no lines contain \"istanbul\"");  // the dot stays between "i" and "stanbul"
  EXPECT_EQ(search_project(p.context(), "i", ".").text, "dotted.txt:1: \u0130STANBUL");
}

TEST(Search, PassesOverLargeBinaryLinkedAndDeepFiles) {
  TestProject p;
  std::string exact(999'999, 'x');
  exact.replace(0, 6, "needle");
  p.write("a_exact.txt", exact);
  p.write("b_over.txt", exact + "x");
  p.write("c_binary.bin", "needle\n\xff\xfe");
  p.write("d_nul.txt", std::string("needle\0", 7));  // NUL is valid UTF-8
  fs::create_symlink(p.project() / "a_exact.txt", p.project() / "e_link.txt");
  std::string deep = "1/2/3/4/5/6/7/8/9/10/11";
  p.write(deep + "/twelve.txt", "needle");
  p.write(deep + "/12/thirteen.txt", "needle");
  EXPECT_EQ(answer(search_project(p.context(), "NEEDLE", ".")),
            answer("a_exact.txt:1: " + exact + "\nd_nul.txt:1: " + std::string("needle\0", 7) +
                   "\n1/2/3/4/5/6/7/8/9/10/11/twelve.txt:1: needle"));
}

TEST(Search, StopsAtThe60thHit) {
  TestProject p;
  std::string many;
  for (int i = 1; i <= 50; ++i) many += fmt::format("hit {}\n", i);
  p.write("a.txt", many);
  p.write("b.txt", many);
  auto found = search_project(p.context(), "hit", ".");
  const auto lines = base::text::lines(found.text);
  ASSERT_EQ(lines.size(), 60U);
  EXPECT_EQ(lines[49], "a.txt:50: hit 50");
  EXPECT_EQ(lines[59], "b.txt:10: hit 10");
}

// Many files over many folders, hits sprinkled through them: every thread count gives the
// result of the one-by-one search, whatever order the workers finish in.
TEST(Search, GivesTheSameResultWithAnyNumberOfThreads) {
  TestProject p;
  std::mt19937 random(7);
  for (int f = 0; f < 400; ++f) {
    std::string text;
    const int lines = static_cast<int>(random() % 50);
    for (int l = 0; l < lines; ++l) {
      text += random() % 40 == 0 ? fmt::format("x Needle {} {}\n", f, l) : "filler text\n";
    }
    p.write(fmt::format("d{}/e{}/f{}.txt", f % 7, f % 3, f), text);
  }
  const auto one = search_project(p.context(), "needle", ".", {.threads = 1});
  ASSERT_EQ(base::text::lines(one.text).size(), 60U);
  for (unsigned threads : {2U, 3U, 8U}) {
    EXPECT_EQ(search_project(p.context(), "needle", ".", {.threads = threads}), one) << threads;
  }
}

// Every file holds more hits than the answer takes, so the answer is whole within the first files
// and the threads' searches of the files after it are stopped wherever they are, read in blocks
// of a few bytes here: with any number of threads the answer is that of the one-by-one search.
TEST(Search, GivesTheOneByOneAnswerWhenEveryFileHits) {
  TestProject p;
  std::string text;
  for (int l = 1; l <= 25; ++l) text += fmt::format("needle {}\n", l);
  for (int f = 0; f < 200; ++f) p.write(fmt::format("d{}/f{:03}.txt", f % 3, f), text);
  const auto one = search_project(p.context(), "NEEDLE", ".", {.threads = 1, .block_bytes = 16});
  const auto lines = base::text::lines(one.text);
  ASSERT_EQ(lines.size(), 60U);
  EXPECT_EQ(lines[0], "d0/f000.txt:1: needle 1");
  EXPECT_EQ(lines[59], "d0/f006.txt:10: needle 10");
  for (unsigned threads : {2U, 3U, 8U}) {
    for (int run = 0; run < 5; ++run) {
      EXPECT_EQ(search_project(p.context(), "NEEDLE", ".", {.threads = threads, .block_bytes = 16}),
                one)
          << threads << " threads";
    }
  }
}

// Thousands of files in folders of very different sizes, some that cannot be searched among
// them, hits spread thinly: the files are searched a run at a time, and with any number of threads,
// however little the threads may run ahead, the hits come in the walk's order, file by file, as a
// one-by-one walk finds them.
TEST(Search, HandsOnHitsInWalkOrderAcrossClaimedRuns) {
  TestProject p;
  std::mt19937 random(3);
  int file_number = 0;
  for (int folder = 0; folder < 40; ++folder) {
    const int files = folder % 5 == 0 ? 150 : static_cast<int>(random() % 40);
    for (int f = 0; f < files; ++f, ++file_number) {
      const std::string name = fmt::format("d{}/s{}/f{:03}.txt", folder % 4, folder, f);
      if (file_number % 97 == 5) {
        p.write(name, "needle in a file that is not UTF-8 \xff\n");
      } else if (file_number % 23 == 0) {
        p.write(name, fmt::format("top\nneedle {}\n", file_number));
      } else {
        p.write(name, "nothing here\n");
      }
    }
  }
  ASSERT_EQ(::mkfifo((p.project() / "d0" / "a_fifo.txt").c_str(), 0600), 0);

  std::string expected;
  std::size_t hits = 0;
  const auto walked = walk_project(p.project(), 12, [&](const WalkEntry& entry) {
    if (entry.type != WalkEntry::Type::File) return true;
    const std::string text = TestProject::read_at(entry.path);
    if (text.find('\xff') != std::string::npos || text.find("needle") == std::string::npos) {
      return true;
    }
    if (hits++ > 0) expected += "\n";
    expected += relative_display(p.project(), entry.path) +
                ":2: " + std::string(base::text::lines(text)[1]);
    return hits < 60;
  });
  ASSERT_TRUE(walked);
  ASSERT_EQ(hits, 60U);
  struct Ahead {
    std::size_t files;
    std::size_t bytes;
  };
  for (unsigned threads : {1U, 2U, 3U, 8U}) {
    for (const Ahead ahead : {Ahead{8192, 1 << 20}, Ahead{1, 1 << 20}, Ahead{5, 0}}) {
      const SearchLimits limits{
          .threads = threads, .ahead_files = ahead.files, .ahead_bytes = ahead.bytes};
      EXPECT_EQ(search_project(p.context(), "NEEDLE", ".", limits).text, expected)
          << threads << " threads, " << ahead.files << " files, " << ahead.bytes << " bytes";
    }
  }
}

struct NamedText {
  std::string name;
  std::string text;
};

// The whole result the tool's definition gives for files the walk meets in the given order: each
// line lower-cased whole and searched for the lower-cased needle, up to the 60th hit.
std::string lower_case_each_line(const std::vector<NamedText>& files, std::string_view needle) {
  const std::string lower = base::text::to_lower(needle);
  std::string out;
  std::size_t hits = 0;
  for (const NamedText& file : files) {
    std::size_t number = 0;
    for (const auto line : base::text::lines(file.text)) {
      ++number;
      if (base::text::to_lower(line).find(lower) == std::string::npos) continue;
      if (hits > 0) out += "\n";
      out += fmt::format("{}:{}: {}", file.name, number, base::text::trim(line));
      if (++hits == 60) return out;
    }
  }
  return hits == 0 ? fmt::format("no lines contain \"{}\"", needle) : out;
}

// The same for one file "f.txt".
std::string lower_case_each_line(std::string_view text, std::string_view needle) {
  return lower_case_each_line({{"f.txt", std::string(text)}}, needle);
}

TEST(Search, MatchesLikeLowerCasingEachLine) {
  struct Case {
    std::string text;
    std::string needle;
    std::string expected;
  };
  const Case cases[] = {
      {"xa\r\nya\rb\nza\r", "a\r", "f.txt:2: ya\rb\nf.txt:3: za"},  // CR before LF ends a line
      {"x\r\ny\r\n", "\r", "no lines contain \"\r\""},
      {"ÑANDÚ grande\nnandu\nÑandú\r\n", "ñandú", "f.txt:1: ÑANDÚ grande\nf.txt:3: Ñandú"},
      {"ÅNGSTRÖM\n\u212Bngström\n", "Ångström", "f.txt:1: ÅNGSTRÖM\nf.txt:2: \u212Bngström"},
      {"ΟΔΟΣ.\nΟΔΟΣΑ\n", "οδος.", "f.txt:1: ΟΔΟΣ."},  // final sigma only at the end of a word
      {"ΟΔΟΣ.\nΟΔΟΣΑ\n", "ς", "f.txt:1: ΟΔΟΣ."},
      {"\u0130\n", "\u0307", "f.txt:1: \u0130"},  // the combining dot of a lower-cased "İ"
      {"\u212AÑU\nKÑ U\nxkñu\n", "kñu", "f.txt:1: \u212AÑU\nf.txt:3: xkñu"},
      {"ñ andú ÑANDÚ\nÑand\nñandu\n", "ñandú", "f.txt:1: ñ andú ÑANDÚ"},
      {"aaab\naab\n", "AAB", "f.txt:1: aaab\nf.txt:2: aab"},
      {"abababac\nababab\n", "babac", "f.txt:1: abababac"},
      {"日本語のテキスト\n", "テキ", "f.txt:1: 日本語のテキスト"},
      // White space of every width at both ends of a hit is trimmed, none inside it.
      {"\u3000ñandú \u00A0é\u2003\t\n\u2028Ñandú\u202F\n", "ñandú",
       "f.txt:1: ñandú \u00A0é\nf.txt:2: Ñandú"},
      // Near misses of a non-ASCII needle, and what lower-cases into its letters after the first.
      {"ñandu ÑANDI\nÑanbú\nñan dú\nx ñANDÚ\n", "ñandú", "f.txt:4: x ñANDÚ"},
      {"ñ\u212Ao\nñko\nñxo\n", "ñko", "f.txt:1: ñ\u212Ao\nf.txt:2: ñko"},
      {"ñ\u0130x\nñix\n", "ñi\u0307x", "f.txt:1: ñ\u0130x"},
      {"ñΣ.\nñΣa\n", "ñς", "f.txt:1: ñΣ."},  // the sigma is final only before no letter
      {"ñΣ.\nñΣa\n", "ñσ", "f.txt:2: ñΣa"},
      {"Ñ" + std::string(40, 'a') + "c\nñ" + std::string(40, 'A') + "b\n",
       "ñ" + std::string(40, 'a') + "b", "f.txt:2: ñ" + std::string(40, 'A') + "b"},
  };
  TestProject p;
  for (const auto& c : cases) {
    p.write("f.txt", c.text);
    EXPECT_EQ(search_project(p.context(), c.needle, ".").text, c.expected) << c.text;
    EXPECT_EQ(lower_case_each_line(c.text, c.needle), c.expected) << c.text;
  }
}

// Random texts and needles over a few letters in both cases, line ends and characters whose
// lower-casing is special, searched in blocks of every size from one byte: the result is always
// that of lower-casing each line.
TEST(Search, AgreesWithLowerCasingEachLineOnRandomText) {
  const std::vector<std::string> text_pieces = {"a",  "A",      "b",      "B",      "\r",     "\n",
                                                "é",  "É",      "\u03A3", "\u03C3", "\u212A", "k",
                                                "  ", "\u0130", "i",      "\u0307", "\u3000"};
  const std::vector<std::string> needle_pieces = {"a",      "A", "b", "\r",    "é",
                                                  "\u03C3", "k", "i", "\u0307"};
  std::mt19937 random(42);
  auto pick = [&](const std::vector<std::string>& pieces) {
    return pieces[random() % pieces.size()];
  };
  TestProject p;
  for (int round = 0; round < 200; ++round) {
    std::string text;
    for (auto n = random() % 200; n > 0; --n) text += pick(text_pieces);
    std::string needle;
    for (auto n = 1 + random() % 6; n > 0; --n) needle += pick(needle_pieces);
    p.write("f.txt", text);
    const std::size_t block = std::size_t{1} << (random() % 8);
    EXPECT_EQ(search_project(p.context(), needle, ".", {.threads = 2, .block_bytes = block}).text,
              lower_case_each_line(text, needle))
        << "text: " << text << "\nneedle: " << needle << "\nblock: " << block;
  }
}

TEST(Search, FindsNeedlesAcrossBlockEdges) {
  TestProject p;
  const std::string needle = "NeedLe";
  for (std::size_t at = 64 - needle.size() - 1; at <= 64 + 1; ++at) {
    p.write("f.txt", std::string(at, 'x') + "needle" + std::string(200, 'x'));
    EXPECT_EQ(search_project(p.context(), needle, ".", {.block_bytes = 64}).text,
              "f.txt:1: " + std::string(at, 'x') + "needle" + std::string(200, 'x'))
        << at;
  }
  // A needle longer than a block is found wherever it lies.
  const std::string long_needle = std::string(100, 'a') + "b" + std::string(100, 'a');
  const std::string text = std::string(1000, 'a') + long_needle + std::string(1000, 'a');
  p.write("f.txt", text + "\n" + std::string(5000, 'a'));
  EXPECT_EQ(search_project(p.context(), long_needle, ".", {.block_bytes = 16}).text,
            "f.txt:1: " + text);
}

// The repetitive text and needle that cost a search time in proportion to their product: a
// megabyte of one letter and a needle of thousands of it with one other letter in the middle.
TEST(Search, FindsALongRepetitiveNeedleInARepetitiveFile) {
  TestProject p;
  const std::string half(3000, 'a');
  const std::string needle = half + "B" + half;
  const std::string text(990'000, 'a');
  p.write("a.txt", text);
  p.write("b.txt", text + needle);
  p.write("c.txt", text.substr(0, 5000) + "\n" + half + "b" + half + "a\n");
  EXPECT_EQ(
      answer(search_project(p.context(), needle, ".")),
      answer("b.txt:1: " + text + half + "B" + half + "\nc.txt:2: " + half + "b" + half + "a"));
}

// A search over files that take a while to search is stopped while the threads read them: the
// stop ends it within a bound far below the time a full search takes, and it reports the stop.
TEST(Search, EndsSoonAfterAStop) {
  TestProject p;
  const fs::path folder = p.project() / "big";
  fs::create_directories(folder);
  for (int i = 0; i < 1000; ++i) {
    fs::path file = folder / fmt::format("f{:04}.bin", i);
    std::ofstream(file).close();
    fs::resize_file(file, 999'999);  // all NUL bytes, without writing them
  }
  const int watch = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, folder.c_str(), IN_ACCESS), 0);

  const std::string half(3000, '\0');
  std::stop_source stop;
  std::atomic<bool> cancelled = false;
  std::jthread search([&] {
    base::this_task::Scope scope("search", stop.get_token());
    try {
      search_project(p.context(), half + "x" + half, ".", {.threads = 2});
    } catch (const base::Cancelled&) {
      cancelled = true;
    }
  });
  // Reading the folder's list tells of the folder itself; a file read is an event with a name.
  for (bool file_read = false; !file_read;) {
    pollfd readable{watch, POLLIN, 0};
    ASSERT_EQ(::poll(&readable, 1, 60'000), 1) << "no file was read";
    alignas(inotify_event) char events[4096];
    const ssize_t n = ::read(watch, events, sizeof events);
    ASSERT_GT(n, 0);
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(events + at);
      file_read = file_read || event->len > 0;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  const auto stopped_at = std::chrono::steady_clock::now();
  stop.request_stop();
  search.join();
  const auto took = std::chrono::steady_clock::now() - stopped_at;
  ::close(watch);
  EXPECT_TRUE(cancelled);
  EXPECT_LT(took, std::chrono::seconds(5));
}

// Under the system's limit on threads, the search goes on with the threads that started, or with
// the caller alone, and gives the one-by-one result: those that started neither wait forever for
// the others (here they could run ahead by one file only) nor does the failed start reach the
// caller. The limit binds everyone but root, so the search runs in a child that, as root, becomes
// a user of its own; a limit of 0 binds however many threads that user has elsewhere.
TEST(Search, GoesOnWithTheThreadsThatStartUnderAThreadLimit) {
  TestProject p;
  std::string every_line;
  for (int l = 1; l <= 20; ++l) every_line += fmt::format("hit {}\n", l);
  for (int f = 0; f < 300; ++f) p.write(fmt::format("d{}/f{:03}.txt", f % 6, f), every_line);
  SearchLimits limits{
      .max_hits = 10'000, .threads = 1, .ahead_files = 1, .answer_bytes = std::size_t{1} << 20};
  const ToolboxResult one_by_one = search_project(p.context(), "HIT", ".", limits);
  ASSERT_EQ(base::text::lines(one_by_one.text).size(), 6000U);

  limits.threads = 8;
  for (const std::size_t room : {0, 1, 3}) {
    const std::string outcome = testkit::run_unprivileged(
        p.root(),
        [&]() -> std::string {
          if (!(room == 0 ? testkit::limit_threads(0) : testkit::allow_threads(room))) {
            return "the limit could not be set";
          }
          const ToolboxResult found = search_project(p.context(), "HIT", ".", limits);
          return found == one_by_one ? "the one-by-one result" : found.text.substr(0, 200);
        },
        testkit::UnprivilegedUser::OfItsOwn);
    EXPECT_EQ(outcome, "the one-by-one result") << room << " threads could start";
  }
}

// At the limit on descriptors the search cannot open a folder or a file, which is not their
// failure: it fails, never answering with the hits of what it could open as if they were all. Each
// run is in a child that may open from no descriptor more to a dozen: from none for the project
// folder itself to a folder and a file for each thread at once.
TEST(Search, AtTheDescriptorLimitAnswersEveryHitOrFails) {
  TestProject p;
  for (int f = 0; f < 200; ++f) {
    p.write(fmt::format("d{}/f{:02}.txt", f % 10, f / 10), fmt::format("line\nneedle {}\n", f));
  }
  const ToolboxResult every = search_project(p.context(), "needle", ".", {.threads = 1});
  ASSERT_EQ(base::text::lines(every.text).size(), 60U);
  for (std::size_t room = 0; room <= 12; ++room) {
    const std::string outcome = testkit::run_unprivileged(p.root(), [&]() -> std::string {
      // Threads started once before the limit: a sanitizer's first check of their type needs
      // descriptors (see allow_descriptors).
      search_project(p.context(), "needle", ".", {.threads = 8});
      if (!testkit::allow_descriptors(room)) return "no limit";
      const ToolboxResult found = search_project(p.context(), "needle", ".", {.threads = 8});
      if (found == every) return "every hit";
      if (found.failed && found.text.starts_with("the search could not finish: cannot read ") &&
          found.text.ends_with(": Too many open files")) {
        return room == 0 ? found.text : "failed";
      }
      return fmt::format("{} lines: {}", base::text::lines(found.text).size(),
                         found.text.substr(0, 100));
    });
    if (room == 0) {
      EXPECT_EQ(outcome, "the search could not finish: cannot read .: Too many open files");
    } else if (room == 12) {
      EXPECT_EQ(outcome, "every hit");
    } else {
      EXPECT_TRUE(outcome == "every hit" || outcome == "failed") << outcome << ", room " << room;
    }
  }
}

// The descriptors this process has open.
std::size_t open_descriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// One allocation fails, at every point of a small search in turn, from its first allocation to
// past its last: the search answers every hit or fails, whichever thread ran out, and whatever it
// was doing (listing a folder, queuing what it found, searching a file); it never answers with
// a folder or its files left out, and leaves no descriptor open.
// A small tree of 41 folders, a hit in each: the top file, then three levels of four, three and
// two folders.
void write_folders_with_hits(const TestProject& p) {
  p.write("top.txt", "needle at the top\n");
  for (int a = 0; a < 4; ++a) {
    p.write(fmt::format("a{}/f.txt", a), "needle\n");
    for (int b = 0; b < 3; ++b) {
      p.write(fmt::format("a{}/b{}/f.txt", a, b), "needle\n");
      for (int c = 0; c < 2; ++c) p.write(fmt::format("a{}/b{}/c{}/f.txt", a, b, c), "needle\n");
    }
  }
}

// Searches for "needle" with the failure `fail` armed at allocation `k`, and disarms it: "every
// hit" when it answered `every`, "failed" when it failed for want of memory, else what it answered.
std::string search_failing_at(void (*fail)(std::uint64_t), std::uint64_t k,
                              const ToolboxContext& context, const SearchLimits& limits,
                              const ToolboxResult& every) {
  std::optional<ToolboxResult> found;
  fail(k);
  try {
    found = search_project(context, "needle", ".", limits);
  } catch (const std::bad_alloc&) {
  }
  fail(0);
  if (!found || found->text == "the search could not finish: out of memory") return "failed";
  return *found == every ? "every hit" : found->text;
}

TEST(Search, OutOfMemoryAnywhereAnswersEveryHitOrFailsAndLeavesNoDescriptorOpen) {
  TestProject p;
  write_folders_with_hits(p);
  const ToolboxResult every = search_project(p.context(), "needle", ".", {.threads = 1});
  ASSERT_EQ(base::text::lines(every.text).size(), 41U);
  for (unsigned threads : {1U, 8U}) {
    // Small files, and buffers to match, spare each run a megabyte per thread.
    const SearchLimits limits{.max_file_bytes = 4096, .threads = threads};
    std::size_t descriptors = open_descriptors();
    bool hit = true;
    for (std::uint64_t k = 1; hit; ++k) {
      const std::string outcome =
          search_failing_at(testing::fail_allocation, k, p.context(), limits, every);
      hit = testing::allocation_failed();
      if (!hit) {
        EXPECT_EQ(outcome, "every hit") << threads << " threads";
      }
      EXPECT_TRUE(outcome == "every hit" || outcome == "failed")
          << "allocation " << k << " failed, " << threads << " threads: " << outcome;
      const std::size_t now = open_descriptors();
      EXPECT_EQ(now, descriptors) << "allocation " << k << " failed, " << threads << " threads";
      descriptors = now;  // one left open is told once
    }
  }
}

// The threads that search beside the caller can have no memory from some point on, whatever each
// was doing then (listing a folder, queuing the files and folders of one, searching a file): each
// puts back what it took and steps aside, and the caller, which has memory, goes on alone. The
// answer is one thread's, in the same order, at every point of a small search in turn, at the
// default threads and at 8.
TEST(Search, ThreadsBesideTheCallerWithoutMemoryLeaveItTheWholeAnswer) {
  TestProject p;
  write_folders_with_hits(p);
  const ToolboxResult every = search_project(p.context(), "needle", ".", {.threads = 1});
  ASSERT_EQ(base::text::lines(every.text).size(), 41U);
  for (unsigned threads : {0U, 8U}) {
    const SearchLimits limits{.max_file_bytes = 4096, .threads = threads};
    bool hit = true;
    for (std::uint64_t k = 1; hit; ++k) {
      const std::string outcome =
          search_failing_at(testing::fail_allocations_elsewhere, k, p.context(), limits, every);
      hit = testing::allocation_failed();
      EXPECT_EQ(outcome, "every hit")
          << "the others' allocations failed from number " << k << " on, " << threads << " threads";
    }
  }
}

// The answer is the hits joined and cut at the toolbox's result cut, with the characters after the
// cut counted. The search keeps only what that shows, yet its answer is byte for byte that of the
// whole text cut: for lines far longer than the cut, several long hits in a file or across files,
// lines that end right at the cut or one byte past it, blanks trimmed around a long line, hits
// past the 60th, and characters of two, three and four bytes across both the cut and the hits'
// own ends, with any number of threads. The text it hands back is no longer than the answer shows.
TEST(Search, AnswersAsTheWholeTextCutWould) {
  struct Case {
    std::string name;
    std::vector<NamedText> files;
  };
  auto repeat = [](const std::string& piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
  };
  const std::size_t cut = kResultCutBytes;
  std::vector<Case> cases = {
      {"a line far past the cut", {{"f.txt", "x needle " + std::string(20'000, 'y') + "\n"}}},
      {"long hits in a file and across files",
       {{"a.txt", repeat("needle " + std::string(2500, 'a') + "\n", 5)},
        {"b.txt", repeat("needle " + std::string(3000, 'b') + "\n", 3)}}},
      {"a line as long as the cut, then another",
       {{"f.txt", "needle" + std::string(cut - 6, 'z') + "\nneedle again\n"}}},
      {"a line one byte longer than the cut",
       {{"f.txt", "needle" + std::string(cut - 5, 'z') + "\nneedle again\n"}}},
      {"the first hit ends at the cut",  // "f.txt:1: " is 9 bytes
       {{"f.txt", "needle" + std::string(cut - 9 - 6, 'z') + "\nneedle 2\n"}}},
      {"the cut in the second file's hit",
       {{"a.txt", "needle" + std::string(cut - 100, 'a') + "\n"},
        {"b.txt", "needle " + std::string(500, 'b') + "\n"}}},
      {"blanks around a long line",
       {{"f.txt", " \t needle" + std::string(7000, 'q') + " \t\r\nneedle\n"}}},
      {"more than 60 hits", {{"f.txt", repeat("needle " + std::string(150, 'r') + "\n", 70)}}},
  };
  // Names of one to four letters move the cut across every byte of a character.
  for (const std::string wide : {"é", "€", "😀"}) {
    for (const std::string name : {"a", "ab", "abc", "abcd"}) {
      cases.push_back({fmt::format("{} across the cut after {}", wide, name),
                       {{name, "needle " + repeat(wide, 8000 / wide.size()) + "\n" + "needle " +
                                   repeat(wide, 1000) + "\nneedle\n"},
                        {name + "z", repeat("needle " + repeat(wide, 1500) + "\n", 3)}}});
    }
  }
  for (const Case& c : cases) {
    TestProject p;
    for (const NamedText& file : c.files) p.write(file.name, file.text);
    const std::string whole = lower_case_each_line(c.files, "NEEDLE");
    ASSERT_GT(whole.size(), cut) << c.name;
    for (unsigned threads : {1U, 8U}) {
      const ToolboxResult found = search_project(p.context(), "NEEDLE", ".", {.threads = threads});
      EXPECT_EQ(answer(found), answer(whole)) << c.name << ", " << threads << " threads";
      EXPECT_LE(found.text.size(), cut) << c.name << ", " << threads << " threads";
    }
  }
}

// Files where every line is a long hit: each file's hits keep no more text than the answer shows,
// so what the search holds at once stays within that and the hits' records for each file, far
// below the text of one file's lines.
TEST(Search, HoldsNoMoreOfTheHitsThanTheAnswerShows) {
  TestProject p;
  std::string text;
  for (int l = 0; l < 20; ++l) text += "needle " + std::string(20'000, 'w') + "\n";
  constexpr std::size_t kFiles = 6;
  std::vector<NamedText> files;
  for (std::size_t f = 0; f < kFiles; ++f) {
    files.push_back({fmt::format("f{}.txt", f), text});
    p.write(files.back().name, text);
  }
  const std::size_t per_file = kResultCutBytes + 60 * (sizeof(Hit) + 1);
  ASSERT_GT(text.size(), kFiles * per_file);
  for (unsigned threads : {1U, 8U}) {
    SearchUsage usage;
    const ToolboxResult found =
        search_project(p.context(), "NEEDLE", ".", {.threads = threads}, &usage);
    EXPECT_EQ(answer(found), answer(lower_case_each_line(files, "NEEDLE"))) << threads;
    EXPECT_GT(usage.most_held_bytes, 0U) << threads;
    EXPECT_LE(usage.most_held_bytes, kFiles * per_file) << threads << " threads";
  }
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif

// Lets this process map `room` bytes more than it has mapped now.
bool limit_address_space(std::size_t room) {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  if (!(statm >> pages)) return false;
  const rlimit limit{pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) + room,
                     RLIM_INFINITY};
  return ::setrlimit(RLIMIT_AS, &limit) == 0;
}

// With little memory to be had, the search may get some of its threads and not their buffers, or
// run out while it reads or matches: it then fails as a whole, never answering with the hits of the
// files it could search as if they were all. And more room never means more failures: a thread
// that cannot have its memory stops and the others finish, and threads start only while they leave
// room for the rest. Each run is in a child whose address space has room for the search to start,
// from a few MiB more than it has mapped to enough for all its threads (8 MiB of stack each), one
// MiB apart, so some run out at each step of the search wherever the process's own mappings end.
// (The address sanitizer reserves far more address space than such a limit allows; the failures it
// stands for are tested without it.)
TEST(Search, UnderAMemoryLimitAnswersEveryHitOrFailsAndMoreRoomNeverFails) {
  if (kAddressSanitizer) GTEST_SKIP() << "a limit on the address space does not work with ASan";
  TestProject p;
  for (int f = 0; f < 300; ++f) {
    std::string text;
    for (int l = 1; l <= 300; ++l) {
      text += f % 20 == 7 && l == 150 ? "a NEEDLE here\n" : fmt::format("filler line {}\n", l);
    }
    p.write(fmt::format("d{}/f{:03}.txt", f % 3, f), text);
  }
  const ToolboxResult every = search_project(p.context(), "needle", ".", {.threads = 1});
  ASSERT_EQ(base::text::lines(every.text).size(), 15U);
  std::map<std::string, std::vector<std::size_t>> outcomes;  // the rooms in MiB that gave each
  std::optional<std::size_t> answered_from;                  // the least room that answered
  for (std::size_t room = 4; room <= 80; ++room) {
    // Short texts, which need no memory of their own.
    const std::string outcome = testkit::run_unprivileged(p.root(), [&]() -> std::string {
      if (!limit_address_space(room << 20)) return "no limit";
      const ToolboxResult found = search_project(p.context(), "needle", ".", {.threads = 8});
      if (found == every) return "every hit";
      if (found.failed && found.text.starts_with("the search could not finish")) return "failed";
      return found.failed ? "another failure" : "partial";
    });
    outcomes[outcome].push_back(room);
    if (outcome == "every hit" && !answered_from) answered_from = room;
    if (outcome == "failed" && answered_from) {
      ADD_FAILURE() << "failed with room for " << room << " MiB, answered with " << *answered_from;
    }
  }
  for (const auto& [outcome, rooms] : outcomes) {
    EXPECT_TRUE(outcome == "every hit" || outcome == "failed")
        << outcome << " with room for " << fmt::format("{}", fmt::join(rooms, ", ")) << " MiB";
  }
}

// Under a limit on the address space, wherever one thread answers, more threads answer the same,
// in the same order: a thread starts only with room for all it costs (its stack, its searcher's
// buffer, the arena the allocator reserves for a new thread), and one that runs out all the same
// hands its work back. Each run is in a child that may map a number of MiB more than it has
// mapped, from less than one thread needs to room for every thread, over a tree of many folders
// of one file each. (The address sanitizer maps the memory it hands out ahead, out of such a
// limit's reach; ThreadsBesideTheCallerWithoutMemoryLeaveItTheWholeAnswer stands for it there.)
TEST(Search, UnderAnAddressSpaceLimitMoreThreadsAnswerWhereOneDoes) {
  if (kAddressSanitizer) GTEST_SKIP() << "a limit on the address space does not work with ASan";
  TestProject p;
  for (int d = 0; d < 2000; ++d) {
    p.write(fmt::format("pkg{}/mod{}/file.cpp", d / 100, d),
            d % 500 == 7 ? "a needle here\n" : "nothing here\n");
  }
  const ToolboxResult every = search_project(p.context(), "needle", ".", {.threads = 1});
  ASSERT_EQ(base::text::lines(every.text).size(), 4U);
  const auto outcome = [&](std::size_t room, unsigned threads) {
    return testkit::run_in_child([&]() -> std::string {
      if (!limit_address_space(room << 20)) return "no limit";
      const ToolboxResult found = search_project(p.context(), "needle", ".", {.threads = threads});
      return found == every ? "every hit" : found.text.substr(0, 100);
    });
  };
  std::size_t answered = 0;
  for (const std::size_t room : {2, 4, 8, 12, 16, 24, 32, 48, 64, 96, 128, 256, 512}) {
    if (outcome(room, 1) != "every hit") continue;
    ++answered;
    for (const unsigned threads : {0U, 8U}) {
      EXPECT_EQ(outcome(room, threads), "every hit")
          << "room for " << room << " MiB more, " << threads << " threads";
    }
  }
  EXPECT_GT(answered, 0U);
}

// Finds nothing, and notes the most threads the process ran while it searched.
class ThreadCountingSearcher final : public FileSearcher {
 public:
  explicit ThreadCountingSearcher(std::atomic<std::size_t>& most) : most_(most) {}

  std::vector<Hit> search(const std::string&, const std::function<bool()>&) override {
    const std::size_t now = testkit::threads_of_this_process();
    std::size_t most = most_.load();
    while (now > most && !most_.compare_exchange_weak(most, now)) {
    }
    return {};
  }

 private:
  std::atomic<std::size_t>& most_;
};

// Threads that hold every allocator arena free in this process until destroyed, and one made for
// the last of them: a thread started meanwhile makes an arena of its own, unless the allocator has
// made as many as it makes (eight per core), when none was made for them.
class ArenaHolders {
 public:
  ArenaHolders() {
    const std::size_t arenas = os::thread_arenas();
    while (os::thread_arenas() == arenas && threads_.size() <= kMostArenas) {
      threads_.emplace_back([this] {
        const auto held = std::make_unique<std::string>(100, 'x');  // the thread's first allocation
        started_.release();
        release_.wait();
      });
      started_.acquire();
    }
  }
  ~ArenaHolders() {
    release_.count_down();
    threads_.clear();
  }
  std::size_t count() const { return threads_.size(); }
  bool made_one() const { return threads_.size() <= kMostArenas; }

 private:
  static inline const std::size_t kMostArenas = 8 * std::thread::hardware_concurrency();
  std::counting_semaphore<> started_{0};
  std::latch release_{1};
  std::vector<std::jthread> threads_;
};

// Under a limit on the address space, the threads that start beside the caller are those the room
// holds with all they cost, each with the allocator's arena of its own (a thread without one
// maps a page or more for each allocation, and the search takes many times one thread's time), and
// what ended threads leave is theirs again: every later search in the process starts as many as
// the first. Each run is in a child that may map a number of MiB more than it has mapped, where
// threads hold every arena free, and that searches three times, once the last search's threads
// have ended.
TEST(Search, UnderAnAddressSpaceLimitTheThreadsThatStartHaveTheirRoomInEverySearch) {
  if (kAddressSanitizer) GTEST_SKIP() << "a limit on the address space does not work with ASan";
  TestProject p;
  for (int d = 0; d < 400; ++d) p.write(fmt::format("pkg{}/mod{}/file.cpp", d / 20, d), "text\n");
  struct Case {
    std::size_t room;           // in MiB
    std::size_t least_helpers;  // below what the room holds with all they cost, or all 7
  };
  for (const Case c : {Case{160, 0}, Case{250, 1}, Case{350, 2}, Case{450, 3}, Case{700, 7}}) {
    const std::string outcome = testkit::run_in_child([&]() -> std::string {
      const ArenaHolders holders;
      if (!holders.made_one()) return "every arena made";
      if (!limit_address_space(c.room << 20)) return "no limit";
      const std::size_t arenas = os::thread_arenas();
      std::vector<std::size_t> helpers;
      for (int search = 0; search < 3; ++search) {
        while (testkit::threads_of_this_process() > holders.count() + 1) std::this_thread::yield();
        std::atomic<std::size_t> most{0};
        ProjectWalker walker(p.project().native(), 12);
        OrderedSearch ordered(
            walker, [&] { return std::make_unique<ThreadCountingSearcher>(most); }, {.threads = 8},
            std::stop_token());
        OrderedSearch::FileResult file;
        std::size_t files = 0;
        while (ordered.next(file)) ++files;
        if (files != 400) return fmt::format("{} files searched", files);
        helpers.push_back(most - holders.count() - 1);
      }
      return fmt::format("helpers {}, arenas made {}", fmt::join(helpers, " "),
                         os::thread_arenas() - arenas);
    });
    if (outcome == "every arena made") GTEST_SKIP() << "the allocator makes no more arenas";
    std::size_t first = 0;
    std::size_t second = 0;
    std::size_t third = 0;
    std::size_t made = 0;
    ASSERT_EQ(std::sscanf(outcome.c_str(), "helpers %zu %zu %zu, arenas made %zu", &first, &second,
                          &third, &made),
              4)
        << outcome;
    EXPECT_LE(first, made) << "helpers without an arena of their own: " << outcome << ", room for "
                           << c.room << " MiB";
    EXPECT_GE(first, c.least_helpers) << outcome << ", room for " << c.room << " MiB";
    EXPECT_EQ(second, first) << outcome << ", room for " << c.room << " MiB";
    EXPECT_EQ(third, first) << outcome << ", room for " << c.room << " MiB";
  }
}

}  // namespace
}  // namespace zorvi::coding
