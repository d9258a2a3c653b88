/*
 * Reads strict JSON from a byte range with one forward cursor, `cur_`, and turns it into C++
 * values or an error message. Typed readers skip white space, choose a path by the next byte and
 * hand over to parse_string, parse_number or parse_ident. Containers are driven by the caller: a
 * begin call, next_element or next_key until it answers kEnd, then the matching end call, with
 * `depth_` and `first_` as their shared state. Values without a declared type are built
 * recursively as nlohmann::json, or passed over by scan_value with its own stack. The first
 * failure sets `failed_` and stays; later reads return at once.
 */
#include "base/json/reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <climits>
#include <cstring>
#include <limits>
#include <system_error>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/json/float_text.h"
#include "base/json/writer.h"
#include "base/text/utf8.h"

namespace zorvi::base::json {
namespace {

// An input that ends early is reported by what was open: `[1` gives the list text, `{"a":1` the
// object text, and `[1,` the value text, since an element was due.
constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The first byte from `p` on that ends a run of plain string bytes: a double quote, a backslash
// or a control character below 0x20; `end` when there is none. Sets `non_ascii` when a byte of
// the run is 0x80 or above. Looks at sixteen (or eight) bytes at a time.
[[gnu::always_inline]] inline const char* plain_run_end(const char* p, const char* end,
                                                        bool& non_ascii) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i last_control = _mm_set1_epi8(0x1F);
  const auto stops_in = [&](__m128i x) {
    // SSE2 compares bytes as signed, which would take 0x80 and above for control characters. The
    // unsigned minimum avoids this: min(0x0A, 0x1F) equals the byte, so it is a control character;
    // min(0xC3, 0x1F) does not, so it is plain.
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(x, last_control), x);
    return _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)),
                        control);
  };
  // The bytes passed over are OR-ed together; their top bits tell whether any was not ASCII.
  __m128i passed = _mm_setzero_si128();
  // `stops` must not be zero: its lowest set bit is the offset of the first stop byte in the
  // block.
  const auto stop_at = [&](const char* block, __m128i x, unsigned stops) {
    const int at = std::countr_zero(stops);
    // Only bytes before the stop belong to the run. With the stop at offset 3 the mask is 0b111,
    // so a non-ASCII byte after the closing quote does not set `non_ascii`.
    const auto high = static_cast<unsigned>(_mm_movemask_epi8(x)) & ((1u << at) - 1);
    non_ascii |= (high | static_cast<unsigned>(_mm_movemask_epi8(passed))) != 0;
    return block + at;
  };
  while (end - p >= 32) {
    const __m128i x0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i x1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
    const __m128i s0 = stops_in(x0);
    const __m128i s1 = stops_in(x1);
    // One test covers both halves; which half holds the stop is worked out only when there is one.
    if (_mm_movemask_epi8(_mm_or_si128(s0, s1)) != 0) {
      const auto stops0 = static_cast<unsigned>(_mm_movemask_epi8(s0));
      if (stops0 != 0) return stop_at(p, x0, stops0);
      // The first half had no stop, so all of it is part of the run and must count towards
      // `non_ascii` before the second half is examined.
      passed = _mm_or_si128(passed, x0);
      return stop_at(p + 16, x1, static_cast<unsigned>(_mm_movemask_epi8(s1)));
    }
    passed = _mm_or_si128(passed, _mm_or_si128(x0, x1));
    p += 32;
  }
  // Fewer than 32 bytes are left here, so at most one more full block fits; the byte loop below
  // takes the rest.
  if (end - p >= 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const auto stops = static_cast<unsigned>(_mm_movemask_epi8(stops_in(x)));
    if (stops != 0) return stop_at(p, x, stops);
    passed = _mm_or_si128(passed, x);
    p += 16;
  }
  // The byte loop knows nothing of `passed`, so its verdict has to be carried over first.
  non_ascii |= _mm_movemask_epi8(passed) != 0;
#else
  // On a little-endian machine the first byte in memory is the lowest in the word, so counting
  // trailing zeros finds the earliest stop. Otherwise the byte loop does the whole job.
  if constexpr (std::endian::native == std::endian::little) {
    // Per byte, the top bit of `below(w, n)` flags a byte below n (the lowest flag is exact;
    // a borrow can only flag bytes above a true one).
    constexpr std::uint64_t kOnes = 0x0101010101010101;
    constexpr std::uint64_t kHigh = 0x8080808080808080;
    // Taking n from a byte below n borrows and sets its top bit: 0x0A - 0x20 gives 0xEA, flagged,
    // while 0x41 - 0x20 gives 0x21, not flagged. `~w` drops bytes whose top bit was set to begin
    // with.
    const auto below = [](std::uint64_t w, std::uint64_t n) {
      return (w - kOnes * n) & ~w & kHigh;
    };
    while (end - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, sizeof w);
      // XOR with a repeated character turns each matching byte into zero, the one value below 1,
      // so the same test finds quotes and backslashes.
      const std::uint64_t stops =
          below(w ^ (kOnes * '"'), 1) | below(w ^ (kOnes * '\\'), 1) | below(w, 0x20);
      if (stops != 0) {
        // A flag is the top bit of its byte: bit 23 divided by 8 gives byte 2. `at` is at most 7,
        // so the shift in the next line stays below 64, and for 0 the mask is empty.
        const int at = std::countr_zero(stops) / 8;
        non_ascii |= (w & kHigh & ((std::uint64_t{1} << (8 * at)) - 1)) != 0;
        return p + at;
      }
      non_ascii |= (w & kHigh) != 0;
      p += 8;
    }
  }
#endif
  // Takes the tail too short for a block, or the whole run when neither block form applies.
  for (; p != end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20) break;
    non_ascii |= c >= 0x80;
  }
  return p;
}

