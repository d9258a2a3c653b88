// The coding session an editor drives: the ordinary session (its set-up, request loop, slash
// commands, turns, approvals and stops) for the folder of session/new, on a session screen
// without a terminal whose remote link is a relay. The relay's entries and command function are
// handed to the editor link once the link runs; from then on the editor takes the part the
// Terminal page has in a placed session: its prompts are the session's requests, its permission
// answers decide the session's questions, and its cancel is the Terminal page's stop.
//
// Nothing is written to standard output: the session's lines reach the editor only as entries,
// and its problems also go to standard error as "zorvi --remote: {text}".
#pragma once

#include <filesystem>

#include "acp/editor.h"
#include "base/sync/oneshot.h"
#include "platform/client_error.h"
#include "remote/remote_link.h"
#include "session/session.h"
#include "session/session_loop.h"

namespace zorvi::acp {

struct EditorSessionOptions {
  session::SetupLimits setup;
  // The loop's parts; empty ones give the session's defaults (the platform's serving provider).
  session::LoopParts loop;
  remote::LinkLimits link;
};

// Runs the session in `folder` (canonical: the request loop has checked it) until it ends: the
// client, the model (no model: success without a start), the user id, the set-up, then the
// session loop. `ready` is sent once the relay runs.
platform::ClientResult<void> run_for_editor(const std::filesystem::path& folder,
                                            const EditorStartRecord& record,
                                            base::OneShotSender<EditorHandle> ready,
                                            const EditorSessionOptions& options = {});

}  // namespace zorvi::acp
