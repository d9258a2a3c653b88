// Finding the lines of a text that contain a needle, case-insensitively: a line matches when its
// full Unicode lower-casing contains the lower-cased needle. A line ends at a line feed; a
// carriage return right before it is not part of the line.
//
// Matching takes time linear in the bytes scanned, whatever the needle: an ASCII needle is found
// with ASCII letters folded and only the few lines holding a character that lower-cases into ASCII
// in another way are lower-cased whole; for a needle with other characters, only the lines
// holding a character that lower-cases into its first non-ASCII one (and whose neighbours fit)
// are lower-cased and searched.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "coding/needle_finder.h"

namespace zorvi::coding {

// One line of a text: its content (without the line feed and a carriage return before it) and
// where the next line starts.
struct LineSpan {
  std::size_t begin;
  std::size_t end;
  std::size_t next;
  bool operator<(const LineSpan& o) const { return begin < o.begin; }
  bool operator==(const LineSpan& o) const { return begin == o.begin; }
};

// Reused by one thread from text to text, so matching allocates nothing new.
struct MatchScratch {
  std::vector<LineSpan> lines;  // the lines found
  std::string lowered;
};

// The lower-cased needle and the way to find the lines that contain it.
class LineMatcher {
 public:
  // `lower` is the needle lower-cased (base::text::to_lower), not empty.
  explicit LineMatcher(std::string lower);

  // The lines of `text` that contain the needle, in order, at most `limit`, into
  // `scratch.lines`. False when `stopped` answered true, asked between blocks of `block` bytes.
  bool find_lines(std::string_view text, std::size_t limit, std::size_t block,
                  const std::function<bool()>& stopped, MatchScratch& scratch) const;

 private:
  bool line_holds_needle(std::string_view line, std::string& lowered) const;
  bool find_ascii(std::string_view text, std::size_t limit, std::size_t block,
                  const std::function<bool()>& stopped, std::vector<LineSpan>& out) const;
  void add_special_lines(std::string_view text, std::size_t limit, MatchScratch& scratch) const;
  bool find_anchored(std::string_view text, std::size_t limit, std::size_t block,
                     const std::function<bool()>& stopped, MatchScratch& scratch) const;

  std::string lower_;
  NeedleFinder finder_;
  bool never_ = false;
  std::vector<std::string> specials_;
  std::optional<EndingScan> anchor_;
  std::string before_anchor_;
  std::string after_anchor_;
};

}  // namespace zorvi::coding
