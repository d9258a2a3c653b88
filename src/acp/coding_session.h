// The coding session an editor drives: started for the folder of session/new, without a screen,
// its remote link a relay whose entries and command function are handed to the editor link once
// the session takes requests. Each request runs one agent turn built from the session's settings
// and the coding toolbox; every tool call that changes a file or runs a command is put to the
// editor as a question first.
//
// Nothing is written to standard output: the session's lines reach the editor only as entries,
// and its problems also go to standard error as "zorvi --remote: {text}".
#pragma once

#include <chrono>
#include <filesystem>
#include <string_view>

#include "acp/editor.h"
#include "base/sync/oneshot.h"
#include "platform/client_error.h"
#include "session/session.h"

namespace zorvi::acp {

inline constexpr std::string_view kStoppedProblem =
    "Stopped. Anything ZORVI already changed stays changed.";
inline constexpr std::string_view kRunQuestion = "Run this command?";
inline constexpr std::string_view kEditQuestion = "Allow this edit?";

struct EditorSessionOptions {
  session::SetupLimits setup;
};

// Runs the session until its requests end: the client, the canonical folder (an error
// "{folder}: {system text}"), the model (no model: success without a start), the user id, the
// set-up, then the requests. `ready` is sent once the relay runs.
platform::ClientResult<void> run_for_editor(const std::filesystem::path& folder,
                                            const EditorStartRecord& record,
                                            base::OneShotSender<EditorHandle> ready,
                                            const EditorSessionOptions& options = {});

}  // namespace zorvi::acp
