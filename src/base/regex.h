// Regular expressions over PCRE2 with Unicode-aware classes.
//
// Patterns use Perl syntax with leftmost-first matching, `(?i)`, lazy repetition and named groups
// (`(?P<name>…)`). `\w`, `\d`, `\s` and `\b` are Unicode-aware: a word character is a letter
// (Alphabetic), a mark, a decimal digit, connector punctuation or a join control; white space is
// the White_Space property. PCRE2's own Unicode classes differ from that in places (it counts every
// number as a word character and no mark), so the pattern is rewritten to these definitions before
// it is compiled; inside a character class only \w, \d and \s are rewritten (a class's \W, \D and
// \S keep PCRE2's Unicode meaning). A `\b` in front of something that always starts with a word
// character becomes a plain "no word character before", which keeps PCRE2's start-of-match
// optimisation.
//
// A compiled `Regex` is immutable and may be used from any number of threads at once; each thread
// matches with scratch space of its own. Subjects may hold invalid UTF-8, which never matches
// anything but does not make matching fail.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorvi::base {

class Regex {
 public:
  // One match: byte offsets into the subject. `groups[0]` is the whole match; a group that did not
  // take part is nullopt.
  struct Match {
    std::size_t start = 0;
    std::size_t end = 0;
    std::vector<std::optional<std::pair<std::size_t, std::size_t>>> groups;

    std::string_view group(std::string_view subject, std::size_t index) const;
  };

  // Compiles `pattern`; the error is PCRE2's message with the offset it names.
  static std::expected<Regex, std::string> compile(std::string_view pattern);

  // The leftmost match that starts at or after byte `from` (the text before `from` still counts
  // for `\b` and look-behind).
  // A matcher limit hit on the way (PCRE2's match or depth limit) counts as no match here.
  std::optional<Match> find(std::string_view subject, std::size_t from = 0) const;
  // Like find, but a limit hit (or any other failure of the matcher) is an error, with PCRE2's
  // message: for callers that must not take "could not tell" for "no match".
  std::expected<std::optional<Match>, std::string> search(std::string_view subject,
                                                          std::size_t from = 0) const;
  bool is_match(std::string_view subject) const { return find(subject).has_value(); }

  // The number of the group called `name`, or nullopt.
  std::optional<std::size_t> group_index(std::string_view name) const;
  // Capturing groups, not counting the whole match.
  std::size_t group_count() const;

  const std::string& pattern() const { return pattern_; }

 private:
  struct Code;
  Regex(std::string pattern, std::shared_ptr<const Code> code)
      : pattern_(std::move(pattern)), code_(std::move(code)) {}

  std::string pattern_;
  std::shared_ptr<const Code> code_;
};

namespace regex_detail {
// The pattern with `\w \W \s \S \b \B` replaced by their Unicode definitions (exposed for tests).
std::string rewrite_unicode_classes(std::string_view pattern);
}  // namespace regex_detail

}  // namespace zorvi::base
