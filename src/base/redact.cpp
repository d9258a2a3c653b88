#include "base/redact.h"

#include <cstdio>
#include <cstdlib>

#include "base/text/utf8.h"

namespace zorvi::base {
namespace {

constexpr std::string_view kKeep = "${keep}[REDACTED]";

// Rule 1's boundaries, kept apart so that the pattern text is easy to check.
constexpr std::string_view kPemPattern =
    R"(-----BEGIN [A-Z ]*PRIVATE KEY-----[\s\S]*?-----END [A-Z ]*PRIVATE KEY-----)";

constexpr std::string_view kServiceTokens =
    R"(\b(?:[spr]k-[A-Za-z0-9_-]{16,})"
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
  std::string pattern;
  std::string_view replacement;
  RedactionRule::Validator validator;
  RedactionRule::StartHint hint = nullptr;
};

std::vector<BuiltinRule> builtin_rules() {
  const std::string names(kSecretNames);
  return {
      {std::string(kPemPattern), kRedacted, nullptr},
      {R"(\beyJ[A-Za-z0-9_-]{5,}\.[A-Za-z0-9_-]{5,}\.[A-Za-z0-9_-]{5,})", kRedacted, nullptr},
      {R"((?i)(?P<keep>\bbearer\s+)[A-Za-z0-9._~+/=-]{8,})", kKeep, nullptr},
      {std::string(kServiceTokens), kRedacted, nullptr},
      {R"((?i)(?P<keep>[?&](?:password|passwd|pwd|secret|token|api[_-]?key)=)[^&\s#]+)", kKeep,
       nullptr},
      {R"((?i)(?P<keep>\b)" + names + R"(["']?\s*[:=]\s*["']?)[^\s"'&,;]{4,})", kKeep, nullptr},
      {R"((?i)(?P<keep>\bkey\s*=\s*)[A-Za-z0-9_\-]{20,})", kKeep, nullptr},
      {R"((?P<keep>://[^/\s:@]+:)[^@\s/]+@)", "${keep}[REDACTED]@", nullptr},
      {R"([\w.%+\-]+@[\w\-]+(?:\.[\w\-]+)*\.[A-Za-z]{2,})", kRedacted, nullptr,
       redact_detail::email_window},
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
                                                             Validator validator,
                                                             StartHint hint) {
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
        pieces.push_back(
            Piece{{}, regex->group_index(replacement.substr(i + 2, close - i - 2))});
        if (!pieces.back().group) pieces.pop_back();
        i = close;
        continue;
      }
    }
    literal += replacement[i];
  }
  pieces.push_back(Piece{std::move(literal), std::nullopt});
  return RedactionRule(std::move(*regex), std::move(pieces), validator, hint);
}

std::optional<Regex::Match> RedactionRule::find(std::string_view text, std::size_t from) const {
  if (hint_ == nullptr) return regex_.find(text, from);
  while (auto window = hint_(text, from)) {
    // The text before the window stays in the subject for look-behind and \b.
    if (auto m = regex_.find(text.substr(0, window->end), window->start)) return m;
    if (window->resume >= text.size()) break;
    from = window->resume;
  }
  return std::nullopt;
}

std::optional<std::string> RedactionRule::apply(std::string_view text) const {
  auto match = find(text, 0);
  if (!match) return std::nullopt;
  std::string out;
  bool replaced = false;
  std::size_t copied = 0;
  while (match) {
    const std::string_view matched = text.substr(match->start, match->end - match->start);
    if (validator_ == nullptr || validator_(matched)) {
      if (!replaced) out.reserve(text.size());
      replaced = true;
      out.append(text.substr(copied, match->start - copied));
      for (const auto& piece : replacement_) {
        if (piece.group) {
          out += match->group(text, *piece.group);
        } else {
          out += piece.literal;
        }
      }
      copied = match->end;
    }
    std::size_t next = match->end;
    if (match->end == match->start) {  // an empty match: step over one character
      if (next >= text.size()) break;
      next += text::decode_char(text, next).length;
    }
    match = find(text, next);
  }
  if (!replaced) return std::nullopt;
  out.append(text.substr(copied));
  return out;
}

Redactor::Redactor() : secret_key_(secret_key_regex()) {
  for (const auto& rule : builtin_rules()) {
    auto compiled =
        RedactionRule::make(rule.pattern, rule.replacement, rule.validator, rule.hint);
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

std::optional<RedactionRule::Window> email_window(std::string_view text, std::size_t from) {
  // Neither the local part ([\w.%+-]) nor the domain holds an "@", so a match holds exactly one:
  // it starts in the run of local-part characters before that "@" and ends before the next one.
  // Non-ASCII bytes are counted into the run without decoding, which can only widen the window.
  const std::size_t at = text.find('@', from);
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t start = at;
  while (start > from) {
    const auto b = static_cast<unsigned char>(text[start - 1]);
    const bool local = b >= 0x80 || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') ||
                       (b >= '0' && b <= '9') || b == '_' || b == '.' || b == '%' || b == '+' ||
                       b == '-';
    if (!local) break;
    --start;
  }
  const std::size_t next = text.find('@', at + 1);
  return RedactionRule::Window{start, next == std::string_view::npos ? text.size() : next, at + 1};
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

// The next run of allowed bytes at or after `from` with at least `min_digits` digit-like bytes.
// A match of the rule lies inside one such run; the window also takes the character after the
// run, which a closing \b looks at.
std::optional<RedactionRule::Window> digit_run_window(std::string_view text, std::size_t from,
                                                      const RunBytes& bytes,
                                                      std::size_t min_digits) {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  std::size_t i = from;
  while (i < text.size()) {
    while (i < text.size() && !bytes.allowed[at(i)]) ++i;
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