// Gives -1 for a character that is not a hex digit, which parse_hex4 turns into "invalid escape".
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether a number that the float parser found out of range is too large (rather than too
// small): the decimal exponent of its first significant digit decides.
bool overflows(std::string_view number) {
  std::size_t i = 0;
  if (i < number.size() && number[i] == '-') ++i;
  const std::size_t int_start = i;
  while (i < number.size() && is_digit(number[i])) ++i;
  const std::size_t int_end = i;
  long long first_digit_exponent = 0;
  std::size_t nz = int_start;
  while (nz < int_end && number[nz] == '0') ++nz;
  if (nz < int_end) {
    // "123" has its first digit at exponent 2: three digits from the first non-zero one, less one.
    first_digit_exponent = static_cast<long long>(int_end - nz) - 1;
  } else {
    if (i < number.size() && number[i] == '.') ++i;
    const std::size_t frac_start = i;
    while (i < number.size() && number[i] == '0') ++i;
    if (i >= number.size() || !is_digit(number[i])) return false;  // zero
    // "0.001" has two zeros after the point, so its first significant digit is at exponent -3.
    first_digit_exponent = -static_cast<long long>(i - frac_start) - 1;
  }
  const std::size_t e = number.find_first_of("eE");
  long long exponent = 0;
  if (e != std::string_view::npos) {
    std::size_t j = e + 1;
    bool negative = false;
    if (j < number.size() && (number[j] == '+' || number[j] == '-')) negative = number[j++] == '-';
    for (; j < number.size(); ++j) {
      // The cap keeps a very long exponent from overflowing `long long`; at that size further
      // digits no longer change the answer.
      exponent = std::min<long long>(exponent * 10 + (number[j] - '0'), 1'000'000'000'000LL);
    }
    if (negative) exponent = -exponent;
  }
  // The number is already known to be outside the range of a double, far from 1 on either side, so
  // the sign is enough: "1e400" gives 0 + 400, too large; "0.001e-400" gives -3 - 400, too small.
  return first_digit_exponent + exponent > 0;
}

}  // namespace

// Quotes a string for an error message, one decoded character at a time, so that control
// characters and malformed UTF-8 cannot disturb the message text. Ordinary characters, non-ASCII
// ones included, are copied as they stand.
std::string quote_for_message(std::string_view s) {
  std::string out = "\"";
  std::size_t pos = 0;
  while (pos < s.size()) {
    const text::DecodedChar c = text::decode_char(s, pos);
    switch (c.value) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c.value < 0x20 || (c.value >= 0x7F && c.value <= 0x9F)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c.value));
        } else if (!c.valid) {
          text::append_utf8(out, text::kReplacementChar);
        } else {
          out.append(s.substr(pos, c.length));
        }
    }
    pos += c.length;
  }
  out += '"';
  return out;
}

// A parsed number; `kind` tells which one of `u`, `i` and `f` holds it. `i` is used for values
// below zero only, so a non-negative integer has just one representation.
struct Reader::Number {
  enum Kind { kUnsigned, kNegative, kFloat };
  Kind kind = kUnsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;

  std::string describe() const {
    switch (kind) {
      case kUnsigned:
        return fmt::format("integer `{}`", u);
      case kNegative:
        return fmt::format("integer `{}`", i);
      case kFloat:
        break;
    }
    // The point is kept so that the message tells the kinds apart: `1e3` is shown as `1000.0`, not
    // as the integer `1000`.
    return fmt::format("floating point `{}`", format_f64(f, FloatForm::kPlainPoint));
  }
};

// ---- WordList ---------------------------------------------------------------------------------

std::optional<std::size_t> WordList::find(std::string_view word) const {
  // Searches in list order, so the first of two equal words wins; the index is what callers use to
  // identify the word.
  for (std::size_t i = 0; i < size_; ++i) {
    if ((*this)[i] == word) return i;
  }
  return std::nullopt;
}

// Words the tail of an "expected …" message by list size: "`a`", "`a` or `b`", "one of `a`, `b`,
// `c`", and `none_text` for an empty list.
std::string WordList::expected_text(std::string_view none_text) const {
  switch (size_) {
    case 0:
      return std::string(none_text);
    case 1:
      return fmt::format("`{}`", (*this)[0]);
    case 2:
      return fmt::format("`{}` or `{}`", (*this)[0], (*this)[1]);
    default:
      break;
  }
  std::string out = "one of ";
  for (std::size_t i = 0; i < size_; ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", (*this)[i]);
  }
  return out;
}

// ---- Construction -----------------------------------------------------------------------------

Reader::Reader(std::string_view input, ReadOptions options) : options_(options) { init(input); }

// Reads a value held in memory by writing it out as text and parsing that. The cursor points into
// `owned_`, so init runs in the body, once `owned_` has its contents.
Reader::Reader(HeldValue held, ReadOptions options)
    : owned_(dump(held.value)), source_(Source::kValue), options_(options) {
  init(owned_);
}

// Takes over the buffered text, so the reader does not depend on the caller's object; kContent
// also selects the length message in end_array_form.
Reader::Reader(BufferedContent content, ReadOptions options)
    : owned_(std::move(content.text)), source_(Source::kContent), options_(options) {
  init(owned_);
}

void Reader::init(std::string_view input) {
  begin_ = input.data();
  cur_ = begin_;
  end_ = begin_ + input.size();
}

// ---- Errors -----------------------------------------------------------------------------------

