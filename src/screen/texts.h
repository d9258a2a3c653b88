// The full screen's own words and glyphs, in one place.
#pragma once

#include <array>
#include <string_view>

namespace zorvi::screen::texts {

inline constexpr std::string_view kTitlePhrase = "ZORVI · your coding agent";

inline constexpr std::string_view kPlaceholderRequest =
    "Describe what you want done, or type /help";
inline constexpr std::string_view kPlaceholderIdle = "Message zorvi…";
inline constexpr std::string_view kPlaceholderBusy = "ZORVI is working — type ahead if you like";
inline constexpr std::string_view kPlaceholderQuestion = "Type your answer, then Enter";
inline constexpr std::string_view kInputMark = "› ";

inline constexpr std::string_view kRemote = "Remote";
inline constexpr std::string_view kLocal = "Local";
inline constexpr std::string_view kRunning = "Running";
inline constexpr std::string_view kStopped = "Stopped";
inline constexpr std::array<std::string_view, 3> kModeWords = {"Plan", "Manual", "Auto"};
inline constexpr std::string_view kDot = " · ";

inline constexpr std::string_view kNoOpenTasks = "No open tasks. /agents add <what>";
inline constexpr std::string_view kAgentsUnreadable = "Could not be read right now.";
inline constexpr std::string_view kThisMonth = "This month ";
inline constexpr std::string_view kAgentsHint = "▸ Agents ";

inline constexpr std::string_view kWelcomeTitle = "What should ZORVI do?";
inline constexpr std::string_view kWelcome1 =
    "Describe a change, ask about the code, or give it a task from your list.";
inline constexpr std::string_view kWelcome2 =
    "It reads freely, and asks before it edits a file or runs a command.";

inline constexpr std::array<std::string_view, 10> kSpinner = {"⠋", "⠙", "⠹", "⠸", "⠼",
                                                              "⠴", "⠦", "⠧", "⠇", "⠏"};

inline constexpr std::string_view kWorkingNotice =
    "ZORVI is working — what you type is kept for the next prompt";
inline constexpr std::string_view kLeaveNotice = "Ctrl-D or /exit to leave";
inline constexpr std::string_view kStopping = "Stopping…";
// A Ctrl-C kept for a message the followed session has not begun on (attach).
inline constexpr std::string_view kCtrlCKept =
    "Ctrl-C kept: your message is stopped once the session begins on it";
// A request stopped by the person (the session's line, and the inline screen's when a Ctrl-C took
// the request away while it was being read).
inline constexpr std::string_view kStoppedRequest =
    "Stopped. Anything ZORVI already changed stays changed.";
// A line kept for a later request, dropped as the session ends before it ran: the line's start,
// then this.
inline constexpr std::string_view kNotRunRequest = "was not run: the session ended first.";
// The dim line above the inline screen's request input.
inline constexpr std::string_view kInlineHint = "/help  ·  /agents  ·  /model  ·  /clear  ·  /exit";

// The welcome's last row, the status row's commands and key hints.
inline constexpr std::string_view kAgentsCommand = "/agents";
inline constexpr std::string_view kYourAgents = " your agents   ";
inline constexpr std::string_view kModelCommand = "/model";
inline constexpr std::string_view kSwitchModel = " switch model   ";
inline constexpr std::string_view kHelpCommand = "/help";
inline constexpr std::string_view kEverythingElse = " everything else";
inline constexpr std::string_view kClearCommand = "/clear";
inline constexpr std::string_view kExitCommand = "/exit";
inline constexpr std::string_view kOpenCount = "{} open";
inline constexpr std::string_view kWorkingFor = " working… {}s";
inline constexpr std::string_view kKeyCtrlC = "Ctrl-C";
inline constexpr std::string_view kKeyEnter = "Enter";
inline constexpr std::string_view kKeyArrows = "↑↓";
inline constexpr std::string_view kKeyDigits = "1–{}";
inline constexpr std::string_view kKeyEsc = "Esc";

// The transcript's borders while it is scrolled.
inline constexpr std::string_view kEarlier = "↑ {} earlier {}";
inline constexpr std::string_view kNewer = "↓ {} newer {}";
inline constexpr std::string_view kPageUp = " · PgUp";
inline constexpr std::string_view kPageDown = " · PgDn";
inline constexpr std::string_view kLine = "line";
inline constexpr std::string_view kPlural = "{}s";

// The agents card.
inline constexpr std::string_view kAgentsTitle = "Agents";
inline constexpr std::string_view kNoAgentsYet = "No agents yet.";
inline constexpr std::string_view kAgentsAdd = "/agents add <what>";
inline constexpr std::string_view kWritesWork = " writes work for one.";
inline constexpr std::string_view kBarFull = "█";
inline constexpr std::string_view kBarEmpty = "░";
inline constexpr std::string_view kLate = "late";
inline constexpr std::string_view kLeft = "left";

}  // namespace zorvi::screen::texts
