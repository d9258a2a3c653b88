/*
 * Separates a streamed answer into visible text and reasoning by counting open tags. Each piece is
 * joined to the tail kept from earlier ones, so a tag cut in two is whole when it is searched for.
 * Text between tags is emitted under the depth in force at that point, and a possible tag start
 * waits for the next piece or for the end of the answer.
 */
#include "chat/trace_printer.h"

#include <algorithm>

namespace zorvi::chat {

namespace {

constexpr std::string_view kBanner = "[thinking]\n";

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::size_t tag_prefix_overlap(std::string_view text, std::string_view tag) {
  if (tag.empty()) return 0;
  for (std::size_t n = std::min(tag.size() - 1, text.size()); n > 0; --n) {
    const std::size_t start = text.size() - n;
    // A match may not begin in the middle of a UTF-8 character.
    if (is_continuation_byte(text[start])) continue;
    if (text.substr(start) == tag.substr(0, n)) return n;
  }
  return 0;
}

void TracePrinter::write(std::string_view piece) {
  pending_.append(piece);
  const std::string_view all = pending_;
  std::size_t pos = 0;
  // Where each tag next occurs at or after `pos`; a position is looked for again only once `pos`
  // has passed it, so every byte is scanned a bounded number of times however many tags come.
  std::size_t open_at = all.find(kThinkOpen);
  std::size_t close_at = all.find(kThinkClose);
  for (;;) {
    if (open_at != std::string_view::npos && open_at < pos) open_at = all.find(kThinkOpen, pos);
    if (close_at != std::string_view::npos && close_at < pos) close_at = all.find(kThinkClose, pos);
    // With no block open a closing tag is passed over and comes out as text. npos is the largest
    // size, so the minimum below picks whichever tag really exists.
    const std::size_t closing = depth_ > 0 ? close_at : std::string_view::npos;
    const std::size_t tag = std::min(open_at, closing);
    if (tag == std::string_view::npos) break;
    emit(all.substr(pos, tag - pos));
    if (tag == open_at) {
      pos = tag + kThinkOpen.size();
      if (depth_ == 0 && !hide_thinking_) {
        out_->raw("\n");
        out_->raw(kDim);
        out_->raw(kBanner);
      }
      ++depth_;
    } else {
      pos = tag + kThinkClose.size();
      --depth_;
      if (depth_ == 0 && !hide_thinking_) {
        out_->raw(kReset);
        out_->raw("\n\n");
      }
    }
  }
  const std::string_view rest = all.substr(pos);
  const std::size_t hold =
      std::max(tag_prefix_overlap(rest, kThinkOpen), tag_prefix_overlap(rest, kThinkClose));
  emit(rest.substr(0, rest.size() - hold));
  // Erased last, because `all` and `rest` are views into pending_.
  pending_.erase(0, all.size() - hold);
}

void TracePrinter::finish() {
  std::string rest = std::move(pending_);
  pending_.clear();
  // Emitted before depth_ is reset, so a tail inside a hidden block stays hidden.
  emit(rest);
  if (!hide_thinking_) {
    if (depth_ > 0) out_->raw(kReset);
    out_->raw("\n");
    out_->flush();
  }
  depth_ = 0;
}

void TracePrinter::emit(std::string_view text) {
  if (text.empty() || (hide_thinking_ && depth_ > 0)) return;
  out_->text(text);
  out_->flush();
  if (depth_ == 0) visible_line_feed_ = text.back() == '\n';
}

}  // namespace zorvi::chat