bool Reader::fail_at(std::size_t index, std::string message) {
  // The first error wins, so an outer reader that fails while unwinding cannot replace the precise
  // message. The result is false in every case, which lets callers write `return fail_at(…)`.
  if (failed_) return false;
  failed_ = true;
  error_.message = std::move(message);
  // A held value or buffered content gets no place: line and column would refer to internal text
  // rather than to the input the caller knows.
  if (source_ != Source::kText) return false;
  const std::string_view seen(begin_, index);
  const std::size_t last_newline = seen.rfind('\n');
  const std::size_t line_start = last_newline == std::string_view::npos ? 0 : last_newline + 1;
  error_.line =
      1 + static_cast<std::size_t>(std::count(seen.begin(), seen.begin() + line_start, '\n'));
  error_.column = index - line_start;
  return false;
}

// At the byte last consumed.
bool Reader::fail_consumed(std::string message) {
  return fail_at(static_cast<std::size_t>(cur_ - begin_), std::move(message));
}

// At the byte about to be read (the end of the input when there is none).
bool Reader::fail_peek(std::string message) {
  // Counts the unread byte as if it were consumed: a bad first byte gives index 1 and so column 1,
  // while an empty input stays at column 0.
  const auto index = static_cast<std::size_t>(std::min(cur_ + 1, end_) - begin_);
  return fail_at(index, std::move(message));
}

bool Reader::fail(std::string message) { return fail_consumed(std::move(message)); }

// Takes an error made elsewhere together with the place it already carries, instead of working out
// a place from this cursor. An earlier error of this reader still wins.
bool Reader::adopt_error(JsonError error) {
  if (failed_) return false;
  failed_ = true;
  error_ = std::move(error);
  return false;
}

// Names the value that stands where another type was wanted. A scalar is read in full first, so a
// syntax error inside it is reported instead, and the place is its last byte: `"abc"` for a
// boolean gives `invalid type: string "abc", expected a boolean` at column 5.
bool Reader::fail_invalid_type(std::string_view expected) {
  if (failed_) return false;
  if (!skip_ws()) return fail_peek(std::string(kEofValue));
  std::string found;
  const char c = *cur_;
  switch (c) {
    case 'n':
      ++cur_;
      if (!parse_ident("ull")) return false;
      found = "null";
      break;
    case 't':
      ++cur_;
      if (!parse_ident("rue")) return false;
      found = "boolean `true`";
      break;
    case 'f':
      ++cur_;
      if (!parse_ident("alse")) return false;
      found = "boolean `false`";
      break;
    case '"': {
      std::string_view s;
      if (!parse_string(s)) return false;
      found = describe_string(s);
      break;
    }
    // The bracket is not consumed and the contents are not checked, so the place is the byte
    // before it.
    case '[':
      found = "sequence";
      break;
    case '{':
      found = "map";
      break;
    default: {
      if (c != '-' && !is_digit(c)) return fail_peek(std::string(kExpectedValue));
      Number n;
      if (!parse_number(n)) return false;
      found = n.describe();
    }
  }
  return fail_consumed(fmt::format("invalid type: {}, expected {}", found, expected));
}

bool Reader::fail_unknown_variant(std::string_view word, const WordList& variants) {
  const std::string list = variants.expected_text("there are no variants");
  // With withhold_strings the word from the input is left out altogether; the list holds the
  // expected words only.
  if (options_.withhold_strings) return fail(fmt::format("unknown variant, expected {}", list));
  return fail(fmt::format("unknown variant `{}`, expected {}", word, list));
}

bool Reader::fail_unknown_field(std::string_view key, const WordList& fields) {
  const std::string list = fields.expected_text("there are no fields");
  if (options_.withhold_strings) return fail(fmt::format("unknown field, expected {}", list));
  return fail(fmt::format("unknown field `{}`, expected {}", key, list));
}

// The single place where a string value from the input is put into a type error, so withholding is
// decided here.
std::string Reader::describe_string(std::string_view s) const {
  if (options_.withhold_strings) return "string";
  return "string " + quote_for_message(s);
}

// ---- Lexing -----------------------------------------------------------------------------------

bool Reader::skip_ws() {
  // Returns whether a byte is left, not whether something was skipped. Callers rely on this: after
  // true, `*cur_` may be read; after false, the cursor is at `end_`.
  while (cur_ != end_) {
    const char c = *cur_;
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return true;
    ++cur_;
  }
  return false;
}

// To be called after the outermost value, where only white space may follow: `1 2` fails with
// "trailing characters" at column 3.
bool Reader::finish() {
  if (failed_) return false;
  if (skip_ws()) return fail_peek("trailing characters");
  return true;
}

// The caller has consumed the first letter and passes the rest of the word. What follows the word
// is not looked at: in `[truex]` the `x` is met by the next step, which wants `,` or `]`.
bool Reader::parse_ident(std::string_view rest) {
  for (const char expected : rest) {
    if (cur_ == end_) return fail_consumed(std::string(kEofValue));
    if (*cur_++ != expected) return fail_consumed("expected ident");
  }
  return true;
}

// Scans the syntax of a number at '-' or a digit. `is_integer` tells whether it has neither
// fraction nor exponent.
bool Reader::scan_number(bool& is_integer) {
  if (*cur_ == '-') ++cur_;
  if (cur_ == end_) return fail_consumed(std::string(kEofValue));
  const char first = *cur_++;
  // A leading zero must stand alone: `0` and `0.5` pass, `01` is an invalid number.
  if (first == '0') {
    if (cur_ != end_ && is_digit(*cur_)) return fail_peek(std::string(kInvalidNumber));
  } else if (is_digit(first)) {
    while (cur_ != end_ && is_digit(*cur_)) ++cur_;
  } else {
    return fail_consumed(std::string(kInvalidNumber));
  }
  is_integer = true;
  if (cur_ != end_ && *cur_ == '.') {
    ++cur_;
    is_integer = false;
    // At least one digit must follow the point: `1.` at the end of the input is an early end,
    // `1.x` an invalid number.
    const char* digits = cur_;
    while (cur_ != end_ && is_digit(*cur_)) ++cur_;
    if (cur_ == digits) {
      return fail_peek(std::string(cur_ == end_ ? kEofValue : kInvalidNumber));
    }
  }
  if (cur_ != end_ && (*cur_ == 'e' || *cur_ == 'E')) {
    ++cur_;
    is_integer = false;
    if (cur_ != end_ && (*cur_ == '+' || *cur_ == '-')) ++cur_;
    if (cur_ == end_) return fail_consumed(std::string(kEofValue));
    if (!is_digit(*cur_++)) return fail_consumed(std::string(kInvalidNumber));
    while (cur_ != end_ && is_digit(*cur_)) ++cur_;
  }
  return true;
}

