// Redaction of secrets and personal data in text recorded outside the conversation (trace spans,
// retry warnings).
//
// A `Redactor` applies thirteen fixed rules in order, each to the output of the ones before it:
// private keys, JSON web tokens, bearer credentials, token shapes of outside services, secrets in
// URL queries, secret assignments, long key values, passwords in URLs, e-mail addresses, payment
// card numbers (Luhn-checked), US social-security numbers, international telephone numbers (at
// least seven digits) and US telephone numbers. Every finding becomes "[REDACTED]", keeping the
// lead-in text a rule names (the "Bearer " before a token, the "password=" before a value).
//
// Built once, a Redactor is immutable and safe to share between threads. A text with nothing to
// redact costs one search per rule and is answered without a copy. Every rule runs in time linear
// in the text (the rules whose patterns could backtrack over a long run are led by hints that
// hand the matcher only places where a match can lie, and the e-mail rule, whose domain the
// matcher would take apart one dot at a time, is searched by hand), so outside text of any size
// cannot stall a caller. Should the matcher still give up (a limit of its own), the rest of the
// text from that point is replaced: a redaction never lets a text through because it could not
// tell. The lower-case hex and character-boundary helpers that go with redaction live in base/text
// (hex.h, utf8.h).
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/regex.h"

namespace zorvi::base {

inline constexpr std::string_view kRedacted = "[REDACTED]";

// The answer of a redaction: the input itself when nothing was replaced, otherwise the new text.
class RedactedText {
 public:
  explicit RedactedText(std::string_view original) : view_(original) {}
  explicit RedactedText(std::string replaced) : owned_(std::move(replaced)), view_(*owned_) {}
  RedactedText(const RedactedText&) = delete;
  RedactedText& operator=(const RedactedText&) = delete;
  RedactedText(RedactedText&& other) noexcept { *this = std::move(other); }
  RedactedText& operator=(RedactedText&& other) noexcept;

  bool changed() const { return owned_.has_value(); }
  std::string_view view() const { return view_; }
  std::string str() const { return std::string(view_); }

 private:
  std::optional<std::string> owned_;
  std::string_view view_;
};

// One rule: a pattern, a replacement template ("${keep}" stands for the group named keep, "$$"
// for "$"), and an optional validator on the matched text that can keep a match unchanged.
class RedactionRule {
 public:
  using Validator = bool (*)(std::string_view matched);
  // Where the next match at or after `from` can lie: it starts at or after `start` and ends at or
  // before `end` (nullopt: no match can follow). Finding nothing there, the search asks again from
  // `resume`. Must never leave out a match; lets a rule skip text that cannot match. After a match
  // inside a window the rest of the window is searched before the hint is asked again, so a
  // window may cover many matches (a whole run of digits) without being worked out again for each.
  struct Window {
    std::size_t start;
    std::size_t end;
    std::size_t resume;
  };
  using StartHint = std::optional<Window> (*)(std::string_view text, std::size_t from);
  // A search written by hand for a pattern that no regular-expression engine runs in linear time:
  // the leftmost-first match at or after `from` that the pattern would give (its whole match
  // only).
  using Finder = std::optional<Regex::Match> (*)(std::string_view text, std::size_t from);

  static std::expected<RedactionRule, std::string> make(std::string_view pattern,
                                                        std::string_view replacement,
                                                        Validator validator = nullptr,
                                                        StartHint hint = nullptr);
  // A rule whose matches `finder` finds, each replaced by the literal text `replacement` (a
  // finder's match has no groups).
  static RedactionRule found_by(Finder finder, std::string_view replacement);

  // `text` with every match replaced, or nullopt when no match was replaced. When the matcher
  // fails (a limit hit), everything from where it was searching on becomes "[REDACTED]".
  std::optional<std::string> apply(std::string_view text) const;

 private:
  struct Piece {
    std::string literal;
    std::optional<std::size_t> group;  // a group's text instead of the literal
  };
  RedactionRule(std::optional<Regex> regex, std::vector<Piece> replacement, Validator validator,
                StartHint hint, Finder finder)
      : regex_(std::move(regex)),
        replacement_(std::move(replacement)),
        validator_(validator),
        hint_(hint),
        finder_(finder) {}
  std::expected<std::optional<Regex::Match>, std::string> find(std::string_view text,
                                                               std::size_t from,
                                                               std::optional<Window>& window) const;

  std::optional<Regex> regex_;  // none for a rule found by a finder
  std::vector<Piece> replacement_;
  Validator validator_;
  StartHint hint_;
  Finder finder_;
};

class Redactor {
 public:
  // Builds the thirteen built-in rules; a built-in pattern that does not compile is a broken
  // invariant and aborts ("a built-in redaction pattern compiles").
  Redactor();

  RedactedText redact(std::string_view text) const;
  std::string redact_to_string(std::string_view text) const { return redact(text).str(); }

  // Redacts every string of `value` in place: array elements in order, object values in key
  // order; keys, numbers, booleans and null stay. A string of four or more characters held under
  // a key that names a secret (password, token, api_key, … in any case, with "-" or "_") becomes
  // "[REDACTED]" whatever it looks like.
  void redact_json(nlohmann::json& value) const;

 private:
  std::vector<RedactionRule> rules_;
  Regex secret_key_;
};

namespace redact_detail {
// Rule 10's check: 13 to 19 ASCII digits that pass the Luhn check.
bool card_check(std::string_view matched);
// Rule 12's check: at least 7 ASCII digits.
bool phone_check(std::string_view matched);
// Rule 9's search: the matches of "[\w.%+\-]+@[\w\-]+(?:\.[\w\-]+)*\.[A-Za-z]{2,}", found in one
// pass over the text (the engine backtracks over the dots of a domain, a frame for each).
std::optional<Regex::Match> email_find(std::string_view text, std::size_t from);
// Rule 1's hint: a BEGIN marker and the first END marker after it (none: no key can follow).
std::optional<RedactionRule::Window> pem_window(std::string_view text, std::size_t from);
// Rule 2's hint: "eyJ" followed by three runs of token characters joined by dots.
std::optional<RedactionRule::Window> jwt_window(std::string_view text, std::size_t from);
// The hints of rules 10, 11 and 13: their matches lie in runs of digits and a few separators.
std::optional<RedactionRule::Window> card_window(std::string_view text, std::size_t from);
std::optional<RedactionRule::Window> ssn_window(std::string_view text, std::size_t from);
std::optional<RedactionRule::Window> us_phone_window(std::string_view text, std::size_t from);
}  // namespace redact_detail

}  // namespace zorvi::base
