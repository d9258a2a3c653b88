// The start of a coding session in the folder zorvi runs in (`zorvi code`, plain `zorvi`, and
// `login` going on after signing in): the sign-in check, the folder made canonical, the screen,
// the trust prompt once per folder, the model, the person's user id, then the session.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/client_error.h"
#include "platform/config.h"
#include "platform/sign_in_link.h"
#include "session/session.h"
#include "session/session_view.h"

namespace zorvi::session {

inline constexpr std::string_view kTrustTitle = "Work in this folder?";
inline constexpr std::string_view kTrustDetail1 =
    "ZORVI reads the files here, and asks before it changes";
inline constexpr std::string_view kTrustDetail2 = "a file or runs a command.";
inline constexpr std::string_view kTrustYes = "Yes, work here";
inline constexpr std::string_view kTrustNo = "No, leave";
inline constexpr std::string_view kAskedAgain =
    "(this folder will be asked about again next time: {})";

struct CodeStart {
  // The sign-in link flow's terminal and settings, used when the stored token is refused.
  platform::sign_in_link::Options sign_in;
  // Opens the session screen (full or inline) once signed in and the folder is known.
  std::function<platform::ClientResult<std::unique_ptr<SessionView>>()> open_screen;
  SessionParts parts;
  SetupLimits limits;
};

// Runs the `code` command: success also when the person leaves the trust prompt or no model is
// settled; the errors of the sign-in check, of the folder, of opening the screen and of the model
// request end it. `config` takes a token saved by a sign-in.
platform::ClientResult<void> code_command(const std::optional<std::string>& model,
                                          std::string_view server, platform::CliConfig& config,
                                          const CodeStart& start);

}  // namespace zorvi::session
