// `zorvi attach [WHICH]`: choose one of the person's running sessions and follow it on the
// session screen until the person leaves or the session ends.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "attach/entry_stream.h"
#include "platform/client_error.h"
#include "screen/session_screen.h"

namespace zorvi::attach {

inline constexpr std::string_view kFollowing =
    "Following this session: type to send it a request, answer its questions here, Ctrl-C to "
    "stop what it is doing. Ctrl-D leaves it running.";

struct AttachIo {
  // Where the listing goes, and whether that is a terminal (server text is neutralised then).
  std::ostream& out;
  bool terminal = false;
  // Opens the session screen (SessionScreen::open in the program).
  std::function<std::expected<screen::SessionScreen, screen::ScreenError>()> open_screen =
      &screen::SessionScreen::open;
  StreamLimits limits{};
};

// The whole command. `token` is the stored access token (empty when none is stored).
platform::ClientResult<void> run(std::string_view name, std::string_view server,
                                 std::string_view token, const std::optional<std::string>& which,
                                 const AttachIo& io);

}  // namespace zorvi::attach