// Integers that fit 64 bits stay integers (non-negative ones, "-0" included, unsigned);
// fractions, exponents and longer integers are floating point.
bool Reader::parse_number(Number& n) {
  const char* start = cur_;
  bool is_integer = false;
  if (!scan_number(is_integer)) return false;
  const std::string_view text(start, static_cast<std::size_t>(cur_ - start));
  if (is_integer) {
    const bool negative = text.front() == '-';
    std::uint64_t magnitude = 0;
    const auto digits = text.substr(negative ? 1 : 0);
    // from_chars takes no minus sign for an unsigned type, so the sign is cut off first. An
    // integer beyond 64 bits, such as 18446744073709551616, fails here and falls through to the
    // floating-point path.
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    if (ec == std::errc() && ptr == digits.data() + digits.size()) {
      if (!negative || magnitude == 0) {
        n.kind = Number::kUnsigned;
        n.u = magnitude;
        return true;
      }
      // 2^63 itself is allowed, since the lowest int64 is -2^63; -9223372036854775809 is one too
      // far and becomes floating point.
      if (magnitude <= (std::uint64_t{1} << 63)) {
        n.kind = Number::kNegative;
        // Negates while still unsigned, where wrapping is defined: 5 becomes 2^64 - 5 and then -5.
        // Casting first would overflow on negation for 2^63.
        n.i = static_cast<std::int64_t>(0 - magnitude);
        return true;
      }
    }
  }
  n.kind = Number::kFloat;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), n.f);
  if (ec == std::errc::result_out_of_range) {
    // from_chars reports too large and too small alike. `1e400` is refused, while `1e-400` is
    // accepted as zero with its sign kept.
    if (overflows(text)) return fail_consumed("number out of range");
    n.f = text.front() == '-' ? -0.0 : 0.0;
  } else if (ec != std::errc() || ptr != text.data() + text.size()) {
    return fail_consumed(std::string(kInvalidNumber));  // not reached: the syntax was checked
  }
  return true;
}

bool Reader::parse_hex4(std::uint16_t& out) {
  if (end_ - cur_ < 4) {
    // Moves to the end so that the error names the place where the input stops, not the start of
    // the escape.
    cur_ = end_;
    return fail_consumed(std::string(kEofString));
  }
  out = 0;
  for (int k = 0; k < 4; ++k) {
    const int v = hex_value(*cur_++);
    if (v < 0) return fail_consumed("invalid escape");
    // Each digit shifts the earlier ones up by four bits: `00e9` goes through 0, 0, 0xE to 0xE9.
    out = static_cast<std::uint16_t>(out << 4 | v);
  }
  return true;
}

// After the backslash; appends the decoded character.
bool Reader::parse_escape(std::string& out) {
  if (cur_ == end_) return fail_consumed(std::string(kEofString));
  switch (*cur_++) {
    case '"':
      out += '"';
      return true;
    case '\\':
      out += '\\';
      return true;
    case '/':
      out += '/';
      return true;
    case 'b':
      out += '\b';
      return true;
    case 'f':
      out += '\f';
      return true;
    case 'n':
      out += '\n';
      return true;
    case 'r':
      out += '\r';
      return true;
    case 't':
      out += '\t';
      return true;
    case 'u':
      break;
    default:
      return fail_consumed("invalid escape");
  }
  std::uint16_t n = 0;
  if (!parse_hex4(n)) return false;
  if (n >= 0xDC00 && n <= 0xDFFF) return fail_consumed("lone leading surrogate in hex escape");
  // Outside the surrogate range the four digits are a whole code point; from here on `n` is a high
  // surrogate, which needs a second escape.
  if (n < 0xD800 || n > 0xDBFF) {
    text::append_utf8(out, n);
    return true;
  }
  for (const char expected : std::string_view("\\u")) {
    if (cur_ == end_) return fail_consumed(std::string(kEofString));
    if (*cur_++ != expected) return fail_consumed("unexpected end of hex escape");
  }
  std::uint16_t n2 = 0;
  if (!parse_hex4(n2)) return false;
  if (n2 < 0xDC00 || n2 > 0xDFFF) return fail_consumed("lone leading surrogate in hex escape");
  text::append_utf8(out, 0x10000 + ((static_cast<char32_t>(n - 0xD800) << 10) | (n2 - 0xDC00)));
  return true;
}

