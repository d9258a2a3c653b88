#include "base/regex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <fmt/format.h>
#include <pcre2.h>

namespace zorvi::base {
namespace {

// Property members of the Unicode classes, as written inside a character class.
constexpr std::string_view kWordProps = R"(\p{Alphabetic}\p{M}\p{Nd}\p{Pc}\p{Join_Control})";
constexpr std::string_view kDigitProps = R"(\p{Nd})";
constexpr std::string_view kSpaceProps = R"(\p{White_Space})";
// Their ASCII members.
constexpr std::string_view kWordAscii = "A-Za-z0-9_";
constexpr std::string_view kDigitAscii = "0-9";
constexpr std::string_view kSpaceAscii = R"(\t\n\x0B\f\r )";
constexpr std::string_view kNonAscii = R"(\x{80}-\x{10ffff})";

// One character of a class written as "ASCII members, or a non-ASCII character that the full
// class takes". PCRE2 derives no start-of-match byte set from property classes, so the plain
// property form would make it try every position; this form keeps the set (ASCII members plus
// the lead bytes of longer characters) and checks properties only on non-ASCII text.
//
// The non-ASCII range is matched case-sensitively even under (?i): folded, it would make PCRE2
// work out the other case of every character above 0x7F when compiling, and all it would add is
// the ASCII letters whose other case lies above (k, K, s, S), which the ASCII members already
// decide the same way (every ASCII character of the full members is among the ASCII members).
//
// Under a quantifier without an upper bound the class is written as one plain class instead: the
// engine repeats a group with one backtracking frame per character, so a long run (a megabyte of
// blanks after "Bearer") overflows the JIT stack and the interpreter then works through a frame
// per character, while a plain class is repeated by stepping over characters. It takes the same
// characters: the ASCII members (folded under (?i), as in the first branch) and the non-ASCII
// characters of the full members, which a property matches whatever the case setting.
std::string split_class(std::string_view ascii_members, std::string_view full_members,
                        bool repeated = false) {
  if (repeated) return fmt::format("[{}{}]", ascii_members, full_members);
  return fmt::format("(?:[{}]|(?-i:[{}])(?<=[{}]))", ascii_members, kNonAscii, full_members);
}

// The ASCII members given here (\w, \d, \s) are closed under case, so the first branch may be
// case-sensitive too.
std::string negated_split_class(std::string_view ascii_members, std::string_view full_members,
                                bool repeated = false) {
  if (repeated) return fmt::format("(?-i:[^{}{}])", ascii_members, full_members);
  return fmt::format("(?-i:[^{}{}]|[{}](?<![{}]))", ascii_members, kNonAscii, kNonAscii,
                     full_members);
}

std::string word_char() { return split_class(kWordAscii, kWordProps); }

std::string word_boundary() {
  const std::string w = word_char();
  return fmt::format("(?:(?<={0})(?!{0})|(?<!{0})(?={0}))", w);
}

std::string not_word_boundary() {
  const std::string w = word_char();
  return fmt::format("(?:(?<={0})(?={0})|(?<!{0})(?!{0}))", w);
}

// The end (one past "]") of the class that opens at p[i] == '['.
std::size_t class_end(std::string_view p, std::size_t i) {
  std::size_t j = i + 1;
  if (j < p.size() && p[j] == '^') ++j;
  if (j < p.size() && p[j] == ']') ++j;
  while (j < p.size() && p[j] != ']') {
    if (p[j] == '\\') {
      j += 2;
    } else if (p[j] == '[' && j + 1 < p.size() && p[j + 1] == ':') {
      std::size_t end = p.find(":]", j + 2);
      j = end == std::string_view::npos ? p.size() : end + 2;
    } else {
      ++j;
    }
  }
  return j < p.size() ? j + 1 : p.size();
}

// The end (one past ")") of the group that opens at p[i] == '('.
std::size_t group_end(std::string_view p, std::size_t i) {
  int depth = 0;
  for (std::size_t j = i; j < p.size(); ++j) {
    if (p[j] == '\\') {
      ++j;
    } else if (p[j] == '[') {
      j = class_end(p, j) - 1;
    } else if (p[j] == '(') {
      ++depth;
    } else if (p[j] == ')' && --depth == 0) {
      return j + 1;
    }
  }
  return p.size();
}

// True when the atom ending before p[j] is not made optional by a quantifier at p[j].
bool required(std::string_view p, std::size_t j) {
  if (j >= p.size()) return true;
  if (p[j] == '?' || p[j] == '*') return false;
  if (p[j] == '{') return j + 1 < p.size() && p[j + 1] >= '1' && p[j + 1] <= '9';
  return true;
}

bool is_word_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Whether every match of the pattern text from p[j] on starts with a word character (answered
// conservatively: false when unsure).
bool starts_with_word(std::string_view p, std::size_t j) {
  if (j >= p.size()) return false;
  const char c = p[j];
  if (is_word_byte(c)) return required(p, j + 1);
  if (c == '\\' && j + 1 < p.size()) {
    return (p[j + 1] == 'd' || p[j + 1] == 'w') && required(p, j + 2);
  }
  if (c == '[') {
    const std::size_t end = class_end(p, j);
    std::string_view body = p.substr(j + 1, end - j - 2);
    if (body.empty() || body[0] == '^') return false;
    for (std::size_t k = 0; k < body.size(); ++k) {
      if (body[k] == '\\') {
        if (k + 1 >= body.size() || (body[k + 1] != 'd' && body[k + 1] != 'w')) return false;
        ++k;
      } else if (!is_word_byte(body[k]) && !(body[k] == '-' && k > 0 && k + 1 < body.size())) {
        return false;
      }
    }
    return required(p, end);
  }
  if (c == '(') {
    const std::size_t end = group_end(p, j);
    std::string_view rest = p.substr(j);
    std::size_t body;
    if (rest.starts_with("(?:")) {
      body = j + 3;
    } else if (rest.starts_with("(?P<") ||
               (rest.starts_with("(?<") && rest.size() > 3 && rest[3] != '=' && rest[3] != '!')) {
      body = p.find('>', j) + 1;
    } else if (rest.starts_with("(?")) {
      // Only a bare flag setting such as "(?i)" is looked through.
      std::size_t k = j + 2;
      while (k < p.size() && ((p[k] >= 'a' && p[k] <= 'z') || p[k] == '-')) ++k;
      return k < p.size() && p[k] == ')' && starts_with_word(p, k + 1);
    } else {
      body = j + 1;
    }
    if (!required(p, end)) return false;
    // Every top-level branch must start with a word character.
    std::size_t branch = body;
    for (std::size_t k = body; k < end - 1; ++k) {
      if (p[k] == '\\') {
        ++k;
      } else if (p[k] == '[') {
        k = class_end(p, k) - 1;
      } else if (p[k] == '(') {
        k = group_end(p, k) - 1;
      } else if (p[k] == '|') {
        if (!starts_with_word(p.substr(0, end - 1), branch)) return false;
        branch = k + 1;
      }
    }
    return starts_with_word(p.substr(0, end - 1), branch);
  }
  return false;
}

// Whether p[j] starts a quantifier without an upper bound ("*", "+", "{n,}").
bool unbounded_quantifier(std::string_view p, std::size_t j) {
  if (j >= p.size()) return false;
  if (p[j] == '*' || p[j] == '+') return true;
  if (p[j] != '{') return false;
  std::size_t k = j + 1;
  while (k < p.size() && p[k] >= '0' && p[k] <= '9') ++k;
  return k > j + 1 && k + 1 < p.size() && p[k] == ',' && p[k + 1] == '}';
}

// Rewrites one class p[i, end): a class that names \w, \d or \s gets the Unicode members.
std::string rewrite_class(std::string_view cls, bool repeated) {
  const bool negated = cls.size() > 1 && cls[1] == '^';
  std::string ascii;
  std::string full;
  bool has_unicode_class = false;
  std::string_view body = cls.substr(negated ? 2 : 1, cls.size() - (negated ? 3 : 2));
  for (std::size_t k = 0; k < body.size(); ++k) {
    if (body[k] == '\\' && k + 1 < body.size()) {
      const char e = body[k + 1];
      ++k;
      if (e == 'w' || e == 'd' || e == 's') {
        has_unicode_class = true;
        ascii += e == 'w' ? kWordAscii : e == 'd' ? kDigitAscii : kSpaceAscii;
        full += e == 'w' ? kWordProps : e == 'd' ? kDigitProps : kSpaceProps;
        continue;
      }
      ascii += '\\';
      ascii += e;
      full += '\\';
      full += e;
      continue;
    }
    ascii += body[k];
    full += body[k];
  }
  if (!has_unicode_class) return std::string(cls);
  if (negated) return fmt::format("[^{}]", full);
  return split_class(ascii, full, repeated);
}

// Scratch space for one thread's matches, grown to the largest pattern it has used.
pcre2_match_data* thread_match_data(uint32_t pairs) {
  struct Holder {
    pcre2_match_data* data = nullptr;
    uint32_t pairs = 0;
    ~Holder() { pcre2_match_data_free(data); }
  };
  thread_local Holder holder;
  if (holder.pairs < pairs) {
    pcre2_match_data_free(holder.data);
    holder.data = pcre2_match_data_create(pairs, nullptr);
    holder.pairs = pairs;
  }
  return holder.data;
}

}  // namespace

namespace regex_detail {

std::string rewrite_unicode_classes(std::string_view p) {
  std::string out;
  out.reserve(p.size() + 64);
  for (std::size_t i = 0; i < p.size(); ++i) {
    const char c = p[i];
    if (c == '[') {
      const std::size_t end = class_end(p, i);
      out += rewrite_class(p.substr(i, end - i), unbounded_quantifier(p, end));
      i = end - 1;
      continue;
    }
    if (c != '\\' || i + 1 >= p.size()) {
      out += c;
      continue;
    }
    const char e = p[i + 1];
    if (e == 'Q') {  // \Q…\E is literal text
      std::size_t end = p.find("\\E", i + 2);
      std::size_t stop = end == std::string_view::npos ? p.size() : end + 2;
      out.append(p.substr(i, stop - i));
      i = stop - 1;
      continue;
    }
    ++i;
    const bool repeated = unbounded_quantifier(p, i + 1);
    switch (e) {
      case 'w':
        out += split_class(kWordAscii, kWordProps, repeated);
        break;
      case 'W':
        out += negated_split_class(kWordAscii, kWordProps, repeated);
        break;
      case 'd':
        out += split_class(kDigitAscii, kDigitProps, repeated);
        break;
      case 'D':
        out += negated_split_class(kDigitAscii, kDigitProps, repeated);
        break;
      case 's':
        out += split_class(kSpaceAscii, kSpaceProps, repeated);
        break;
      case 'S':
        out += negated_split_class(kSpaceAscii, kSpaceProps, repeated);
        break;
      case 'b':
        // Before a word character the boundary only needs no word character behind it, which
        // keeps PCRE2's start-of-match optimisation.
        out += starts_with_word(p, i + 1) ? fmt::format("(?<!{})", word_char()) : word_boundary();
        break;
      case 'B':
        out += not_word_boundary();
        break;
      default:
        out += '\\';
        out += e;
    }
  }
  return out;
}

}  // namespace regex_detail

struct Regex::Code {
  pcre2_code* code = nullptr;
  uint32_t pairs = 1;
  ~Code() { pcre2_code_free(code); }
};

std::expected<Regex, std::string> Regex::compile(std::string_view pattern) {
  const std::string rewritten = regex_detail::rewrite_unicode_classes(pattern);
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(rewritten.data()), rewritten.size(),
                    PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &error, &offset, nullptr);
  if (code == nullptr) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error, message, sizeof message);
    return std::unexpected(
        fmt::format("{} at offset {}", reinterpret_cast<const char*>(message), offset));
  }
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // without JIT support matching is interpreted
  auto compiled = std::make_shared<Code>();
  compiled->code = code;
  uint32_t captures = 0;
  pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &captures);
  compiled->pairs = captures + 1;
  return Regex(std::string(pattern), std::move(compiled));
}

