/*
 * Tests how styled lines are cleaned, joined and turned into terminal text, and how screen prompts
 * and printers deliver their results. The line tests compare whole spans or whole byte strings, so
 * a change in the order of escape sequences fails as surely as a wrong colour. The prompt and
 * printer tests hold both ends of a channel, act on one and read the other directly, and they also
 * cover a receiver that is already destroyed.
 */
#include "screen/styled_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "screen/messages.h"

namespace zorvi::screen {
namespace {

TEST(StyledLinePush, NeutralisesControlCharacters) {
  struct Case {
    std::string in, out;
  };
  // The CSI literal is split in two because a hex escape takes every hex digit after it and would
  // swallow the 2. The rows that come out unchanged near the end hold neighbours of the
  // bidirectional controls, such as U+2029 and U+202F on either side of U+202A to U+202E, so a
  // range widened by one fails here.
  const std::vector<Case> cases = {
      {"a\tb", "a    b"},
      {"x\ay", "x y"},
      {"x\u0085y", "x y"},                     // C1 (NEL)
      {"\x1b[31mred\x1b[0m", " [31mred [0m"},  // no escape sequence survives
      {"over\rwrite\n", "over write "},
      {"del\x7f", "del "},
      {"\xc2\x9b"
       "2J",
       " 2J"},                                         // CSI as one C1 character
      {"bad \xff\xfe byte", "bad \uFFFD\uFFFD byte"},  // ill-formed UTF-8 cannot pose as C1
      {"plain ✓ 世 🙂", "plain ✓ 世 🙂"},
      // Bidirectional controls would show the rest of the line in another order: they show
      // as their code points, in ASCII text and next to other non-ASCII text alike.
      {"rm -rf \u202E/ #", "rm -rf U+202E/ #"},
      {"ü\u2067x\u2069 \u202A", "üU+2067xU+2069 U+202A"},
      {"\u2029\u202F\u2065\u206A", "\u2029\u202F\u2065\u206A"},
      {"a.txt\u200F \u200E\u061Cb", "a.txtU+200F U+200EU+061Cb"},
      {"ü\u200F", "üU+200F"},
      {"\u061B\u061D\u200D\u2010", "\u061B\u061D\u200D\u2010"},
  };
  for (const auto& c : cases) {
    const StyledLine line = StyledLine::single(c.in, kPlain);
    // Cleaning replaces characters inside the one span and does not split it; the assert also
    // guards the index below.
    ASSERT_EQ(line.spans().size(), 1u) << c.in;
    EXPECT_EQ(line.spans()[0].text, c.out) << c.in;
  }
  StyledLine empty;
  empty.push("", kStrong);
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(StyledLine::single("x", 9).spans()[0].style, kPlain) << "no style above 7";
}

TEST(StyledLine, AppendMovesTheSpansInOrder) {
  StyledLine a = StyledLine::single("a", kDim);
  // Calling push on a temporary gives an rvalue, so the chained line is moved into append. Its two
  // spans stay separate behind the first.
  a.append(StyledLine::single("b", kLabel).push("c", kError));
  EXPECT_EQ(a.spans(), (std::vector<Span>{{"a", kDim}, {"b", kLabel}, {"c", kError}}));
}

TEST(SpansToAnsi, WithAndWithoutATheme) {
  const Theme* dark = &Theme::dark();
  struct Case {
    StyledLine line;
    const Theme* theme;
    std::string want;
  };
  // A one-character accent shows only colour 0, while two characters show exactly the two ends.
  // Strong and plain carry the default foreground sequence 39, differing only in the leading bold.
  const std::vector<Case> cases = {
      {StyledLine::single("YOU  ", kLabel).push("fix it", kStrong), nullptr, "YOU  fix it"},
      {StyledLine::single("ab", kAccent), dark,
       "\x1b[1m\x1b[38;2;0;200;255ma\x1b[38;2;255;46;146mb\x1b[0m"},
      {StyledLine::single("x", kAccent), dark, "\x1b[1m\x1b[38;2;0;200;255mx\x1b[0m"},
      {StyledLine::single("abc", kAccent), dark,
       "\x1b[1m\x1b[38;2;0;200;255ma\x1b[38;2;128;123;201mb\x1b[38;2;255;46;146mc\x1b[0m"},
      {StyledLine::single("s", kStrong), dark, "\x1b[1m\x1b[39ms\x1b[0m"},
      {StyledLine::single("p", kPlain), dark, "\x1b[39mp\x1b[0m"},
      {StyledLine::single("d", kDim), dark, "\x1b[38;2;122;134;158md\x1b[0m"},
      {StyledLine::single("e", kError), &Theme::light(), "\x1b[38;2;208;33;79me\x1b[0m"},
  };
  for (const auto& c : cases) EXPECT_EQ(spans_to_ansi(c.line, c.theme), c.want);
}

TEST(ScreenPrompt, CancelAnswersWithNoAnswer) {
  // The answer type is itself an optional, so value() first requires that something was delivered
  // and the comparison then checks that it is empty.
  auto [ctx, crx] = base::make_oneshot<std::optional<std::size_t>>();
  ScreenPrompt::Choice choice;
  choice.reply = std::move(ctx);
  ScreenPrompt{std::move(choice)}.cancel();
  EXPECT_EQ(crx.try_take().value(), std::nullopt);

  auto [rtx, rrx] = base::make_oneshot<std::optional<EnteredLine>>();
  ScreenPrompt{ScreenPrompt::ReadLine{std::move(rtx)}}.cancel();
  EXPECT_EQ(rrx.try_take().value(), std::nullopt) << "none, not a closed channel";

  auto [qtx, qrx] = base::make_oneshot<std::string>();
  ScreenPrompt{ScreenPrompt::Question{StyledLine(), std::move(qtx)}}.cancel();
  EXPECT_EQ(qrx.try_take().value(), "") << "the empty text, not a closed channel";

  // The inner block destroys the receiver before cancel runs, so the answer has nowhere to go and
  // the call must still return normally.
  auto [gone, dropped] = base::make_oneshot<std::string>();
  { auto discard = std::move(dropped); }
  ScreenPrompt{ScreenPrompt::Question{StyledLine(), std::move(gone)}}.cancel();  // no throw
}

TEST(ScreenPrinter, PrintsOneDimLine) {
  std::vector<TranscriptItem> shown;
  // Only the ESC and BEL bytes turn into spaces; the rest of the title sequence stays as visible
  // text.
  ScreenPrinter::items([&](const TranscriptItem& item) {
    shown.push_back(item);
  }).print_line("hello\x1b]0;title\a");
  EXPECT_EQ(shown, (std::vector<TranscriptItem>{
                       TranscriptItem::hanging(StyledLine::single("hello ]0;title ", kDim), 0)}));

  auto [tx, rx] = base::make_channel<ScreenUpdate>();
  ScreenPrinter printer = ScreenPrinter::channel(tx);
  printer.print_line("note");
  // Read straight after print_line, so the update must already be queued by then.
  auto got = rx.try_recv();
  ASSERT_TRUE(got.has_value());
  const auto& line = std::get<ScreenUpdate::Line>(got->value);
  EXPECT_EQ(line.item, TranscriptItem::hanging(StyledLine::single("note", kDim), 0));
  { auto gone = std::move(rx); }
  printer.print_line("after the screen has gone");  // dropped without error
}

}  // namespace
}  // namespace zorvi::screen
