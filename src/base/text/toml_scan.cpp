#include "base/text/toml_scan.h"

#include <fmt/format.h>

#include <limits>
#include <optional>

namespace zorvi::base::text {
namespace {

bool bare_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '+';
}

bool blank(char c) { return c == ' ' || c == '\t'; }

// The value of a decimal integer token ("+"? digits with single underscores between them, no
// leading zero), or none (not such a token, or above 2^64-1).
std::optional<std::uint64_t> decimal_value(std::string_view token) {
  if (token.starts_with('+')) token.remove_prefix(1);
  if (token.empty() || token.front() < '1' || token.front() > '9') return std::nullopt;
  std::uint64_t value = 0;
  bool after_digit = false;
  for (char c : token) {
    if (c == '_') {
      if (!after_digit) return std::nullopt;
      after_digit = false;
      continue;
    }
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
    after_digit = true;
  }
  if (!after_digit) return std::nullopt;
  return value;
}

class Scanner {
 public:
  Scanner(std::string_view text, bool replace, std::size_t max_depth)
      : text_(text), replace_(replace), max_depth_(max_depth) {
    out_.text.assign(text);
  }

  std::expected<TomlScanned, TomlScanFault> run() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == '#') {
        while (pos_ < text_.size() && text_[pos_] != '\n') step();
        end_chain();
      } else if (c == '"' || c == '\'') {
        if (text_.substr(pos_, 3) == std::string(3, c)) {
          multi_line_string(c);
          end_chain();
        } else {
          single_line_string(c);
          if (auto fault = segment()) return std::unexpected(std::move(*fault));
        }
      } else if (bare_byte(c)) {
        const TomlPlace place = place_;
        const std::size_t start = pos_;
        while (pos_ < text_.size() && bare_byte(text_[pos_])) step();
        wide_integer(start, place);
        if (auto fault = segment()) return std::unexpected(std::move(*fault));
      } else if (c == '.') {
        if (have_segment_) {
          ++dots_;
          if (dots_ >= max_depth_) {
            return std::unexpected(TomlScanFault{
                place_, fmt::format("dotted key with more than {} parts", max_depth_)});
          }
          have_segment_ = false;
          after_dot_ = true;
        } else {
          end_chain();
        }
        step();
      } else if (blank(c)) {
        step();
      } else {
        if (c == '[' || c == '{') {
          if (++depth_ > max_depth_) {
            return std::unexpected(
                TomlScanFault{place_, fmt::format("nesting deeper than {}", max_depth_)});
          }
        } else if ((c == ']' || c == '}') && depth_ > 0) {
          --depth_;
        }
        end_chain();
        step();
      }
    }
    return std::move(out_);
  }

 private:
  // Moves one byte on, keeping the place: at the first byte of a character, the column is 1 plus
  // the characters before it on its line.
  void step() {
    const auto b = static_cast<unsigned char>(text_[pos_++]);
    if (b == '\n') {
      ++place_.line;
      place_.column = 1;
    } else if ((b & 0xC0) != 0x80) {
      ++place_.column;
    }
  }

  void end_chain() {
    dots_ = 0;
    have_segment_ = false;
    after_dot_ = false;
  }

  std::optional<TomlScanFault> segment() {
    if (!after_dot_) dots_ = 0;
    after_dot_ = false;
    have_segment_ = true;
    return std::nullopt;
  }

  void single_line_string(char quote) {
    step();
    while (pos_ < text_.size() && text_[pos_] != '\n') {
      const char c = text_[pos_];
      if (c == quote) {
        step();
        return;
      }
      if (quote == '"' && c == '\\' && pos_ + 1 < text_.size() && text_[pos_ + 1] != '\n') step();
      step();
    }
  }

  void multi_line_string(char quote) {
    const std::string_view close = quote == '"' ? "\"\"\"" : "'''";
    for (int i = 0; i < 3; ++i) step();
    while (pos_ < text_.size()) {
      if (text_.substr(pos_, 3) == close) {
        for (int i = 0; i < 3; ++i) step();
        // Up to two more quotes belong to the content.
        for (int i = 0; i < 2 && pos_ < text_.size() && text_[pos_] == quote; ++i) step();
        return;
      }
      if (quote == '"' && text_[pos_] == '\\' && pos_ + 1 < text_.size()) step();
      step();
    }
  }

  // A bare token that is a decimal integer too wide for the library, in a value's place (not
  // followed by "." or "=", which would make it a key or a float), is replaced.
  void wide_integer(std::size_t start, TomlPlace place) {
    if (!replace_) return;
    const std::string_view token = text_.substr(start, pos_ - start);
    if (token.size() < 19) return;
    const auto value = decimal_value(token);
    if (!value || *value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return;
    }
    std::size_t next = pos_;
    while (next < text_.size() && blank(text_[next])) ++next;
    if (next < text_.size() && (text_[next] == '.' || text_[next] == '=')) return;
    out_.text.replace(start, token.size(), "0" + std::string(token.size() - 1, ' '));
    out_.wide_integers.emplace(place, *value);
  }

  std::string_view text_;
  bool replace_;
  std::size_t max_depth_;
  std::size_t pos_ = 0;
  TomlPlace place_;
  std::size_t depth_ = 0;
  std::size_t dots_ = 0;
  bool have_segment_ = false;
  bool after_dot_ = false;
  TomlScanned out_;
};

}  // namespace

std::expected<TomlScanned, TomlScanFault> scan_toml(std::string_view text,
                                                    bool replace_wide_integers,
                                                    std::size_t max_depth) {
  return Scanner(text, replace_wide_integers, max_depth).run();
}

}  // namespace zorvi::base::text