std::optional<Regex::Match> Regex::find(std::string_view subject, std::size_t from) const {
  auto found = search(subject, from);
  return found ? std::move(*found) : std::nullopt;
}

std::expected<std::optional<Regex::Match>, std::string> Regex::search(std::string_view subject,
                                                                      std::size_t from) const {
  if (from > subject.size()) return std::nullopt;
  pcre2_match_data* data = thread_match_data(code_->pairs);
  int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(),
                       from, 0, data, nullptr);
  if (rc == PCRE2_ERROR_JIT_STACKLIMIT) {
    rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(),
                     from, PCRE2_NO_JIT, data, nullptr);
  }
  if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
  if (rc < 0) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(rc, message, sizeof message);
    return std::unexpected(std::string(reinterpret_cast<const char*>(message)));
  }
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
  Match m;
  m.start = ovector[0];
  m.end = ovector[1];
  m.groups.resize(code_->pairs);
  for (uint32_t i = 0; i < code_->pairs && i < static_cast<uint32_t>(rc); ++i) {
    if (ovector[2 * i] != PCRE2_UNSET) m.groups[i] = std::pair(ovector[2 * i], ovector[2 * i + 1]);
  }
  return m;
}

std::optional<std::size_t> Regex::group_index(std::string_view name) const {
  int n = pcre2_substring_number_from_name(code_->code,
                                           reinterpret_cast<PCRE2_SPTR>(std::string(name).c_str()));
  if (n < 0) return std::nullopt;
  return static_cast<std::size_t>(n);
}

std::size_t Regex::group_count() const { return code_->pairs - 1; }

std::string_view Regex::Match::group(std::string_view subject, std::size_t index) const {
  if (index >= groups.size() || !groups[index]) return {};
  return subject.substr(groups[index]->first, groups[index]->second - groups[index]->first);
}

}  // namespace zorvi::base
