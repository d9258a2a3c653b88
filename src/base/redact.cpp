#include "base/redact.h"

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/text/utf8.h"

namespace zorvi::base {
namespace {

constexpr std::string_view kKeep = "${keep}[REDACTED]";

// Rule 1's boundaries, kept apart so that the pattern text is easy to check.
constexpr std::string_view kPemPattern =
    R"(-----BEGIN [A-Z ]*PRIVATE KEY-----[\s\S]*?-----END [A-Z ]*PRIVATE KEY-----)";

constexpr std::string_view kServiceTokens = R"(\b(?:[spr]k-[A-Za-z0-9_-]{16,})"
                                            R"(|gh[pousr]_[A-Za-z0-9]{20,})"
                                            R"(|glpat-[A-Za-z0-9_-]{20,})"
                                            R"(|xox[abprs]-[A-Za-z0-9-]{10,})"
                                            R"(|AKIA[0-9A-Z]{16}\b)"
                                            R"(|AIza[0-9A-Za-z_-]{35}))";

// The key names of rule 6, also used to recognise secret keys in JSON objects.
constexpr std::string_view kSecretNames =
    R"((?:password|passwd|pwd|secret(?:[_-]?key)?|client[_-]?secret|api[_-]?key|access[_-]?key)"
    R"(|(?:access|auth|refresh)[_-]?token|token))";

struct BuiltinRule {
  std::string pattern;  // unused when `finder` is set
  std::string_view replacement;
  RedactionRule::Validator validator;
  RedactionRule::StartHint hint = nullptr;
  RedactionRule::Finder finder = nullptr;
};

std::vector<BuiltinRule> builtin_rules() {
  const std::string names(kSecretNames);
  return {
      {std::string(kPemPattern), kRedacted, nullptr, redact_detail::pem_window},
      {R"(\beyJ[A-Za-z0-9_-]{5,}\.[A-Za-z0-9_-]{5,}\.[A-Za-z0-9_-]{5,})", kRedacted, nullptr,
       redact_detail::jwt_window},
      {R"((?i)(?P<keep>\bbearer\s+)[A-Za-z0-9._~+/=-]{8,})", kKeep, nullptr},
      {std::string(kServiceTokens), kRedacted, nullptr},
      {R"((?i)(?P<keep>[?&](?:password|passwd|pwd|secret|token|api[_-]?key)=)[^&\s#]+)", kKeep,
       nullptr},
      {R"((?i)(?P<keep>\b)" + names + R"(["']?\s*[:=]\s*["']?)[^\s"'&,;]{4,})", kKeep, nullptr},
      {R"((?i)(?P<keep>\bkey\s*=\s*)[A-Za-z0-9_\-]{20,})", kKeep, nullptr},
      {R"((?P<keep>://[^/\s:@]+:)[^@\s/]+@)", "${keep}[REDACTED]@", nullptr},
      // E-mail addresses, [\w.%+\-]+@[\w\-]+(?:\.[\w\-]+)*\.[A-Za-z]{2,}, found by hand.
      {{}, kRedacted, nullptr, nullptr, redact_detail::email_find},
      {R"(\b\d(?:[ -]?\d){12,18}\b)", kRedacted, redact_detail::card_check,
       redact_detail::card_window},
      {R"(\b\d{3}-\d{2}-\d{4}\b)", kRedacted, nullptr, redact_detail::ssn_window},
      {R"(\+\d{1,3}(?:[ .-]?\(?\d{1,4}\)?){2,5})", kRedacted, redact_detail::phone_check},
      {R"((?:\(\d{3}\)\s?|\b\d{3}[ .-])\d{3}[ .-]\d{4}\b)", kRedacted, nullptr,
       redact_detail::us_phone_window},
  };
}

[[noreturn]] void builtin_failed(const std::string& why) {
  std::fprintf(stderr, "zorvi: internal error: a built-in redaction pattern compiles (%s)\n",
               why.c_str());
  std::abort();
}

Regex secret_key_regex() {
  auto key = Regex::compile("(?i)^" + std::string(kSecretNames) + "$");
  if (!key) builtin_failed(key.error());
  return std::move(*key);
}

}  // namespace

RedactedText& RedactedText::operator=(RedactedText&& other) noexcept {
  if (this != &other) {
    if (other.owned_) {
      owned_ = std::move(other.owned_);
      view_ = *owned_;
    } else {
      owned_.reset();
      view_ = other.view_;
    }
  }
  return *this;
}

