/*
 * Checks the three choosers on hand-built facts, so no real terminal or environment variable
 * affects the results. The cases concentrate on precedence between settings, exact string matches
 * and the values at each limit.
 */
#include "screen/screen_choice.h"

#include <gtest/gtest.h>

namespace zorvi::screen {
namespace {

TEST(ScreenChoice, Theme) {
  struct Case {
    ThemeFacts facts;
    ThemeChoice want;
  };
  // Takes its argument by value and marks stdout as a terminal; without that a case would end in
  // Plain before its theme settings were looked at.
  auto on_terminal = [](ThemeFacts f) {
    f.stdout_terminal = true;
    return f;
  };
  // "Dumb" stays Dark because TERM is compared exactly, and "15 " or " 15" is Dark because the
  // last field is not trimmed.
  const std::vector<Case> cases = {
      {on_terminal({}), ThemeChoice::Dark},
      {on_terminal({.no_color = true}), ThemeChoice::Plain},
      {on_terminal({.term = "Dumb"}), ThemeChoice::Dark},
      {on_terminal({.term = "dumb", .zorvi_theme = "light"}), ThemeChoice::Plain},
      {{.zorvi_theme = "light"}, ThemeChoice::Plain},  // stdout redirected
      {on_terminal({.zorvi_theme = "LIGHT"}), ThemeChoice::Light},
      {on_terminal({.zorvi_theme = "", .colorfgbg = "0;15"}), ThemeChoice::Dark},
      {on_terminal({.colorfgbg = "0;15"}), ThemeChoice::Light},
      {on_terminal({.colorfgbg = "7"}), ThemeChoice::Light},
      {on_terminal({.colorfgbg = "15;0"}), ThemeChoice::Dark},
      {on_terminal({.colorfgbg = "0;default;15 "}), ThemeChoice::Dark},
      {on_terminal({.colorfgbg = "0; 15"}), ThemeChoice::Dark},
      {on_terminal({.colorfgbg = "0;"}), ThemeChoice::Dark},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(choose_theme(cases[i].facts), cases[i].want) << "case " << i;
  }
}

TEST(ScreenChoice, Kind) {
  // Both streams are terminals and ZORVI_SCREEN is unset, so the size alone decides.
  auto facts = [](std::uint16_t columns, std::uint16_t rows) {
    return ScreenFacts{std::nullopt, true, true, ConsoleSize{columns, rows}};
  };
  EXPECT_EQ(choose_screen_kind(facts(60, 16)), ScreenKind::Full);
  EXPECT_EQ(choose_screen_kind(facts(60, 15)), ScreenKind::Inline);
  EXPECT_EQ(choose_screen_kind(facts(59, 40)), ScreenKind::Inline);
  ScreenFacts f = facts(200, 60);
  f.zorvi_screen = "INLINE";
  EXPECT_EQ(choose_screen_kind(f), ScreenKind::Inline);
  // A value other than "inline" forces nothing; the 200 x 60 size gives Full.
  f.zorvi_screen = "full";
  EXPECT_EQ(choose_screen_kind(f), ScreenKind::Full);
  f.stdin_terminal = false;
  EXPECT_EQ(choose_screen_kind(f), ScreenKind::Inline);
  // Starts afresh so that the missing size is the only reason left for Inline.
  f = facts(200, 60);
  f.size.reset();
  EXPECT_EQ(choose_screen_kind(f), ScreenKind::Inline);
}

TEST(ScreenChoice, InlineWidth) {
  // min(100, 90) - 2 = 88; with COLUMNS=120 the cap of 100 wins, giving 98.
  EXPECT_EQ(inline_width_for(200, std::nullopt), 88u);
  EXPECT_EQ(inline_width_for(200, "120"), 98u);
  EXPECT_EQ(inline_width_for(200, "30"), 38u);
  EXPECT_EQ(inline_width_for(200, "abc"), 88u);
  EXPECT_EQ(inline_width_for(std::nullopt, "60"), 58u);
  EXPECT_EQ(inline_width_for(50, std::nullopt), 48u);
}

}  // namespace
}  // namespace zorvi::screen