// At the opening quote. The view points into the input when the string has no escapes, else
// into a scratch buffer that the next string read reuses.
bool Reader::parse_string(std::string_view& out) {
  // Because the result may live in `scratch_`, a caller that needs it beyond the next string read
  // must copy it, as read_value does with object keys.
  ++cur_;
  const char* start = cur_;
  bool non_ascii = false;  // raw text to validate as UTF-8
  cur_ = plain_run_end(cur_, end_, non_ascii);
  if (cur_ == end_) return fail_consumed(std::string(kEofString));
  if (*cur_ == '"') {
    out = std::string_view(start, static_cast<std::size_t>(cur_ - start));
    ++cur_;
    // Pure ASCII is valid UTF-8 by definition, so the check runs only when the run held a byte of
    // 0x80 or above.
    if (non_ascii && !text::is_valid_utf8(out)) return fail_consumed("invalid unicode code point");
    return true;
  }
  // The string has an escape or a control character, so it is rebuilt in `scratch_`. For `"a\nb"`
  // the buffer gets `a`, then the decoded newline, then `b`, and the quote ends the loop.
  scratch_.assign(start, cur_);
  for (;;) {
    // The cursor is on a stop byte here, never at the end: both calls of plain_run_end are
    // followed by an end check.
    const char c = *cur_++;
    if (c == '"') {
      if (non_ascii && !text::is_valid_utf8(scratch_)) {
        return fail_consumed("invalid unicode code point");
      }
      out = scratch_;
      return true;
    }
    if (c != '\\') return fail_consumed(std::string(kControlCharacter));
    if (!parse_escape(scratch_)) return false;
    const char* run = cur_;
    cur_ = plain_run_end(cur_, end_, non_ascii);
    scratch_.append(run, cur_);
    if (cur_ == end_) return fail_consumed(std::string(kEofString));
  }
}

// At the opening quote: checks the escapes and control characters only.
bool Reader::ignore_string() {
  ++cur_;
  // plain_run_end needs somewhere to report this; it is not used, as skipping does not validate
  // UTF-8.
  bool non_ascii = false;
  for (;;) {
    cur_ = plain_run_end(cur_, end_, non_ascii);
    if (cur_ == end_) return fail_consumed(std::string(kEofString));
    const char c = *cur_++;
    if (c == '"') return true;
    if (c != '\\') return fail_consumed(std::string(kControlCharacter));
    if (cur_ == end_) return fail_consumed(std::string(kEofString));
    switch (*cur_++) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        break;
      case 'u': {
        std::uint16_t ignored = 0;
        if (!parse_hex4(ignored)) return false;
        break;
      }
      default:
        return fail_consumed("invalid escape");
    }
  }
}

// ---- Values without a declared type -------------------------------------------------------------

bool Reader::scan_key(Scan mode) {
  // Consumes a member's key and its colon, leaving the cursor before the value. scan_value calls
  // it only after `,` or after a `{` that no `}` follows.
  if (!skip_ws()) return fail_peek(std::string(kEofObject));
  if (*cur_ != '"') {
    // A `}` can stand here only after a comma, hence the message; when skipping, the same input
    // gets "key must be a string".
    if (mode == Scan::kCapture && *cur_ == '}') return fail_peek("trailing comma");
    return fail_peek("key must be a string");
  }
  if (mode == Scan::kSkip) {
    if (!ignore_string()) return false;
  } else {
    std::string_view ignored;
    if (!parse_string(ignored)) return false;
  }
  return read_colon();
}

// Goes over one value without recursion, keeping the open arrays and objects in `frames_`.
// kSkip checks syntax only; kCapture also decodes strings and numbers. Both count levels from
// the current depth, as reading the value into memory would: a value too deep to read is too
// deep to skip.
bool Reader::scan_value(Scan mode) {
  frames_.clear();
  // Each round reads one value or opens one container. In `[1,[]]` the first round opens the
  // array, the second reads `1` and takes the comma, the third opens and closes the inner array;
  // the inner loop then closes the outer one and, with no frames left, returns.
  for (;;) {
    // One value.
    if (!skip_ws()) return fail_peek(std::string(kEofValue));
    const char c = *cur_;
    bool opened = false;
    switch (c) {
      case 'n':
        ++cur_;
        if (!parse_ident("ull")) return false;
        break;
      case 't':
        ++cur_;
        if (!parse_ident("rue")) return false;
        break;
      case 'f':
        ++cur_;
        if (!parse_ident("alse")) return false;
        break;
      case '"':
        if (mode == Scan::kSkip) {
          if (!ignore_string()) return false;
        } else {
          std::string_view ignored;
          if (!parse_string(ignored)) return false;
        }
        break;
      case '[':
      case '{':
        // Adds the levels the caller has entered, those open in this scan and the one about to
        // open; the bound is the same as in enter_level.
        if (depth_ + static_cast<int>(frames_.size()) + 1 >= kNestingLimit) {
          return fail_peek(std::string(kTooDeep));
        }
        ++cur_;
        frames_.push_back(static_cast<unsigned char>(c));
        opened = true;
        break;
      default:
        if (c != '-' && !is_digit(c)) return fail_peek(std::string(kExpectedValue));
        if (mode == Scan::kSkip) {
          bool is_integer = false;
          if (!scan_number(is_integer)) return false;
        } else {
          Number ignored;
          if (!parse_number(ignored)) return false;
        }
    }
    if (opened) {
      // An empty container has to be closed here, as the loop below expects that an element or
      // member has just been read.
      const bool array = c == '[';
      if (!skip_ws()) return fail_peek(std::string(array ? kEofList : kEofObject));
      if (*cur_ != (array ? ']' : '}')) {
        if (!array && !scan_key(mode)) return false;
        continue;  // the first element or member value
      }
      ++cur_;
      frames_.pop_back();
    }
    // After a value: close what ends here, then go on with the next element or member.
    for (;;) {
      // The outermost value is complete and the cursor is just past it; white space after it is
      // left alone.
      if (frames_.empty()) return true;
      const bool array = frames_.back() == '[';
      if (!skip_ws()) return fail_peek(std::string(array ? kEofList : kEofObject));
      const char d = *cur_;
      if (d == (array ? ']' : '}')) {
        ++cur_;
        frames_.pop_back();
        continue;
      }
      if (d != ',') return fail_peek(array ? "expected `,` or `]`" : "expected `,` or `}`");
      ++cur_;
      if (array) {
        // Only capturing names the trailing comma. When skipping, the `]` reaches the next round
        // and is reported as "expected value".
        if (mode == Scan::kCapture && skip_ws() && *cur_ == ']') {
          return fail_peek("trailing comma");
        }
      } else if (!scan_key(mode)) {
        return false;
      }
      break;
    }
  }
}