std::expected<RedactionRule, std::string> RedactionRule::make(std::string_view pattern,
                                                              std::string_view replacement,
                                                              Validator validator, StartHint hint) {
  auto regex = Regex::compile(pattern);
  if (!regex) return std::unexpected(regex.error());
  std::vector<Piece> pieces;
  std::string literal;
  for (std::size_t i = 0; i < replacement.size(); ++i) {
    if (replacement.substr(i).starts_with("$$")) {
      literal += '$';
      ++i;
      continue;
    }
    if (replacement.substr(i).starts_with("${")) {
      std::size_t close = replacement.find('}', i + 2);
      if (close != std::string_view::npos) {
        pieces.push_back(Piece{std::exchange(literal, {}), std::nullopt});
        // A name that is no group of the pattern stands for the empty text.
        pieces.push_back(Piece{{}, regex->group_index(replacement.substr(i + 2, close - i - 2))});
        if (!pieces.back().group) pieces.pop_back();
        i = close;
        continue;
      }
    }
    literal += replacement[i];
  }
  pieces.push_back(Piece{std::move(literal), std::nullopt});
  return RedactionRule(std::move(*regex), std::move(pieces), validator, hint, nullptr);
}

RedactionRule RedactionRule::found_by(Finder finder, std::string_view replacement) {
  return RedactionRule(std::nullopt, {Piece{std::string(replacement), std::nullopt}}, nullptr,
                       nullptr, finder);
}

std::expected<std::optional<Regex::Match>, std::string> RedactionRule::find(
    std::string_view text, std::size_t from, std::optional<Window>& window) const {
  if (finder_ != nullptr) return finder_(text, from);
  if (hint_ == nullptr) return regex_->search(text, from);
  for (;;) {
    // The window of the last search still covers `from`: search its rest before asking again.
    if (!window || from >= window->end) {
      window = hint_(text, from);
      if (!window) return std::nullopt;
    }
    // The text before the window stays in the subject for look-behind and \b.
    auto m = regex_->search(text.substr(0, window->end), std::max(from, window->start));
    if (!m || *m) return m;
    const std::size_t resume = window->resume;
    window.reset();
    if (resume >= text.size()) return std::nullopt;
    from = std::max(from, resume);
  }
}

std::optional<std::string> RedactionRule::apply(std::string_view text) const {
  std::optional<Window> window;
  auto match = find(text, 0, window);
  if (match && !*match) return std::nullopt;
  std::string out;
  bool replaced = false;
  std::size_t copied = 0;
  std::size_t from = 0;
  for (;;) {
    if (!match) {
      // The matcher gave up: what it could not look at is not let through.
      out.append(text.substr(copied, from - copied));
      out += kRedacted;
      return out;
    }
    if (!*match) break;
    const Regex::Match& m = **match;
    const std::string_view matched = text.substr(m.start, m.end - m.start);
    if (validator_ == nullptr || validator_(matched)) {
      if (!replaced) out.reserve(text.size());
      replaced = true;
      out.append(text.substr(copied, m.start - copied));
      for (const auto& piece : replacement_) {
        if (piece.group) {
          out += m.group(text, *piece.group);
        } else {
          out += piece.literal;
        }
      }
      copied = m.end;
    }
    from = m.end;
    if (m.end == m.start) {  // an empty match: step over one character
      if (from >= text.size()) break;
      from += text::decode_char(text, from).length;
    }
    match = find(text, from, window);
  }
  if (!replaced) return std::nullopt;
  out.append(text.substr(copied));
  return out;
}

Redactor::Redactor() : secret_key_(secret_key_regex()) {
  for (const auto& rule : builtin_rules()) {
    if (rule.finder != nullptr) {
      rules_.push_back(RedactionRule::found_by(rule.finder, rule.replacement));
      continue;
    }
    auto compiled = RedactionRule::make(rule.pattern, rule.replacement, rule.validator, rule.hint);
    if (!compiled) builtin_failed(compiled.error());
    rules_.push_back(std::move(*compiled));
  }
}

RedactedText Redactor::redact(std::string_view text) const {
  std::optional<std::string> current;
  for (const auto& rule : rules_) {
    auto next = rule.apply(current ? std::string_view(*current) : text);
    if (next) current = std::move(next);
  }
  return current ? RedactedText(std::move(*current)) : RedactedText(text);
}

