// `/agents`: show and steer the person's agent bar from the session.
//
// Agents are named by the row numbers of the agents card on screen. Every change is one call to
// the platform, which answers the whole new bar; the bar is taken in and the card redrawn, which
// is the confirmation. Every failure ends in one problem line.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "bar/agent_bar_client.h"
#include "bar/bar_screen.h"
#include "platform/http_client.h"

namespace zorvi::bar {

struct AgentsCommand {
  struct Show {
    bool operator==(const Show&) const = default;
  };
  struct Help {
    bool operator==(const Help&) const = default;
  };
  struct Add {
    std::string text;
    bool operator==(const Add&) const = default;
  };
  struct Send {
    std::uint64_t n = 0;
    std::uint64_t to = 0;
    bool operator==(const Send&) const = default;
  };
  struct PauseResume {
    std::uint64_t n = 0;
    bool pause = false;
    bool operator==(const PauseResume&) const = default;
  };
  struct EndReopen {
    std::uint64_t n = 0;
    bool end = false;
    bool operator==(const EndReopen&) const = default;
  };
  struct Rename {
    std::uint64_t n = 0;
    std::string title;
    bool operator==(const Rename&) const = default;
  };
  struct Move {
    std::uint64_t n = 0;
    std::uint64_t to = 0;
    bool operator==(const Move&) const = default;
  };

  using Value = std::variant<Show, Help, Add, Send, PauseResume, EndReopen, Rename, Move>;
  Value value;
  bool operator==(const AgentsCommand&) const = default;

  // The text after "/agents"; none when it is no command. Sub-command words are case-sensitive;
  // rows are decimal numbers from 1 (an optional "+" allowed).
  static std::optional<AgentsCommand> parse(std::string_view text);
};

inline constexpr std::string_view kNotAnAgentsCommand = "That is not an /agents command. They are:";
inline constexpr std::string_view kAgentsUnreadable = "The agents could not be read.";

// The seven help lines, as notes.
void agents_help(const BarScreen& screen);

// The order of the group of row `to` with the agent of row `n` put in its place: after it when
// moving down the card, before it when moving up; an agent moved onto an agent of another group
// joins that group. None when both rows name the same agent: there is nothing to change. The
// error is the text for the person (a row that names no agent, no bar to read).
std::expected<std::optional<platform::BarOrder>, std::string> move_order(const AgentBarClient& bar,
                                                                         std::uint64_t n,
                                                                         std::uint64_t to);
// The note of a move onto the same agent, with the row.
std::string nothing_to_move_text(std::uint64_t n);

// Runs `/agents {text}` to its end.
void agents_command(AgentBarClient& bar, std::string_view text, const BarScreen& screen);

}  // namespace zorvi::bar
