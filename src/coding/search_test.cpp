#include "coding/search.h"

#include <gtest/gtest.h>

#include <random>

#include "base/text/lines.h"
#include "coding/test_project.h"
#include "fmt/format.h"

namespace zorvi::coding {
namespace {

namespace fs = std::filesystem;
using testing::TestProject;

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
            ToolboxResult::ok("no lines contain \"Absent\""));
  EXPECT_EQ(search_project(p.context(), "hello", "a.txt"),
            ToolboxResult::ok("no lines contain \"hello\""));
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
  EXPECT_EQ(search_project(p.context(), "NEEDLE", ".").text,
            "a_exact.txt:1: " + exact + "\nd_nul.txt:1: " + std::string("needle\0", 7) +
                "\n1/2/3/4/5/6/7/8/9/10/11/twelve.txt:1: needle");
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

}  // namespace
}  // namespace zorvi::coding
