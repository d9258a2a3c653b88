#include "coding/capped_text.h"

#include "base/text/utf8.h"

namespace zorvi::coding {

std::uint64_t lead_byte_count(std::string_view text) {
  std::uint64_t count = 0;
  for (const char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return count;
}

void CappedText::append(std::string_view piece) {
  if (!full_ && kept_.size() + piece.size() <= cap_) {
    kept_.append(piece);
    return;
  }
  if (!full_) {
    // Keep what fits, ending on a character boundary of the combined text.
    std::size_t room = cap_ - kept_.size();
    std::size_t take = base::text::floor_char_boundary(piece, room);
    kept_.append(piece.substr(0, take));
    piece.remove_prefix(take);
    full_ = true;
  }
  // Counting lead bytes does not depend on where pieces split the text.
  omitted_chars_ += lead_byte_count(piece);
}

void CappedText::leave_out(std::uint64_t chars) {
  if (chars == 0) return;
  full_ = true;
  omitted_chars_ += chars;
}

ToolboxResult CappedText::into_result(bool failed) && {
  return ToolboxResult{failed, std::move(kept_), omitted_chars_, false};
}

}  // namespace zorvi::coding
