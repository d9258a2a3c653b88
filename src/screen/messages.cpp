/*
 * Builds the opening state of a choice, answers a prompt with "no answer", and prints notes either
 * through a channel or through a function. A printer holds just the route its factory set, and the
 * channel is tried first.
 */
#include "screen/messages.h"

#include <algorithm>

namespace zorvi::screen {

PickerState PickerState::start(std::size_t count, std::size_t initial) {
  // Leaves before count - 1 is computed, which would wrap round for an unsigned zero.
  if (count == 0) return PickerState{Phase::Cancelled, 0, 0};
  return PickerState{Phase::Choosing, std::min(initial, count - 1), count};
}

void ScreenPrompt::cancel() && {
  std::visit(
      [](auto& p) {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, Choice>) {
          (void)p.reply.send(std::nullopt);
        } else if constexpr (std::is_same_v<T, ReadLine>) {
          (void)p.reply.send(std::nullopt);
        } else {
          (void)p.reply.send(std::string());
        }
      },
      value);
}

ScreenPrinter ScreenPrinter::channel(ScreenSender sender) {
  ScreenPrinter p;
  p.channel_ = std::move(sender);
  return p;
}

ScreenPrinter ScreenPrinter::items(ShowFn show) {
  ScreenPrinter p;
  p.show_ = std::move(show);
  return p;
}

void ScreenPrinter::set_remote_mark(bool on) const {
  if (channel_) (void)channel_->try_send(ScreenUpdate{ScreenUpdate::Remote{on}});
}

void ScreenPrinter::print_line(std::string_view text) const {
  TranscriptItem item = TranscriptItem::hanging(StyledLine::single(text, kDim), 0);
  if (channel_) {
    // A screen that has gone drops the line.
    (void)channel_->try_send(ScreenUpdate{ScreenUpdate::Line{std::move(item)}});
    // Returns even when try_send failed, so show_ is not a fallback for a lost channel.
    return;
  }
  if (show_) show_(item);
}

}  // namespace zorvi::screen
