// What the session does with each event of a running turn: shows it on the session screen (and,
// through the screen's views, on the Terminal page), keeps the run checklist up to date, and
// settles the two kinds of question a run asks — the approval of one tool call and a yes/no
// proposal — on whichever front end the session has, racing the Terminal page.
#pragma once

#include "bar/run_checklist.h"
#include "coding/run_event.h"
#include "coding/tool_call.h"
#include "platform/session_mode.h"
#include "screen/session_screen.h"

namespace zorvi::session {

// Handles one event from start to end; the session loop calls it for each event in order and
// does not take the next one before it returns. `mode` and `checklist` are changed in place: an
// approval may switch the mode (asked for on the Terminal page, or "switch to Auto" chosen).
//
// An approval or a proposal blocks until the question is settled and its reply sent: answered on
// the screen, decided on the Terminal page, withdrawn because the asker went away (its reply's
// receiver closed), or taken down because `withdraw` was raised (a stop came while it was open).
// A withdrawn approval is answered Deny("withdrawn"), a withdrawn proposal no. One taken down
// counts as closed on the screen without an option, the typed follow-up of a declined step
// included: the asker hears it declined and may go on, and the Terminal page hears it refused.
//
// Blocking: it watches the calling task's stop token and throws base::Cancelled when the task is
// stopped (an open full-screen question is taken down first; the asker's one-shot then closes
// without an answer). It reports no error of its own.
void on_run_event(const screen::SessionScreen& screen, platform::SessionMode& mode,
                  const coding::SharedToolboxContext& workspace, bar::RunChecklist& checklist,
                  coding::RunEvent event, screen::StopSignal* withdraw = nullptr);

// Whether `on_run_event` would put `event` to the person in `mode`: a proposal always, an
// approval when the mode guard asks (not when it allows or refuses the call by itself).
bool asks_person(const coding::RunEvent& event, platform::SessionMode mode,
                 const coding::SharedToolboxContext& workspace);

// Answers a question that a stop took down before it was shown (it waited behind another): an
// approval is declined as one closed on the screen without an option, so that its asker goes on;
// a proposal is answered no. Nothing is shown: the person never saw the question. Any other
// event is dropped.
void decline_unshown(coding::RunEvent event);

}  // namespace zorvi::session
