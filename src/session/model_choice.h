// The model a session runs every turn against: the one named, else the platform's default, else
// the only running model, else the person's pick.
#pragma once

#include <optional>
#include <string>

#include "platform/client_error.h"
#include "platform/http_client.h"
#include "session/session_view.h"

namespace zorvi::session {

inline constexpr std::string_view kNoModelsRunning =
    "No models are running right now. Try again in a few minutes.";

// A named model is taken as it is (also an empty name), without asking the platform. Otherwise
// GET /api/v1/me/models, whose failure is returned: its default; the only model; with several
// the picker's answer; with none the problem kNoModelsRunning and none.
platform::ClientResult<std::optional<std::string>> choose_model(
    const platform::HttpClient& client, SessionView& view, const std::optional<std::string>& named);

}  // namespace zorvi::session
