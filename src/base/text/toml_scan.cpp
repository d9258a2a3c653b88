#include "base/text/toml_scan.h"

#include <fmt/format.h>

#include <limits>
#include <optional>
#include <vector>

#include "base/text/utf8.h"

namespace zorvi::base::text {
namespace {

bool bare_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '+';
}

bool blank(char c) { return c == ' ' || c == '\t'; }

bool is_digit_in(char c, int base) {
  if (base == 16) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  return c >= '0' && c < static_cast<char>('0' + base);
}

unsigned digit_value(char c) {
  if (c >= 'a') return static_cast<unsigned>(c - 'a' + 10);
  if (c >= 'A') return static_cast<unsigned>(c - 'A' + 10);
  return static_cast<unsigned>(c - '0');
}

// Integers as wide as the messages name them.
__extension__ using Wide = unsigned __int128;

std::string decimal_text(Wide value) {
  std::string out;
  do {
    out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  } while (value != 0);
  return out;
}

// The value of a TOML integer token that lies outside the signed 64-bit range; none when the token
// is no TOML integer (then the library reports it) or fits that range. TOML integers: decimal with
// an optional sign and no leading zero, or unsigned with the prefix 0x, 0o or 0b; underscores only
// between two digits.
std::optional<TomlWideInteger> wide_integer_value(std::string_view token) {
  bool negative = false;
  int base = 10;
  std::string_view prefix;
  if (token.size() > 2 && token[0] == '0' &&
      (token[1] == 'x' || token[1] == 'o' || token[1] == 'b')) {
    base = token[1] == 'x' ? 16 : token[1] == 'o' ? 8 : 2;
    prefix = token.substr(0, 2);
    token.remove_prefix(2);
  } else if (!token.empty() && (token[0] == '+' || token[0] == '-')) {
    negative = token[0] == '-';
    token.remove_prefix(1);
  }
  if (token.empty() || !is_digit_in(token.front(), base) || !is_digit_in(token.back(), base)) {
    return std::nullopt;
  }
  if (base == 10 && token.size() > 1 && token.front() == '0') return std::nullopt;
  std::string digits;
  Wide magnitude = 0;
  bool beyond_128_bits = false;
  constexpr auto kMax128 = ~static_cast<Wide>(0);
  for (std::size_t i = 0; i < token.size(); ++i) {
    const char c = token[i];
    if (c == '_') {
      if (!is_digit_in(token[i - 1], base) || !is_digit_in(token[i + 1], base)) return std::nullopt;
      continue;
    }
    if (!is_digit_in(c, base)) return std::nullopt;
    digits.push_back(c);
    const unsigned digit = digit_value(c);
    if (!beyond_128_bits && magnitude > (kMax128 - digit) / static_cast<unsigned>(base)) {
      beyond_128_bits = true;
    }
    if (!beyond_128_bits) magnitude = magnitude * static_cast<unsigned>(base) + digit;
  }
  constexpr auto kMaxI64 = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (!beyond_128_bits && magnitude <= kMaxI64 + (negative ? 1u : 0u)) return std::nullopt;
  TomlWideInteger wide;
  if (!negative && !beyond_128_bits && magnitude <= std::numeric_limits<std::uint64_t>::max()) {
    wide.value = static_cast<std::uint64_t>(magnitude);
  }
  if (base == 10) {
    wide.text = (negative ? "-" : "") + digits;
  } else if (!beyond_128_bits) {
    wide.text = decimal_text(magnitude);
  } else {
    wide.text = std::string(prefix) + digits;
  }
  return wide;
}

class Scanner {
 public:
  Scanner(std::string_view text, bool replace, std::size_t max_depth)
      : text_(text), replace_(replace), max_depth_(max_depth) {
    out_.text.assign(text);
  }

  std::expected<TomlScanned, TomlScanFault> run() {
    // The library drops a leading byte-order mark before it counts places, so the mark takes no
    // column here either.
    if (text_.starts_with(kByteOrderMark)) pos_ = kByteOrderMark.size();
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
          segment();
        }
        value_next_ = false;
      } else if (bare_byte(c)) {
        const TomlPlace place = place_;
        const std::size_t start = pos_;
        while (pos_ < text_.size() && bare_byte(text_[pos_])) step();
        if (value_next_) wide_integer(start, place);
        value_next_ = false;
        segment();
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
          if (open_.size() >= max_depth_) {
            return std::unexpected(
                TomlScanFault{place_, fmt::format("nesting deeper than {}", max_depth_)});
          }
          // A bracket where a value stands opens an array, whose elements are values; elsewhere
          // it opens a table header, whose parts are keys.
          open_.push_back(c == '{'      ? Open::kInlineTable
                          : value_next_ ? Open::kArray
                                        : Open::kHeader);
          value_next_ = open_.back() == Open::kArray;
        } else if (c == ']' || c == '}') {
          if (!open_.empty()) open_.pop_back();
          value_next_ = false;
        } else if (c == '=') {
          value_next_ = true;
        } else if (c == ',') {
          value_next_ = !open_.empty() && open_.back() == Open::kArray;
        } else if (c == '\n' && open_.empty()) {
          value_next_ = false;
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

  void segment() {
    if (!after_dot_) dots_ = 0;
    after_dot_ = false;
    have_segment_ = true;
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

  // A bare token in a value's place that is an integer too wide for the library, and that ends
  // the value (a "." after it would make it a float), is replaced.
  void wide_integer(std::size_t start, TomlPlace place) {
    if (!replace_) return;
    const std::string_view token = text_.substr(start, pos_ - start);
    std::size_t next = pos_;
    while (next < text_.size() && blank(text_[next])) ++next;
    if (next < text_.size() &&
        std::string_view(",]}#\r\n").find(text_[next]) == std::string_view::npos) {
      return;
    }
    auto wide = wide_integer_value(token);
    if (!wide) return;
    out_.text.replace(start, token.size(), "0" + std::string(token.size() - 1, ' '));
    out_.wide_integers.emplace(place, std::move(*wide));
  }

  enum class Open { kArray, kInlineTable, kHeader };

  std::string_view text_;
  bool replace_;
  std::size_t max_depth_;
  std::size_t pos_ = 0;
  TomlPlace place_;
  // The brackets open around the current byte, innermost last.
  std::vector<Open> open_;
  // Whether a value, not a key, stands next.
  bool value_next_ = false;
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
