/*
 * Builds lines of styled spans and writes them out as terminal text. Text enters through push,
 * which scans it first and rebuilds it through append_shown only when a character has to change.
 * spans_to_ansi later copies the stored bytes without checking them again, so the cleaning has to
 * happen on the way in. With a theme, an accent span is coloured character by character through
 * accent_colour, styles 2 to 6 take one theme colour, and plain and strong use the default
 * foreground.
 */
#include "screen/styled_line.h"

#include <algorithm>
#include <cmath>

#include "base/text/terminal_safe.h"
#include "base/text/utf8.h"
#include "os/terminal.h"

namespace zorvi::screen {

namespace {

// Whether `append_shown` would change any character of `text`, or `text` is not well-formed
// UTF-8. ASCII is checked byte by byte; other characters are decoded and asked the same
// predicates `append_shown` asks.
bool needs_cleaning(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      if (b < 0x20 || b == 0x7F) return true;
      ++i;
      continue;
    }
    const base::text::DecodedChar d = base::text::decode_char(text, i);
    // An invalid decode counts as a change whatever value it yields, because stored text has to be
    // well-formed for the later decoding passes.
    if (!d.valid || base::text::is_control(d.value) || base::text::is_bidi_control(d.value)) {
      return true;
    }
    i += d.length;
  }
  return false;
}

std::string cleaned(std::string_view text) {
  std::string out;
  // Only a starting size: a tab grows from one byte to four, and U+202E from three bytes to six.
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto d = base::text::decode_char(text, i);
    append_shown(out, d.value);
    i += d.length;
  }
  return out;
}

void append_rgb(std::string& out, Rgb c) { os::append_foreground(out, c.red, c.green, c.blue); }

}  // namespace

void append_shown(std::string& out, char32_t c) {
  // Tested ahead of the control branch because a tab is a C0 control too and would otherwise
  // shrink to one space.
  if (c == U'\t') {
    out.append("    ");
  } else if (base::text::is_control(c)) {
    out.push_back(' ');
  } else if (base::text::is_bidi_control(c)) {
    base::text::append_code_point(out, c);
  } else {
    base::text::append_utf8(out, c);
  }
}

StyledLine StyledLine::single(std::string_view text, Style style) {
  StyledLine line;
  line.push(text, style);
  return line;
}

StyledLine& StyledLine::push(std::string_view text, Style style) & {
  if (text.empty()) return *this;
  if (style > kAccent) style = kPlain;
  if (needs_cleaning(text)) {
    spans_.push_back(Span{cleaned(text), style});
  } else {
    spans_.push_back(Span{std::string(text), style});
  }
  return *this;
}

StyledLine& StyledLine::append(StyledLine other) & {
  if (spans_.empty()) {
    spans_ = std::move(other.spans_);
  } else {
    // Taking other by value means a line appended to itself is copied first, so this insert does
    // not read from the vector it is growing.
    spans_.insert(spans_.end(), std::make_move_iterator(other.spans_.begin()),
                  std::make_move_iterator(other.spans_.end()));
  }
  return *this;
}

std::string StyledLine::text() const {
  std::string out;
  for (const auto& s : spans_) out += s.text;
  return out;
}

const Theme& Theme::dark() {
  static const Theme t{{{{0x00, 0xc8, 0xff},
                         {0xff, 0x2e, 0x92},
                         {0x7a, 0x86, 0x9e},
                         {0x4f, 0xc3, 0xf7},
                         {0x3d, 0xd6, 0x8c},
                         {0xf5, 0xb9, 0x42},
                         {0xff, 0x5c, 0x8a}}}};
  return t;
}

const Theme& Theme::light() {
  static const Theme t{{{{0x00, 0x96, 0xd6},
                         {0xe0, 0x15, 0x6f},
                         {0x6b, 0x74, 0x86},
                         {0x00, 0x77, 0xb6},
                         {0x13, 0x8a, 0x4e},
                         {0xb2, 0x6a, 0x00},
                         {0xd0, 0x21, 0x4f}}}};
  return t;
}

std::optional<Rgb> style_colour(const Theme* theme, Style style) {
  // The style number is itself the index, so it must stay within 2..6; 7 would run past the seven
  // colours.
  if (theme == nullptr || style < kDim || style > kError) return std::nullopt;
  return theme->colours[style];
}

Rgb accent_colour(const Theme& theme, std::size_t index, std::size_t count) {
  // A count of 0 or 1 would divide by zero or less, so the divisor is then 1 and index 0 gets
  // colour 0.
  const float d = count >= 2 ? static_cast<float>(count - 1) : 1.0f;
  const float t = std::min(1.0f, static_cast<float>(index) / d);
  auto channel = [t](std::uint8_t a, std::uint8_t b) {
    // For the middle of three characters under the dark theme t is 0.5: red 0 to 255 gives 127.5,
    // rounded to 128, and green 200 to 46 gives 123.
    const float v = static_cast<float>(a) + (static_cast<float>(b) - static_cast<float>(a)) * t;
    return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L));
  };
  const Rgb& a = theme.colours[0];
  const Rgb& b = theme.colours[1];
  return Rgb{channel(a.red, b.red), channel(a.green, b.green), channel(a.blue, b.blue)};
}

std::string spans_to_ansi(std::span<const Span> spans, const Theme* theme) {
  std::string out;
  if (theme == nullptr) {
    for (const auto& s : spans) out += s.text;
    return out;
  }
  for (const auto& s : spans) {
    if (style_bold(s.style)) out += os::kBold;
    if (s.style == kAccent) {
      // This count must agree with the decoding loop below, or the last character would miss the
      // end of the gradient.
      const std::size_t n = base::text::char_count(s.text);
      std::size_t i = 0;
      std::size_t pos = 0;
      while (pos < s.text.size()) {
        const auto d = base::text::decode_char(s.text, pos);
        append_rgb(out, accent_colour(*theme, i, n));
        out.append(s.text, pos, d.length);
        pos += d.length;
        ++i;
      }
    } else if (auto c = style_colour(theme, s.style)) {
      append_rgb(out, *c);
      out += s.text;
    } else {
      out += os::kDefaultForeground;
      out += s.text;
    }
    // Resetting after each span keeps its bold and colour from running into the next one.
    out += os::kResetAttributes;
  }
  return out;
}

}  // namespace zorvi::screen
