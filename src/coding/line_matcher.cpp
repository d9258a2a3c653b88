#include "coding/line_matcher.h"

#include <algorithm>
#include <cstring>

#include "base/text/ascii.h"
#include "base/text/lower_case.h"
#include "base/text/utf8.h"

namespace zorvi::coding {
namespace {

constexpr std::size_t npos = std::string_view::npos;

// Whether `text` holds `want` (lower-case ASCII) at `at`, in any case.
bool ascii_fits(std::string_view text, std::size_t at, std::string_view want) {
  if (text.size() - std::min(text.size(), at) < want.size()) return false;
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (base::text::ascii_lower(text[at + i]) != want[i]) return false;
  }
  return true;
}

// The line around byte `at`, knowing that a line starts at `floor` <= `at`.
LineSpan line_around(std::string_view text, std::size_t floor, std::size_t at) {
  std::size_t begin = floor;
  if (at > floor) {
    const void* lf = ::memrchr(text.data() + floor, '\n', at - floor);
    if (lf != nullptr)
      begin = static_cast<std::size_t>(static_cast<const char*>(lf) - text.data()) + 1;
  }
  const void* lf = std::memchr(text.data() + at, '\n', text.size() - at);
  if (lf == nullptr) return {begin, text.size(), text.size() + 1};
  const auto feed = static_cast<std::size_t>(static_cast<const char*>(lf) - text.data());
  const std::size_t end = feed > begin && text[feed - 1] == '\r' ? feed - 1 : feed;
  return {begin, end, feed + 1};
}

}  // namespace

LineMatcher::LineMatcher(std::string lower) : lower_(lower), finder_(std::move(lower)) {
  never_ = lower_.find('\n') != npos;  // a line holds no line feed
  if (base::text::ascii_prefix(lower_) == lower_.size()) {
    // Two non-ASCII characters lower-case into ASCII letters: KELVIN SIGN into "k", and CAPITAL
    // I WITH DOT ABOVE into "i" and a combining dot. Lines holding them are lower-cased whole.
    if (lower_.find('k') != npos) specials_.emplace_back("\xE2\x84\xAA");
    if (lower_.find('i') != npos) specials_.emplace_back("\xC4\xB0");
    return;
  }
  // Any line whose lower-cased form holds the needle holds a character that lower-cases into
  // the needle's first non-ASCII character: only such lines are lower-cased and searched.
  const std::size_t at = base::text::ascii_prefix(lower_);
  const auto anchor = base::text::decode_char(lower_, at);
  std::vector<std::string> sources;
  for (char32_t c : base::text::chars_lowering_to(anchor.value)) {
    base::text::append_utf8(sources.emplace_back(), c);
  }
  anchor_.emplace(std::move(sources));
  // The ASCII text right before the anchor in the needle must stand before it in the text too,
  // up to a "k" or "i" (which KELVIN SIGN and CAPITAL I WITH DOT ABOVE lower-case into); and
  // the text after it must lower-case into what follows the anchor in the needle, character by
  // character. A few bytes of each sort out most places (near misses too) before a line is
  // lower-cased; few enough that checking a place costs a bounded time.
  constexpr std::size_t kBefore = 8;
  constexpr std::size_t kAfter = 24;
  auto special = [](char c) { return c == 'k' || c == 'i'; };
  std::size_t begin = at;
  while (begin > 0 && at - begin < kBefore && !special(lower_[begin - 1])) --begin;
  before_anchor_ = lower_.substr(begin, at - begin);
  after_anchor_ = lower_.substr(at + anchor.length, kAfter);
}

bool LineMatcher::find_lines(std::string_view text, std::size_t limit, std::size_t block,
                             const std::function<bool()>& stopped, MatchScratch& scratch) const {
  scratch.lines.clear();
  if (never_ || limit == 0) return true;
  // Restarting the finder costs up to a needle's length, so a block is never shorter.
  block = std::max({block, finder_.size(), std::size_t{1}});
  if (anchor_) return find_anchored(text, limit, block, stopped, scratch);
  if (!find_ascii(text, limit, block, stopped, scratch.lines)) return false;
  add_special_lines(text, limit, scratch);
  return true;
}

bool LineMatcher::line_holds_needle(std::string_view line, std::string& lowered) const {
  base::text::to_lower(line, lowered);
  return finder_.find(lowered, 0, lowered.size()) != npos;
}

bool LineMatcher::find_ascii(std::string_view text, std::size_t limit, std::size_t block,
                             const std::function<bool()>& stopped,
                             std::vector<LineSpan>& out) const {
  const std::size_t m = finder_.size();
  std::size_t floor = 0;  // where the line after the last one found starts
  std::size_t pos = 0;
  for (std::size_t start = 0; start < text.size(); start += block) {
    if (stopped()) return false;
    const std::size_t end = std::min(text.size(), start + block);
    pos = std::max(pos, start);
    while (pos < end) {
      const std::size_t at = finder_.find(text, pos, end);
      if (at == npos) break;
      const LineSpan line = line_around(text, floor, at);
      if (at + m > line.end) {  // takes in the carriage return that ends the line
        pos = at + 1;
        continue;
      }
      out.push_back(line);
      if (out.size() == limit) return true;
      pos = floor = line.next;
    }
  }
  return true;
}

// Merges the lines holding a special character into the first `limit` lines found, keeping no
// more than `limit` at any time: a line past the last of `limit` lines is not one of them.
void LineMatcher::add_special_lines(std::string_view text, std::size_t limit,
                                    MatchScratch& scratch) const {
  auto& out = scratch.lines;
  for (const auto& special : specials_) {
    std::size_t floor = 0;
    for (std::size_t at = text.find(special); at != npos; at = text.find(special, floor)) {
      const LineSpan line = line_around(text, floor, at);
      if (out.size() >= limit && !(line < out.back())) break;
      floor = line.next;
      if (!std::binary_search(out.begin(), out.end(), line) &&
          line_holds_needle(text.substr(line.begin, line.end - line.begin), scratch.lowered)) {
        out.insert(std::upper_bound(out.begin(), out.end(), line), line);
        if (out.size() > limit) out.pop_back();
      }
      if (floor >= text.size()) break;
    }
  }
}

bool LineMatcher::find_anchored(std::string_view text, std::size_t limit, std::size_t block,
                                const std::function<bool()>& stopped, MatchScratch& scratch) const {
  std::size_t floor = 0;
  std::size_t pos = 0;
  for (std::size_t start = 0; start < text.size(); start += block) {
    if (stopped()) return false;
    const std::size_t end = std::min(text.size(), start + block);
    pos = std::max(pos, start);
    while (pos < end) {
      const auto found = anchor_->find(text, floor, pos, end, [&](std::size_t b, std::size_t e) {
        return b >= before_anchor_.size() &&
               ascii_fits(text, b - before_anchor_.size(), before_anchor_) &&
               base::text::lower_case_may_start_with(text.substr(e), after_anchor_);
      });
      if (found.begin == npos) break;
      const LineSpan line = line_around(text, floor, found.begin);
      if (line_holds_needle(text.substr(line.begin, line.end - line.begin), scratch.lowered)) {
        scratch.lines.push_back(line);
        if (scratch.lines.size() == limit) return true;
      }
      pos = floor = line.next;
    }
  }
  return true;
}

}  // namespace zorvi::coding
