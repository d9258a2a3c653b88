// `/repeat`: this session's agent's work as a workflow that the portal runs on a schedule.
//
// `/repeat` shows the workflow, `/repeat help` the help lines, `run`, `pause`, `resume` and
// `off` (or `stop`) act on it, and any other text is a schedule phrase: it is checked with the
// platform, the person is asked "Save this repeat?" on the screen and, through the remote link,
// on the Terminal page (the first answer wins), and on a yes the work is saved. Everything said
// goes to the screen as notes and problem lines; every failure is one problem line.
#pragma once

#include <string_view>

#include "bar/bar_screen.h"
#include "coding/repeat_workflow.h"

namespace zorvi::bar {

inline constexpr std::string_view kNotSaved = "Not saved.";

// Runs `/repeat {text}` to its end; `text` is the request after its first seven characters.
// Blocks the calling task (the session loop) until done; a stop request abandons it, taking an
// open question down.
void repeat_command(const coding::RepeatContext& context, std::string_view text,
                    const BarScreen& screen);

}  // namespace zorvi::bar