bool Reader::skip() {
  if (failed_) return false;
  return scan_value(Scan::kSkip);
}

// Gives the exact text of the next value, without leading white space, as a view into the reader's
// input: nothing is copied, so the view must not outlive that input. Strings and numbers are
// decoded on the way, so `1e400` fails here.
bool Reader::capture(std::string_view& text) {
  if (failed_) return false;
  if (!skip_ws()) return fail_peek(std::string(kEofValue));
  const char* start = cur_;
  if (!scan_value(Scan::kCapture)) return false;
  text = std::string_view(start, static_cast<std::size_t>(cur_ - start));
  return true;
}

// Copies the next value's text after a syntax check only, so `1e400` is kept as written, unlike in
// capture. `out` is changed only on success.
bool Reader::read_raw(std::string& out) {
  if (failed_) return false;
  if (!skip_ws()) return fail_peek(std::string(kEofValue));
  const char* start = cur_;
  if (!scan_value(Scan::kSkip)) return false;
  const std::string_view text(start, static_cast<std::size_t>(cur_ - start));
  // Skipping does not look at the encoding, so the copied bytes are checked here.
  if (!text::is_valid_utf8(text)) return fail_consumed("invalid unicode code point");
  out.assign(text);
  return true;
}

// Builds a free-form value by recursion; the depth is bounded because each array or object passes
// through enter_level. On failure `out` may hold a partial value, so it counts only when the
// result is true.
bool Reader::read_value(nlohmann::json& out) {
  if (failed_) return false;
  if (!skip_ws()) return fail_peek(std::string(kEofValue));
  switch (*cur_) {
    case 'n':
      ++cur_;
      out = nullptr;
      return parse_ident("ull");
    case 't':
      ++cur_;
      out = true;
      return parse_ident("rue");
    case 'f':
      ++cur_;
      out = false;
      return parse_ident("alse");
    case '"': {
      std::string_view s;
      if (!parse_string(s)) return false;
      out = std::string(s);
      return true;
    }
    case '[': {
      // The expected text is empty because the bracket has already been seen, so the type error
      // that would use it cannot arise.
      if (!begin_array("")) return false;
      out = nlohmann::json::array();
      Next next;
      while ((next = next_element()) == Next::kItem) {
        // Adds a placeholder and reads into it in place; the reference is used only until the next
        // element is added.
        out.push_back(nullptr);
        if (!read_value(out.back())) return false;
      }
      return next == Next::kEnd && end_array();
    }
    case '{': {
      if (!begin_object("")) return false;
      out = nlohmann::json::object();
      Next next;
      std::string_view key_view;
      while ((next = next_key(key_view)) == Next::kItem) {
        // The key is copied before the value is read, since a string inside the value may reuse
        // the buffer that the view points to.
        std::string key(key_view);
        nlohmann::json value;
        if (!read_colon() || !read_value(value)) return false;
        out[key] = std::move(value);  // a repeated key keeps its last value
      }
      return next == Next::kEnd && end_object();
    }
    default:
      break;
  }
  if (*cur_ != '-' && !is_digit(*cur_)) return fail_peek(std::string(kExpectedValue));
  Number n;
  if (!parse_number(n)) return false;
  // The kind is carried over, so `1` stays an integer and `1.0` a floating-point number in the
  // result.
  switch (n.kind) {
    case Number::kUnsigned:
      out = n.u;
      break;
    case Number::kNegative:
      out = n.i;
      break;
    case Number::kFloat:
      out = n.f;
      break;
  }
  return true;
}

// ---- Scalars ----------------------------------------------------------------------------------

bool Reader::read_string(std::string& out) {
  if (failed_) return false;
  if (!skip_ws()) return fail_peek(std::string(kEofValue));
  // Any other value goes to fail_invalid_type, which reads it in order to name it in the message.
  if (*cur_ != '"') return fail_invalid_type("a string");
  std::string_view s;
  if (!parse_string(s)) return false;
  out.assign(s);
  return true;
}

bool Reader::read_bool(bool& out) {
  if (failed_) return false;
  if (!skip_ws()) return fail_peek(std::string(kEofValue));
  if (*cur_ == 't') {
    ++cur_;
    // Set before the rest of the word is checked, so `out` may have changed even when false is
    // returned.
    out = true;
    return parse_ident("rue");
  }
  if (*cur_ == 'f') {
    ++cur_;
    out = false;
    return parse_ident("alse");
  }
  return fail_invalid_type("a boolean");
}

// Accepts `null` and nothing else; read_enum uses it for the value in `{"word": null}`.
bool Reader::read_unit() {
  if (failed_) return false;
  if (!skip_ws()) return fail_peek(std::string(kEofValue));
  if (*cur_ != 'n') return fail_invalid_type("unit");
  ++cur_;
  return parse_ident("ull");
}

// `kind` is the type name for the message only; ranges are checked by read_integer.
bool Reader::read_number(Number& n, std::string_view kind) {
  if (failed_) return false;
  if (!skip_ws()) return fail_peek(std::string(kEofValue));
  if (*cur_ != '-' && !is_digit(*cur_)) return fail_invalid_type(kind);
  return parse_number(n);
}

