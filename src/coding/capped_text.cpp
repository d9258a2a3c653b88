#include "coding/capped_text.h"

#include "base/text/utf8.h"

namespace zorvi::coding {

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
  // Counting lead bytes is exact for valid UTF-8 and does not depend on where pieces split it.
  for (char c : piece) omitted_chars_ += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
}

void CappedText::leave_out(std::uint64_t chars) {
  if (chars == 0) return;
  full_ = true;
  omitted_chars_ += chars;
}

ToolboxResult CappedText::into_result(bool failed) && {
  return ToolboxResult{failed, std::move(kept_), omitted_chars_};
}

}  // namespace zorvi::coding