void Redactor::redact_json(nlohmann::json& value) const {
  // An explicit stack: nesting from outside must not exhaust the thread's stack.
  std::vector<nlohmann::json*> pending{&value};
  while (!pending.empty()) {
    nlohmann::json* v = pending.back();
    pending.pop_back();
    if (v->is_string()) {
      auto& s = v->get_ref<std::string&>();
      RedactedText r = redact(s);
      if (r.changed()) s = r.str();
    } else if (v->is_array()) {
      for (auto it = v->rbegin(); it != v->rend(); ++it) pending.push_back(&*it);
    } else if (v->is_object()) {
      for (auto it = v->begin(); it != v->end(); ++it) {
        if (it->is_string() && text::char_count(it->get_ref<const std::string&>()) >= 4 &&
            secret_key_.is_match(it.key())) {
          *it = std::string(kRedacted);
          continue;
        }
        pending.push_back(&*it);
      }
    }
  }
}

namespace redact_detail {

bool card_check(std::string_view matched) {
  int digits[19];
  int count = 0;
  for (char c : matched) {
    if (c < '0' || c > '9') continue;
    if (count == 19) return false;
    digits[count++] = c - '0';
  }
  if (count < 13) return false;
  int sum = 0;
  for (int i = count - 1, position = 0; i >= 0; --i, ++position) {
    int d = digits[i];
    if (position % 2 == 1) {
      d *= 2;
      if (d > 9) d -= 9;
    }
    sum += d;
  }
  return sum % 10 == 0;
}

bool phone_check(std::string_view matched) {
  int count = 0;
  for (char c : matched) count += (c >= '0' && c <= '9') ? 1 : 0;
  return count >= 7;
}

namespace {

bool ascii_local_byte(unsigned char b) {
  return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '_' ||
         b == '.' || b == '%' || b == '+' || b == '-';
}

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A built-in helper pattern, compiled on first use.
Regex compiled(std::string_view pattern) {
  auto regex = Regex::compile(pattern);
  if (!regex) builtin_failed(regex.error());
  return std::move(*regex);
}

// Whether the well-formed non-ASCII character `c`, written as `bytes`, is a word character as the
// patterns' \w sees it: asked of the matcher itself, so that both agree, and remembered per
// thread, since a text seldom holds many different characters.
bool non_ascii_word(char32_t c, std::string_view bytes) {
  static const Regex word = compiled(R"(^\w$)");
  struct Known {
    char32_t c = 0;  // no non-ASCII character: an empty slot
    bool word = false;
  };
  thread_local Known known[256];
  Known& slot = known[c & 255];
  if (slot.c != c) slot = Known{c, word.is_match(bytes)};
  return slot.word;
}

// The length of the character at `pos` when it is a word character, else 0 (also for bytes that
// are not well-formed UTF-8, which no class of a pattern takes).
std::size_t word_char_length(std::string_view text, std::size_t pos) {
  const char c = text[pos];
  if (static_cast<unsigned char>(c) < 0x80) {
    return ascii_letter(c) || (c >= '0' && c <= '9') || c == '_' ? 1 : 0;
  }
  const text::DecodedChar ch = text::decode_char(text, pos);
  return ch.valid && non_ascii_word(ch.value, text.substr(pos, ch.length)) ? ch.length : 0;
}

// Where the local part that ends at `at` starts, given that every byte of [start, at) is ASCII
// local or non-ASCII: the characters are decoded, and the part starts after the last one that is
// not a word character (or not well-formed).
std::size_t exact_local_start(std::string_view text, std::size_t start, std::size_t at) {
  std::size_t begin = start;
  for (std::size_t pos = start; pos < at;) {
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    const std::size_t length = word_char_length(text, pos);
    if (length == 0) {
      pos += std::min(text::decode_char(text, pos).length, at - pos);
      begin = pos;
    } else {
      pos += length;
    }
  }
  return begin;
}

// The end of the run of domain characters ([\w\-]) that starts at `pos`.
std::size_t label_end(std::string_view text, std::size_t pos) {
  while (pos < text.size()) {
    if (text[pos] == '-') {
      ++pos;
      continue;
    }
    const std::size_t length = word_char_length(text, pos);
    if (length == 0) break;
    pos += length;
  }
  return pos;
}

// Where the domain after the "@" at `at` ends ("[\w\-]+(?:\.[\w\-]+)*\.[A-Za-z]{2,}"), or npos.
// A label is a whole run of domain characters, since a shorter one would leave a domain character
// where the pattern goes on with a dot. The repetition takes every label it can and gives them
// back one at a time from the right until the label after a dot starts with two ASCII letters;
// the letters then run as far as they go. So the match ends in the last label, after the first,
// that starts with two letters, and the labels are looked at once each, left to right.
std::size_t domain_end(std::string_view text, std::size_t at) {
  std::size_t label = at + 1;
  std::size_t end = label_end(text, label);
  if (end == label) return std::string_view::npos;
  std::size_t found = std::string_view::npos;
  while (end < text.size() && text[end] == '.') {
    label = end + 1;
    end = label_end(text, label);
    if (end == label) break;
    std::size_t letters = label;
    while (letters < end && ascii_letter(text[letters])) ++letters;
    if (letters - label >= 2) found = letters;
  }
  return found;
}

}  // namespace

std::optional<Regex::Match> email_find(std::string_view text, std::size_t from) {
  // Neither the local part ([\w.%+-]) nor the domain holds an "@", so a match holds exactly one:
  // it starts at the leftmost character of the run of local-part characters before that "@"
  // (the run cannot stop short of the "@": the character after it would be one of the run) and
  // ends where the domain ends. An "@" whose domain does not match is part of no match, wherever
  // it would start. Each byte is looked at from at most the "@" before and the "@" after it.
  for (std::size_t at = text.find('@', from); at != std::string_view::npos;
       at = text.find('@', at + 1)) {
    std::size_t start = at;
    bool non_ascii = false;
    while (start > from) {
      const auto b = static_cast<unsigned char>(text[start - 1]);
      if (b < 0x80 && !ascii_local_byte(b)) break;
      non_ascii = non_ascii || b >= 0x80;
      --start;
    }
    if (non_ascii) start = exact_local_start(text, start, at);
    if (start == at) continue;
    const std::size_t end = domain_end(text, at);
    if (end == std::string_view::npos) continue;
    Regex::Match m;
    m.start = start;
    m.end = end;
    m.groups.push_back(std::pair(start, end));
    return m;
  }
  return std::nullopt;
}

namespace {

// The end of a "[A-Z ]*PRIVATE KEY-----" marker whose letters start at `pos`, or npos. The run of
// capitals and blanks is taken whole: "-" cannot be part of it, so the marker ends the run or
// there is none.
std::size_t key_marker_end(std::string_view text, std::size_t pos) {
  constexpr std::string_view kName = "PRIVATE KEY";
  constexpr std::string_view kDashes = "-----";
  std::size_t run = pos;
  while (run < text.size() && ((text[run] >= 'A' && text[run] <= 'Z') || text[run] == ' ')) ++run;
  if (run - pos < kName.size() || text.substr(run - kName.size(), kName.size()) != kName) {
    return std::string_view::npos;
  }
  if (text.substr(run, kDashes.size()) != kDashes) return std::string_view::npos;
  return run + kDashes.size();
}

bool token_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// The next "eyJ" at or after `from`: found by its capital J, which prose and code hold far less
// often than an "e".
std::size_t find_eyj(std::string_view text, std::size_t from) {
  for (std::size_t j = from + 2; j < text.size();) {
    const void* hit = std::memchr(text.data() + j, 'J', text.size() - j);
    if (hit == nullptr) return std::string_view::npos;
    j = static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
    if (text[j - 1] == 'y' && text[j - 2] == 'e') return j - 2;
    ++j;
  }
  return std::string_view::npos;
}

std::size_t token_run_end(std::string_view text, std::size_t pos) {
  while (pos < text.size() && token_byte(text[pos])) ++pos;
  return pos;
}

}  // namespace

std::optional<RedactionRule::Window> pem_window(std::string_view text, std::size_t from) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kEnd = "-----END ";
  for (std::size_t begin = text.find(kBegin, from); begin != std::string_view::npos;
       begin = text.find(kBegin, begin + 1)) {
    const std::size_t header_end = key_marker_end(text, begin + kBegin.size());
    if (header_end == std::string_view::npos) continue;
    // The lazy body ends at the first END marker after the header; without one no key follows,
    // after this BEGIN or any later one.
    for (std::size_t end = text.find(kEnd, header_end); end != std::string_view::npos;
         end = text.find(kEnd, end + 1)) {
      const std::size_t footer_end = key_marker_end(text, end + kEnd.size());
      if (footer_end != std::string_view::npos) {
        return RedactionRule::Window{begin, footer_end, begin + 1};
      }
    }
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<RedactionRule::Window> jwt_window(std::string_view text, std::size_t from) {
  // The three parts are runs of token characters, which hold no dot: each part takes its whole
  // run, so whether "eyJ" at p can start a match depends only on the runs after it, and a later
  // "eyJ" inside the first run ends its first part at the same place.
  constexpr std::size_t kMinPart = 5;
  for (std::size_t p = find_eyj(text, from); p != std::string_view::npos;) {
    const std::size_t first = token_run_end(text, p + 3);
    if (first - (p + 3) >= kMinPart && first < text.size() && text[first] == '.') {
      const std::size_t second = token_run_end(text, first + 1);
      if (second - (first + 1) >= kMinPart && second < text.size() && text[second] == '.') {
        const std::size_t third = token_run_end(text, second + 1);
        if (third - (second + 1) >= kMinPart) return RedactionRule::Window{p, third, first};
      }
    }
    p = find_eyj(text, first);
  }
  return std::nullopt;
}

namespace {

// Bytes a match of a digit rule may consist of: ASCII digits and every byte of a non-ASCII
// character (which may be a digit or white space of another script), plus the rule's separators.
struct RunBytes {
  bool allowed[256] = {};
  bool digit_like[256] = {};
  constexpr explicit RunBytes(std::string_view separators) {
    for (int b = 0; b < 256; ++b) {
      digit_like[b] = (b >= '0' && b <= '9') || b >= 0x80;
      allowed[b] = digit_like[b];
    }
    for (char c : separators) allowed[static_cast<unsigned char>(c)] = true;
  }
};

// The first byte at or after `from` that is an ASCII digit or not ASCII (the text's size when
// there is none), eight bytes at a time.
std::size_t next_digit_like(std::string_view text, std::size_t from) {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHigh = 0x8080808080808080;
  std::size_t i = from;
  if constexpr (std::endian::native == std::endian::little) {
    for (; i + 8 <= text.size(); i += 8) {
      std::uint64_t w;
      std::memcpy(&w, text.data() + i, sizeof w);
      // Per byte, the top bit flags: not ASCII, or (as ASCII) at least '0' and below ':'.
      const std::uint64_t ascii = ~w & kHigh;
      const std::uint64_t at_least_0 = ((w & ~kHigh) + kOnes * (0x80 - '0')) & kHigh;
      const std::uint64_t below_colon = ~((w & ~kHigh) + kOnes * (0x80 - ':')) & kHigh;
      const std::uint64_t flags = (w & kHigh) | (ascii & at_least_0 & below_colon);
      if (flags != 0) return i + static_cast<std::size_t>(std::countr_zero(flags) / 8);
    }
  }
  for (; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b >= 0x80 || (b >= '0' && b <= '9')) return i;
  }
  return text.size();
}

// The next run of allowed bytes at or after `from` with at least `min_digits` digit-like bytes.
// A match of the rule lies inside one such run; the window also takes the character after the
// run, which a closing \b looks at.
std::optional<RedactionRule::Window> digit_run_window(std::string_view text, std::size_t from,
                                                      const RunBytes& bytes,
                                                      std::size_t min_digits) {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  std::size_t i = from;
  while (i < text.size()) {
    // A run worth a look holds a digit-like byte: go to the next one, then take its run whole.
    i = next_digit_like(text, i);
    if (i == text.size()) break;
    while (i > from && bytes.allowed[at(i - 1)]) --i;
    const std::size_t start = i;
    std::size_t digits = 0;
    while (i < text.size() && bytes.allowed[at(i)]) digits += bytes.digit_like[at(i++)];
    if (digits >= min_digits) {
      const std::size_t end = i < text.size() ? i + text::decode_char(text, i).length : i;
      return RedactionRule::Window{start, end, i};
    }
  }
  return std::nullopt;
}

constexpr RunBytes kCardBytes(" -");
constexpr RunBytes kSsnBytes("-");
constexpr RunBytes kUsPhoneBytes("() .-\t\n\v\f\r");

}  // namespace

std::optional<RedactionRule::Window> card_window(std::string_view text, std::size_t from) {
  return digit_run_window(text, from, kCardBytes, 13);
}
std::optional<RedactionRule::Window> ssn_window(std::string_view text, std::size_t from) {
  return digit_run_window(text, from, kSsnBytes, 9);
}
std::optional<RedactionRule::Window> us_phone_window(std::string_view text, std::size_t from) {
  return digit_run_window(text, from, kUsPhoneBytes, 10);
}

}  // namespace redact_detail

}  // namespace zorvi::base
