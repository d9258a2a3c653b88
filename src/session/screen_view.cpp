#include "session/screen_view.h"

#include <atomic>

#include "base/sync/oneshot.h"

namespace zorvi::session {

void ScreenView::note(std::string_view text) { screen_.note(std::nullopt, text); }

void ScreenView::problem(std::string_view text) { screen_.problem(text); }

std::optional<std::size_t> ScreenView::choose(screen::StyledLine title,
                                              std::vector<screen::StyledLine> details,
                                              std::vector<std::string> options,
                                              std::size_t default_index, std::uint8_t prompt_byte) {
  switch (screen_.kind()) {
    case screen::SessionScreen::Kind::Full: {
      auto [reply, answer] = base::make_oneshot<std::optional<std::size_t>>();
      screen::ScreenPrompt::Choice choice{screen::PickerState::start(options.size(), default_index),
                                          std::move(title),
                                          std::move(details),
                                          std::move(options),
                                          std::move(reply),
                                          prompt_byte};
      screen_.send(
          screen::ScreenUpdate{screen::ScreenUpdate::Ask{screen::ScreenPrompt{std::move(choice)}}});
      // A prompt the screen took down, or a screen that has gone, closes the reply: no answer.
      auto chosen = answer.wait();
      if (!chosen) return std::nullopt;
      return *chosen;
    }
    case screen::SessionScreen::Kind::Inline: {
      const std::atomic<bool> never{false};
      return screen_.inline_screen()->choose(
          screen::InlineChoice{std::move(title), std::move(details), std::move(options),
                               prompt_byte},
          default_index, never);
    }
    case screen::SessionScreen::Kind::None:
      break;
  }
  return std::nullopt;
}

std::optional<std::string> ScreenView::choose_model(
    const std::optional<std::string>& current, const std::vector<records::AvailableModel>& models) {
  return screen_.choose_model(models, current);
}

void ScreenView::show_header(const std::string& name, const std::string& model,
                             const std::string& short_folder,
                             const std::optional<coding::GitState>& git) {
  std::optional<screen::GitState> shown;
  if (git) shown = screen::GitState{git->branch, git->changed_files};
  screen_.show_header(short_folder, model, name, shown);
}

void ScreenView::set_mode(platform::SessionMode mode) { screen_.set_mode(mode); }

void ScreenView::set_budget(std::optional<std::string> text) {
  screen_.set_budget(std::move(text));
}

}  // namespace zorvi::session

namespace zorvi::session {

void ScreenView::attach_remote(std::shared_ptr<screen::RemoteLinkPort> link) {
  screen_.attach_remote(std::move(link));
  screen_.send(screen::ScreenUpdate{screen::ScreenUpdate::Remote{true}});
}

}  // namespace zorvi::session