// Holds the range check for every integer width. Sign and magnitude are returned apart because no
// single 64-bit type covers both the lowest int64 and the highest uint64.
bool Reader::read_integer(std::string_view kind, std::int64_t min, std::uint64_t max,
                          std::uint64_t& magnitude, bool& negative) {
  Number n;
  if (!read_number(n, kind)) return false;
  switch (n.kind) {
    case Number::kUnsigned:
      // Leaving the switch leads to the range message: 300 read as u8 gives "invalid value:
      // integer `300`, expected u8".
      if (n.u > max) break;
      magnitude = n.u;
      negative = false;
      return true;
    case Number::kNegative:
      if (n.i < min) break;
      magnitude = 0 - static_cast<std::uint64_t>(n.i);
      negative = true;
      return true;
    // A fraction or exponent is a wrong type even when the value is whole: `1.0` is refused for an
    // integer. Integers too long for 64 bits also arrive here as floating point.
    case Number::kFloat:
      return fail_consumed(fmt::format("invalid type: {}, expected {}", n.describe(), kind));
  }
  return fail_consumed(fmt::format("invalid value: {}, expected {}", n.describe(), kind));
}

template <class T>
bool Reader::read_int(T& out, std::string_view kind) {
  std::uint64_t magnitude = 0;
  bool negative = false;
  // For an unsigned type the minimum is 0, so every number below zero fails; `-0` passes, because
  // parse_number classes it as unsigned.
  if (!read_integer(kind, std::numeric_limits<T>::min(),
                    static_cast<std::uint64_t>(std::numeric_limits<T>::max()), magnitude,
                    negative)) {
    return false;
  }
  // Negates in 64 bits and then narrows: a magnitude of 5 becomes 2^64 - 5, and its low bits are
  // -5 in the target type. This also works for the lowest value, whose magnitude the type itself
  // cannot hold.
  out = negative ? static_cast<T>(0 - magnitude) : static_cast<T>(magnitude);
  return true;
}

bool Reader::read_u8(std::uint8_t& out) { return read_int(out, "u8"); }
bool Reader::read_u16(std::uint16_t& out) { return read_int(out, "u16"); }
bool Reader::read_u32(std::uint32_t& out) { return read_int(out, "u32"); }
bool Reader::read_u64(std::uint64_t& out) { return read_int(out, "u64"); }
// Same range as read_u64; only the type name in messages differs.
bool Reader::read_usize(std::uint64_t& out) { return read_int(out, "usize"); }
bool Reader::read_i32(std::int32_t& out) { return read_int(out, "i32"); }
bool Reader::read_i64(std::int64_t& out) { return read_int(out, "i64"); }

// Integers are accepted as well; beyond 2^53 not every integer has an exact double, so low digits
// may be lost.
bool Reader::read_f64(double& out) {
  Number n;
  if (!read_number(n, "f64")) return false;
  switch (n.kind) {
    case Number::kUnsigned:
      out = static_cast<double>(n.u);
      break;
    case Number::kNegative:
      out = static_cast<double>(n.i);
      break;
    case Number::kFloat:
      out = n.f;
      break;
  }
  return true;
}

bool Reader::read_f32(float& out) {
  Number n;
  if (!read_number(n, "f32")) return false;
  switch (n.kind) {
    case Number::kUnsigned:
      out = static_cast<float>(n.u);
      break;
    case Number::kNegative:
      out = static_cast<float>(n.i);
      break;
    case Number::kFloat:
      out = static_cast<float>(n.f);
      break;
  }
  return true;
}

// ---- Looking ahead ----------------------------------------------------------------------------

bool Reader::peek(Token& token) {
  // Consumes white space only and judges by the first byte: `nope` is announced as kNull, and the
  // error comes when the value is read.
  if (failed_) return false;
  if (!skip_ws()) return fail_peek(std::string(kEofValue));
  switch (*cur_) {
    case 'n':
      token = Token::kNull;
      return true;
    case 't':
    case 'f':
      token = Token::kBool;
      return true;
    case '"':
      token = Token::kString;
      return true;
    case '[':
      token = Token::kArray;
      return true;
    case '{':
      token = Token::kObject;
      return true;
    default:
      break;
  }
  if (*cur_ != '-' && !is_digit(*cur_)) return fail_peek(std::string(kExpectedValue));
  token = Token::kNumber;
  return true;
}

// Unlike peek, records no error at the end of the input; it just answers false and leaves the
// report to the read that follows.
bool Reader::at_null() { return !failed_ && skip_ws() && *cur_ == 'n'; }

// ---- Containers -------------------------------------------------------------------------------

bool Reader::enter_level() {
  // Checked before the bracket is consumed, so that the error points at the bracket that goes too
  // deep.
  if (depth_ + 1 >= kNestingLimit) return fail_peek(std::string(kTooDeep));
  ++depth_;
  // The slot may still hold false from an earlier container at the same depth; without the reset,
  // the first element would be asked for a comma.
  first_[static_cast<std::size_t>(depth_)] = true;
  return true;
}

bool Reader::begin_array(std::string_view expected) {
  if (failed_) return false;
  if (!skip_ws()) return fail_peek(std::string(kEofValue));
  if (*cur_ != '[') return fail_invalid_type(expected);
  if (!enter_level()) return false;
  ++cur_;
  return true;
}

bool Reader::begin_object(std::string_view expected) {
  if (failed_) return false;
  if (!skip_ws()) return fail_peek(std::string(kEofValue));
  if (*cur_ != '{') return fail_invalid_type(expected);
  if (!enter_level()) return false;
  ++cur_;
  return true;
}

// Moves to the next element and consumes the comma before it, but neither the element nor the
// closing `]`. After kItem the caller must read exactly one value; after kEnd it calls end_array.
Next Reader::next_element() {
  if (failed_) return Next::kError;
  if (!skip_ws()) {
    fail_peek(std::string(kEofList));
    return Next::kError;
  }
  if (*cur_ == ']') return Next::kEnd;
  // No comma is due before the first element. In `[,1]` this answers kItem, and the element's
  // reader then fails on the comma.
  auto&& first = first_[static_cast<std::size_t>(depth_)];
  if (first) {
    first = false;
    return Next::kItem;
  }
  if (*cur_ != ',') {
    fail_peek("expected `,` or `]`");
    return Next::kError;
  }
  ++cur_;
  if (!skip_ws()) {
    fail_peek(std::string(kEofValue));
    return Next::kError;
  }
  if (*cur_ == ']') {
    fail_peek("trailing comma");
    return Next::kError;
  }
  return Next::kItem;
}

