// The choices made once when a session screen opens: colours (a theme or plain text) and the kind
// of screen, and the width at which the inline screen lays out what it prints. Pure functions of
// what the environment says, so they can be tested without a terminal; `*_from_environment`
// read the process's real environment and streams.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace zorvi::screen {

enum class ThemeChoice { Plain, Dark, Light };
enum class ScreenKind { Full, Inline };

struct ConsoleSize {
  std::uint16_t columns = 0;
  std::uint16_t rows = 0;
};

struct ThemeFacts {
  bool no_color = false;  // NO_COLOR set to a non-empty value (any bytes)
  // none: unset or not UTF-8
  std::optional<std::string> term = std::nullopt;
  std::optional<std::string> zorvi_theme = std::nullopt;
  std::optional<std::string> colorfgbg = std::nullopt;
  bool stdout_terminal = false;
};

struct ScreenFacts {
  std::optional<std::string> zorvi_screen;  // none: unset or not UTF-8
  bool stdin_terminal = false;
  bool stdout_terminal = false;
  std::optional<ConsoleSize> size;  // none: it could not be read
};

// NO_COLOR, TERM=dumb and a redirected stdout give plain text; then ZORVI_THEME ("light" in any
// ASCII case is light, anything else dark), then COLORFGBG's last field ("15" or "7": light).
ThemeChoice choose_theme(const ThemeFacts& facts);
// The full screen needs both streams on a terminal of at least 60 x 16 and no ZORVI_SCREEN=inline.
ScreenKind choose_screen_kind(const ScreenFacts& facts);

// The inline screen's width: min(console columns, 100) (100 without a readable terminal size),
// then min with COLUMNS (90 when unset or not a plain decimal number), at least 40, minus 2.
unsigned inline_width_for(std::optional<std::uint16_t> console_columns,
                          const std::optional<std::string>& columns_var);

ThemeFacts theme_facts_from_environment();
ScreenFacts screen_facts_from_environment();

}  // namespace zorvi::screen
