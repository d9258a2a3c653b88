/*
 * Settles colours, screen kind and inline width through ordered early returns and clamps. The two
 * collectors at the end fill the facts structs from environment variables and the standard
 * streams, and the choosers read nothing but those structs, so the order of their tests alone sets
 * which fact wins.
 */
#include "screen/screen_choice.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "base/text/ascii.h"
#include "model/provider_settings.h"
#include "os/console.h"
#include "os/env.h"
#include "os/terminal.h"

namespace zorvi::screen {

ThemeChoice choose_theme(const ThemeFacts& facts) {
  if (facts.no_color) return ThemeChoice::Plain;
  if (facts.term && *facts.term == "dumb") return ThemeChoice::Plain;
  if (!facts.stdout_terminal) return ThemeChoice::Plain;
  // A set but empty value still counts here: it gives Dark and COLORFGBG is not consulted.
  if (facts.zorvi_theme) {
    return base::text::equals_ignore_ascii_case(*facts.zorvi_theme, "light") ? ThemeChoice::Light
                                                                             : ThemeChoice::Dark;
  }
  if (!facts.colorfgbg) return ThemeChoice::Dark;
  std::string_view value = *facts.colorfgbg;
  const std::size_t semicolon = value.rfind(';');
  // "0;15" leaves "15" and "7" is taken whole, while "0;" leaves an empty field, which falls to
  // Dark.
  const std::string_view last =
      semicolon == std::string_view::npos ? value : value.substr(semicolon + 1);
  return last == "15" || last == "7" ? ThemeChoice::Light : ThemeChoice::Dark;
}

ScreenKind choose_screen_kind(const ScreenFacts& facts) {
  if (facts.zorvi_screen && base::text::equals_ignore_ascii_case(*facts.zorvi_screen, "inline")) {
    return ScreenKind::Inline;
  }
  if (!facts.stdin_terminal || !facts.stdout_terminal) return ScreenKind::Inline;
  if (!facts.size) return ScreenKind::Inline;
  // Both bounds are inclusive and both must hold: 60 x 16 is Full, 59 x 40 is Inline.
  return facts.size->columns >= 60 && facts.size->rows >= 16 ? ScreenKind::Full
                                                             : ScreenKind::Inline;
}

unsigned inline_width_for(std::optional<std::uint16_t> console_columns,
                          const std::optional<std::string>& columns_var) {
  const std::uint64_t m = console_columns ? std::min<std::uint64_t>(*console_columns, 100) : 100;
  std::uint64_t v = 90;
  if (columns_var) {
    if (auto parsed = model::parse_setting_u64(*columns_var)) v = *parsed;
  }
  // Clamping happens in 64 bits, so a huge COLUMNS is cut to at most 100 before the cast, and the
  // floor of 40 keeps the subtraction from wrapping. For 200 console columns and COLUMNS=30:
  // min(100, 30) = 30, raised to 40, gives 38.
  return static_cast<unsigned>(std::max<std::uint64_t>(std::min(m, v), 40) - 2);
}

ThemeFacts theme_facts_from_environment() {
  ThemeFacts facts;
  const char* no_color = std::getenv("NO_COLOR");
  // Read with getenv because env_var gives none for a value that is not UTF-8, which must still
  // count as set.
  facts.no_color = no_color != nullptr && *no_color != '\0';
  facts.term = os::env_var("TERM");
  facts.zorvi_theme = os::env_var("ZORVI_THEME");
  facts.colorfgbg = os::env_var("COLORFGBG");
  facts.stdout_terminal = os::is_terminal(STDOUT_FILENO);
  return facts;
}

ScreenFacts screen_facts_from_environment() {
  ScreenFacts facts;
  facts.zorvi_screen = os::env_var("ZORVI_SCREEN");
  facts.stdin_terminal = os::is_terminal(STDIN_FILENO);
  facts.stdout_terminal = os::is_terminal(STDOUT_FILENO);
  // On failure size stays empty, which choose_screen_kind turns into Inline.
  if (auto size = os::terminal_size(STDOUT_FILENO)) {
    facts.size = ConsoleSize{size->columns, size->rows};
  }
  return facts;
}

}  // namespace zorvi::screen
