// A result text built piece by piece that keeps at most a cap of bytes (cut at a character
// boundary) and counts the characters (UTF-8 lead bytes) of everything after the cut, so a producer
// of a huge result holds bounded memory yet the "more characters not shown" note stays exact.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "coding/tool_call.h"

namespace zorvi::coding {

// What a producer keeps of its text before the result cut; far above the cut itself.
inline constexpr std::size_t kKeptResultBytes = std::size_t{1} << 20;

// The characters of `text`, valid UTF-8 or cut from it anywhere: its lead bytes. Exact for valid
// text, and far quicker than decoding it.
std::uint64_t lead_byte_count(std::string_view text);

class CappedText {
 public:
  explicit CappedText(std::size_t cap = kKeptResultBytes) : cap_(cap) {}

  void append(std::string_view piece);
  // Counts `chars` characters of the text, left out by the producer here. Nothing after them is
  // kept: a producer leaves out only what lies past the cap.
  void leave_out(std::uint64_t chars);
  // The text kept so far and the characters left out after it.
  const std::string& kept() const { return kept_; }
  std::uint64_t omitted_chars() const { return omitted_chars_; }
  bool empty() const { return kept_.empty() && omitted_chars_ == 0; }

  ToolboxResult into_result(bool failed) &&;

 private:
  std::size_t cap_;
  bool full_ = false;
  std::string kept_;
  std::uint64_t omitted_chars_ = 0;
};

}  // namespace zorvi::coding
