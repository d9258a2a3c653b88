// What the session's start and set-up need of the session screen. The session screen (full,
// inline or without a terminal) implements it through `ScreenView`; tests use a scripted one.
// Every method may be called from the session's task only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "coding/git.h"
#include "platform/session_mode.h"
#include "records/models.h"
#include "screen/remote_port.h"
#include "screen/styled_line.h"
#include "session/notices.h"

namespace zorvi::session {

class SessionView : public Notices {
 public:
  // Puts a choice to the person and waits: the chosen option's index, or none when the question
  // was closed or the screen is gone.
  virtual std::optional<std::size_t> choose(screen::StyledLine title,
                                            std::vector<screen::StyledLine> details,
                                            std::vector<std::string> options,
                                            std::size_t default_index,
                                            std::uint8_t prompt_byte) = 0;
  // The model picker: a running model's id, or none (closed, input ended, the current one kept).
  virtual std::optional<std::string> choose_model(
      const std::optional<std::string>& current,
      const std::vector<records::AvailableModel>& models) = 0;
  virtual void show_header(const std::string& name, const std::string& model,
                           const std::string& short_folder,
                           const std::optional<coding::GitState>& git) = 0;
  virtual void set_mode(platform::SessionMode mode) = 0;
  // From now on every line shown is mirrored to `link`; the status line shows remote control on.
  virtual void attach_remote(std::shared_ptr<screen::RemoteLinkPort> link) = 0;
  // The budget text of the full screen's status line (none clears it); other screens ignore it.
  virtual void set_budget(std::optional<std::string> text) = 0;
};

}  // namespace zorvi::session
