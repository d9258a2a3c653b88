#include "screen/messages.h"

#include <algorithm>

namespace zorvi::screen {

PickerState PickerState::start(std::size_t count, std::size_t initial) {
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

ScreenPrinter ScreenPrinter::writer(WriteFn write, std::optional<Theme> theme) {
  ScreenPrinter p;
  p.write_ = std::move(write);
  p.theme_ = theme;
  return p;
}

void ScreenPrinter::print_line(std::string_view text) const {
  StyledLine line = StyledLine::single(text, kDim);
  if (channel_) {
    // A screen that has gone drops the line.
    (void)channel_->try_send(
        ScreenUpdate{ScreenUpdate::Line{TranscriptItem::line(std::move(line))}});
    return;
  }
  if (write_) {
    std::string out = spans_to_ansi(line, theme_ ? &*theme_ : nullptr);
    out += '\n';
    write_(out);
  }
}

}  // namespace zorvi::screen
