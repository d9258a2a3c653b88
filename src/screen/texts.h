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

}  // namespace zorvi::screen::texts