// Needs `]` next, so a caller that stops before the last element gets "expected `,` or `]`".
// Leaving the level brings the parent's `first_` slot back into use.
bool Reader::end_array() {
  if (failed_) return false;
  if (!skip_ws() || *cur_ != ']') return fail_peek("expected `,` or `]`");
  ++cur_;
  --depth_;
  return true;
}

// The counterpart of next_element for objects: after kItem the caller calls read_colon and then
// reads one value. `key` follows the lifetime of parse_string's result, so it has to be used or
// copied before another string is read.
Next Reader::next_key(std::string_view& key) {
  if (failed_) return Next::kError;
  if (!skip_ws()) {
    fail_peek(std::string(kEofObject));
    return Next::kError;
  }
  if (*cur_ == '}') return Next::kEnd;
  auto&& first = first_[static_cast<std::size_t>(depth_)];
  if (first) {
    first = false;
  } else {
    if (*cur_ != ',') {
      fail_peek("expected `,` or `}`");
      return Next::kError;
    }
    ++cur_;
    if (!skip_ws()) {
      fail_peek(std::string(kEofValue));
      return Next::kError;
    }
    if (*cur_ == '}') {
      fail_peek("trailing comma");
      return Next::kError;
    }
  }
  if (*cur_ != '"') {
    fail_peek("key must be a string");
    return Next::kError;
  }
  const char* start = cur_;
  if (!parse_string(key)) return Next::kError;
  // The key as written, with its quotes and escapes, as a view into the input; unlike `key` it
  // does not depend on the scratch buffer.
  last_key_text_ = std::string_view(start, static_cast<std::size_t>(cur_ - start));
  return Next::kItem;
}

bool Reader::read_colon() {
  if (failed_) return false;
  if (!skip_ws()) return fail_peek(std::string(kEofObject));
  if (*cur_ != ':') return fail_peek("expected `:`");
  ++cur_;
  return true;
}

bool Reader::end_object() {
  if (failed_) return false;
  if (!skip_ws() || *cur_ != '}') return fail_peek("expected `,` or `}`");
  ++cur_;
  --depth_;
  return true;
}

// Closes a record written as an array after the caller has read `element_count` elements, and
// refuses extra ones. The message depends on the source of the input.
bool Reader::end_array_form(std::size_t element_count) {
  if (failed_) return false;
  if (source_ == Source::kText) {
    if (!skip_ws()) return fail_peek(std::string(kEofList));
    if (*cur_ == ']') return end_array();
    // Text input stops at the first extra element: `[1,2,3]` with two elements read fails with
    // "trailing characters" at the `3`.
    if (*cur_ == ',') {
      ++cur_;
      if (skip_ws() && *cur_ == ']') return fail_peek("trailing comma");
    }
    return fail_peek("trailing characters");
  }
  std::size_t count = element_count;
  Next next;
  // The other sources go over all the extras to learn the real length: three elements where two
  // are read gives "invalid length 3", worded by source.
  while ((next = next_element()) == Next::kItem) {
    ++count;
    if (!skip()) return false;
  }
  if (next == Next::kError) return false;
  if (count == element_count) return end_array();
  if (source_ == Source::kValue) {
    return fail(fmt::format("invalid length {}, expected fewer elements in array", count));
  }
  return fail(fmt::format("invalid length {}, expected {} element{} in sequence", count,
                          element_count, element_count == 1 ? "" : "s"));
}

// Reads a word such as a variant name without copying it; the view is valid only until the next
// string is read.
bool Reader::read_identifier(std::string_view expected, std::string_view& word) {
  if (failed_) return false;
  if (!skip_ws()) return fail_peek(std::string(kEofValue));
  if (*cur_ != '"') return fail_invalid_type(expected);
  return parse_string(word);
}

// Accepts `"done"` or `{"done": null}` and gives the word's position in the list. With kCatchAll
// an unlisted word succeeds with index words.size(), one past the last, which the caller must
// handle.
bool Reader::read_enum(const WordList& words, Unlisted unlisted, std::size_t& index) {
  if (failed_) return false;
  if (!skip_ws()) return fail_peek(std::string(kEofValue));
  const auto match = [&](std::string_view word) {
    if (const auto found = words.find(word)) {
      index = *found;
      return true;
    }
    if (unlisted == Unlisted::kCatchAll) {
      index = words.size();
      return true;
    }
    return fail_unknown_variant(word, words);
  };
  if (*cur_ == '"') {
    std::string_view word;
    return parse_string(word) && match(word);
  }
  // Another kind of value is reported as plain "expected value", without the type description
  // other readers give.
  if (*cur_ != '{') return fail_peek(std::string(kExpectedValue));
  // The object form counts as a level like any other object, so the nesting limit holds here too;
  // the matching `--depth_` is at the end.
  if (!enter_level()) return false;
  ++cur_;
  std::string_view word;
  // The word is matched at once, while its view is still valid, and so an unknown variant is
  // reported before any problem with the colon or the null.
  if (!read_identifier("variant identifier", word) || !match(word)) return false;
  if (!read_colon() || !read_unit()) return false;
  if (!skip_ws()) return fail_consumed(std::string(kEofObject));
  // Exactly one member is allowed, so a comma after the null also ends up here.
  if (*cur_ != '}') return fail_consumed(std::string(kExpectedValue));
  ++cur_;
  --depth_;
  return true;
}

}  // namespace zorvi::base::json
