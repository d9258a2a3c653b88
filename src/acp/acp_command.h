// `zorvi acp`: the sign-in check and who is signed in, then the editor link on standard input
// and output until the editor closes the input.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "acp/coding_session.h"
#include "platform/client_error.h"
#include "platform/config.h"

namespace zorvi::acp {

// Without a stored token, or when GET /api/v1/me fails, the error comes back before anything is
// read or written. Success when the input ends.
platform::ClientResult<void> run_acp(const std::optional<std::string>& model,
                                     std::string_view server, const platform::CliConfig& config,
                                     const EditorSessionOptions& options = {});

}  // namespace zorvi::acp
