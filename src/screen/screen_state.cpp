/*
 * Row counts are laid out on first request and cached for one width; a request at another width
 * discards them all.
 */
#include "screen/screen_state.h"

#include <algorithm>

#include "screen/layout.h"

namespace zorvi::screen {

void Transcript::push(TranscriptItem item) {
  items_.push_back(std::move(item));
  if (scroll != 0) {
    // The width is 0 until it is first set, so at least 1 is used.
    const std::size_t rows = rows_of(items_.size() - 1, std::max<std::size_t>(width, 1));
    scroll = scroll > SIZE_MAX - rows ? SIZE_MAX : scroll + rows;
  }
}

void Transcript::count_at(std::size_t w) const {
  if (w == counted_width_) return;
  counts_.assign(items_.size(), 0);
  counted_width_ = w;
  total_ = 0;
  totalled_ = 0;
}

std::size_t Transcript::rows_of(std::size_t i, std::size_t w) const {
  count_at(w);
  if (counts_.size() < items_.size()) counts_.resize(items_.size(), 0);
  if (counts_[i] == 0) counts_[i] = static_cast<std::uint32_t>(layout_item(items_[i], w).size());
  return counts_[i];
}

std::size_t Transcript::total_rows(std::size_t w) const {
  count_at(w);
  // Resumes after the items already summed, so only items pushed since the last call are added.
  for (; totalled_ < items_.size(); ++totalled_) total_ += rows_of(totalled_, w);
  return total_;
}

}  // namespace zorvi::screen
