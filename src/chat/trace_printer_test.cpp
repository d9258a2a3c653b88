/*
 * Checks the reasoning printer by feeding it pieces and comparing the exact bytes that reach a
 * string stream. Most cases go through one helper that builds a fresh printer, in shown or hidden
 * mode, with or without the final step. The tests that need to look at the printer between pieces,
 * or to switch terminal handling on, build their own. The tag overlap function is also tested
 * directly with a small table.
 */
#include "chat/trace_printer.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace zorvi::chat {
namespace {

const std::string kDimS(kDim);
const std::string kResetS(kReset);
// The full opening of a shown block, including the line feed and dim sequence that the printer
// writes before its banner text.
const std::string kBanner = "\n" + kDimS + "[thinking]\n";
const std::string kBlockEnd = kResetS + "\n\n";

struct Case {
  std::string name;
  std::vector<std::string> pieces;
  std::string shown;   // hide_thinking false, finish included
  std::string hidden;  // hide_thinking true, finish included
};

// With `finish` false the result is what was printed while streaming, which makes held-back bytes
// visible as missing output.
std::string print(const std::vector<std::string>& pieces, bool hide, bool finish = true) {
  std::ostringstream out;
  Output output(out, false);
  TracePrinter printer(output, hide);
  for (const std::string& piece : pieces) printer.write(piece);
  if (finish) printer.finish();
  return out.str();
}

// In the split case "Hi <th" prints "Hi " and holds "<th"; the next piece completes the tag. In
// the nested case the depth goes 1, 2, 1, 0, and the banner and reset appear just where it leaves
// and returns to 0.
TEST(TracePrinterTest, ShowsOrHidesReasoningBlocks) {
  const std::vector<Case> cases = {
      {"plain text", {"Hello", " world"}, "Hello world\n", "Hello world"},
      {"tag split across pieces",
       {"Hi <th", "ink>plan</think>done", "!"},
       "Hi " + kBanner + "plan" + kBlockEnd + "done!\n",
       "Hi done!"},
      {"closing tag split", {"<think>a</thi", "nk>b"}, kBanner + "a" + kBlockEnd + "b\n", "b"},
      {"closing tag without a block is text", {"a</think>b"}, "a</think>b\n", "a</think>b"},
      {"nested blocks: one banner, one reset",
       {"<think>x<think>y</think>z</think>w"},
       kBanner + "xyz" + kBlockEnd + "w\n",
       "w"},
      {"answer ends inside a block",
       {"v<think>still"},
       "v" + kBanner + "still" + kResetS + "\n",
       "v"},
      {"a trailing start of a tag is text at finish", {"a <"}, "a <\n", "a <"},
      {"a trailing start of a tag inside a block stays hidden",
       {"<think>x <"},
       kBanner + "x <" + kResetS + "\n",
       ""},
      {"empty pieces print nothing", {"", ""}, "\n", ""},
      {"multi-byte character before a held tag",
       {"é<", "think>r</think>ü"},
       "é" + kBanner + "r" + kBlockEnd + "ü\n",
       "éü"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(print(c.pieces, false), c.shown) << c.name;
    EXPECT_EQ(print(c.pieces, true), c.hidden) << c.name;
  }
}

TEST(TracePrinterTest, HoldsBackAtMostTheStartOfATag) {
  // What is printed before finish: everything but a possible tag start.
  EXPECT_EQ(print({"abc</thin"}, false, false), "abc");
  // The six bytes "<think" are held, since a ">" could still complete the tag.
  EXPECT_EQ(print({"abc<think"}, true, false), "abc");
  // "<x" can't begin either tag, so even the "<" is printed at once.
  EXPECT_EQ(print({"abc<x"}, true, false), "abc<x");
  EXPECT_EQ(print({"a", "b", "c"}, true, false), "abc");
}

TEST(TracePrinterTest, TracksWhetherTheVisibleTextEndsWithALineFeed) {
  std::ostringstream out;
  Output output(out, false);
  TracePrinter printer(output, true);
  printer.write("line\n");
  EXPECT_TRUE(printer.visible_ends_with_line_feed());
  // The line feed inside the hidden block must not count; the result stays true because of the
  // earlier "line\n".
  printer.write("<think>r\n</think>");
  EXPECT_TRUE(printer.visible_ends_with_line_feed());
  printer.write("more");
  printer.finish();
  EXPECT_FALSE(printer.visible_ends_with_line_feed());
}

TEST(TracePrinterTest, NeutralisesControlsOfTheAnswerOnATerminalOnly) {
  const std::string answer = "a\x1b]0;title\x07<think>\x1b[31mr</think>b\n";
  std::ostringstream terminal_out;
  Output terminal(terminal_out, true);
  TracePrinter shown(terminal, false);
  shown.write(answer);
  shown.finish();
  // The printer's own dim and reset sequences arrive intact while the control characters of the
  // answer are spelled out. Of the two final line feeds, one belongs to the answer and one comes
  // from finish.
  EXPECT_EQ(terminal_out.str(),
            "aU+001B]0;titleU+0007" + kBanner + "U+001B[31mr" + kBlockEnd + "b\n\n");

  std::ostringstream pipe_out;
  Output pipe(pipe_out, false);
  TracePrinter exact(pipe, true);
  exact.write(answer);
  exact.finish();
  // The literal is split because "\x07b" would be read as one hexadecimal escape.
  EXPECT_EQ(pipe_out.str(),
            "a\x1b]0;title\x07"
            "b\n");
}

TEST(TagPrefixOverlapTest, CountsTheLongestTagStartAtTheEnd) {
  struct Row {
    std::string text;
    std::string_view tag;
    std::size_t overlap;
  };
  // A complete "<think>" gives 0, as only proper starts of a tag count. "<thi<th" gives 3: the
  // longer tails don't match, the last "<th" does.
  const std::vector<Row> rows = {
      {"abc", kThinkOpen, 0},     {"abc<", kThinkOpen, 1},     {"abc<", kThinkClose, 1},
      {"<think", kThinkOpen, 6},  {"</think", kThinkClose, 7}, {"<think>", kThinkOpen, 0},
      {"x</", kThinkOpen, 0},     {"x</", kThinkClose, 2},     {"", kThinkOpen, 0},
      {"<thi<th", kThinkOpen, 3},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(tag_prefix_overlap(row.text, row.tag), row.overlap) << row.text << " " << row.tag;
  }
}

}  // namespace
}  // namespace zorvi::chat
