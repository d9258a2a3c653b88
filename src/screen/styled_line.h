// Styled text: what every screen draws is a line of spans, each a text with a style number.
//
// Outside text (model output, server answers, file names) reaches the screens only through
// `StyledLine::push`, which neutralises control characters, so nothing shown can move the cursor,
// recolour the terminal, overwrite what was printed before it or be shown in another order than
// it runs.
//
// Style numbers: 0 plain, 1 strong (bold), 2 dim, 3 label, 4 success, 5 working, 6 error,
// 7 accent (bold, a colour gradient across the characters). A `Theme` gives the colours; without
// one (no colour wanted) the same lines are plain text.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zorvi::screen {

using Style = std::uint8_t;
inline constexpr Style kPlain = 0;
inline constexpr Style kStrong = 1;
inline constexpr Style kDim = 2;
inline constexpr Style kLabel = 3;
inline constexpr Style kSuccess = 4;
inline constexpr Style kWorking = 5;
inline constexpr Style kError = 6;
inline constexpr Style kAccent = 7;

struct Rgb {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
  bool operator==(const Rgb&) const = default;
};

// One piece of a line. Its text holds no tab and no control character (see StyledLine::push).
struct Span {
  std::string text;
  Style style = kPlain;
  bool operator==(const Span&) const = default;
};

// Appends what a span shows for the character `c`: a tab as four spaces; every other C0 control,
// DEL and every C1 control as one space; a bidirectional control as "U+XXXX" (U+202E would
// show the rest of a command reversed); any other character as it is.
void append_shown(std::string& out, char32_t c);

class StyledLine {
 public:
  StyledLine() = default;

  // A line holding just the span `push` would make.
  static StyledLine single(std::string_view text, Style style);

  // Appends one span made from `text`, each character as `append_shown` shows it; ill-formed
  // UTF-8 becomes U+FFFD. An empty text adds nothing. A style above 7 is taken as plain.
  StyledLine& push(std::string_view text, Style style) &;
  StyledLine&& push(std::string_view text, Style style) && { return std::move(push(text, style)); }

  // Moves the spans of `other` onto the end of this line.
  StyledLine& append(StyledLine other) &;
  StyledLine&& append(StyledLine other) && { return std::move(append(std::move(other))); }

  const std::vector<Span>& spans() const { return spans_; }
  bool empty() const { return spans_.empty(); }
  // The spans' texts concatenated, without styles.
  std::string text() const;

  bool operator==(const StyledLine&) const = default;

 private:
  std::vector<Span> spans_;
};

// Seven 24-bit colours: 0 and 1 the ends of the accent gradient, 2..6 those of styles 2..6.
struct Theme {
  std::array<Rgb, 7> colours;

  static const Theme& dark();
  static const Theme& light();
  bool operator==(const Theme&) const = default;
};

// The colour of a style that has one plain colour (2..6) under `theme`; none for styles 0, 1
// and 7 (the accent's colour depends on the character's place) and without a theme.
std::optional<Rgb> style_colour(const Theme* theme, Style style);

// The accent colour of character `index` of `count` characters: colour 0 for the first, colour 1
// for the last, evenly between.
Rgb accent_colour(const Theme& theme, std::size_t index, std::size_t count);

// Whether a style is drawn bold (1 and 7).
inline bool style_bold(Style style) { return style == kStrong || style == kAccent; }

// The line as terminal text. Without a theme: the texts alone. With one: each span as
// [bold] colour text reset, the accent one colour sequence per character.
std::string spans_to_ansi(std::span<const Span> spans, const Theme* theme);
inline std::string spans_to_ansi(const StyledLine& line, const Theme* theme) {
  return spans_to_ansi(std::span<const Span>(line.spans()), theme);
}

}  // namespace zorvi::screen
