/*
 * Carries the bar's output and questions to the session's screen, be it full, inline or none. The
 * printer is picked once, at construction, and then shared with whoever asks for it; the other
 * calls go through the held `SessionScreen` reference, so that screen must outlive this object.
 * `choose` is the one call that waits for the person, and it waits differently for each kind of
 * screen.
 */
#include "bar/session_bar_screen.h"

#include <atomic>
#include <stop_token>

#include "base/sync/notify.h"
#include "base/sync/oneshot.h"
#include "base/sync/task.h"
#include "screen/renderers.h"
#include "screen/styled_line.h"

namespace zorvi::bar {

bool ChannelBarPrinter::send_agents(const std::vector<coding::CardRow>& rows) {
  // The channel is unbounded: sending never waits, and fails only when the screen has gone.
  return sender_.send(screen::ScreenUpdate{screen::ScreenUpdate::Agents{rows}});
}

// The result is dropped: once the screen has gone, there is nobody left to show the line to.
void ChannelBarPrinter::print_change(const coding::BarChange& change, std::int64_t now) {
  (void)sender_.send(screen::ScreenUpdate{screen::ScreenUpdate::Line{
      screen::TranscriptItem::line(screen::bar_change_line(change, now))}});
}

// Starts from the same styled line as the channel printer, but turns it into ANSI text here, with
// the screen's own theme.
void InlineBarPrinter::print_change(const coding::BarChange& change, std::int64_t now) {
  screen_->print_text(
      screen::spans_to_ansi(screen::bar_change_line(change, now), screen_->theme()) + "\n");
}

SessionBarScreen::SessionBarScreen(const screen::SessionScreen& screen,
                                   std::optional<screen::ScreenSender> full_screen)
    : screen_(screen) {
  // A full screen without its channel, or an inline kind without its screen, breaks out to the
  // discarding printer, so `printer_` is set on every path.
  switch (screen.kind()) {
    case screen::SessionScreen::Kind::Full:
      if (full_screen) {
        printer_ = std::make_shared<ChannelBarPrinter>(std::move(*full_screen));
        return;
      }
      break;
    case screen::SessionScreen::Kind::Inline:
      if (auto inline_screen = screen.inline_screen()) {
        printer_ = std::make_shared<InlineBarPrinter>(std::move(inline_screen));
        return;
      }
      break;
    case screen::SessionScreen::Kind::None:
      break;
  }
  printer_ = std::make_shared<DiscardingBarPrinter>();
}

BarScreen::Kind SessionBarScreen::kind() const {
  switch (screen_.kind()) {
    case screen::SessionScreen::Kind::Full:
      return Kind::Full;
    case screen::SessionScreen::Kind::Inline:
      return Kind::Inline;
    case screen::SessionScreen::Kind::None:
      break;
  }
  return Kind::None;
}

void SessionBarScreen::send_agents(std::optional<std::vector<coding::CardRow>> rows) const {
  screen_.send(screen::ScreenUpdate{screen::ScreenUpdate::Agents{std::move(rows)}});
}

void SessionBarScreen::show_card(std::vector<coding::CardRow> rows, std::int64_t at) const {
  screen_.push_item(screen::TranscriptItem{screen::TranscriptItem::AgentRows{std::move(rows), at}});
  // Sets the card off from what follows it; only the inline screen gets this blank line.
  if (kind() == Kind::Inline) screen_.push_item(screen::TranscriptItem::blank());
}

void SessionBarScreen::note(std::string_view text) const { screen_.note_plain(text); }

void SessionBarScreen::problem(std::string_view text) const { screen_.problem(text); }

void SessionBarScreen::set_budget(std::optional<std::string> text) const {
  screen_.set_budget(std::move(text));
}

std::shared_ptr<screen::RemoteLinkPort> SessionBarScreen::remote() const {
  return screen_.remote();
}

std::optional<std::size_t> SessionBarScreen::choose(std::string_view title,
                                                    const std::vector<std::string>& details,
                                                    const std::vector<std::string>& options) const {
  std::vector<screen::StyledLine> detail_lines;
  for (const auto& line : details) {
    detail_lines.push_back(screen::StyledLine::single(line, screen::kPlain));
  }
  switch (screen_.kind()) {
    case screen::SessionScreen::Kind::Full: {
      auto [reply, answer] = base::make_oneshot<std::optional<std::size_t>>();
      screen_.send(screen::ScreenUpdate{
          screen::ScreenUpdate::Ask{screen::ScreenPrompt{screen::ScreenPrompt::Choice{
              screen::PickerState::start(options.size(), 0),
              screen::StyledLine::single(title, screen::kStrong), std::move(detail_lines), options,
              std::move(reply), screen::kLabel}}}});
      try {
        auto got = answer.wait();
        // Anything but a valid index counts as no choice: with three options, 2 is returned and 3
        // gives none.
        if (!got || !*got || **got >= options.size()) return std::nullopt;
        return **got;
      } catch (const base::Cancelled&) {
        // Takes the question off the screen, where it would otherwise stay with nobody waiting for
        // the answer, then lets the cancel travel on.
        screen_.send(screen::ScreenUpdate{screen::ScreenUpdate::Withdraw{}});
        throw;
      }
    }
    case screen::SessionScreen::Kind::Inline: {
      auto inline_screen = screen_.inline_screen();
      if (!inline_screen) break;
      std::atomic<bool> stop{false};
      // Passes a stop request for this task on to the flag the picker is given. Declared after
      // `stop`, so it is unregistered before the flag goes away.
      std::stop_callback raise(base::this_task::stop_token(), [&stop] { stop = true; });
      auto pick = inline_screen->choose(
          screen::InlineChoice{screen::StyledLine::single(title, screen::kStrong),
                               std::move(detail_lines), options, screen::kLabel},
          0, stop);
      // Comes before the return so that a pick ended by a cancel is not taken for the person's
      // answer.
      base::this_task::check_cancelled();
      return pick;
    }
    case screen::SessionScreen::Kind::None:
      break;
  }
  // Reached when there is no screen to ask. Nothing notifies this local object, so the call never
  // returns an answer; only an exception out of `wait()` ends it.
  base::Notify never;
  while (true) never.wait();
}

}  // namespace zorvi::bar
