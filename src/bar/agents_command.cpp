/*
 * Reads the text after `/agents` into a command value and carries it out. Parsing cuts off a
 * sub-command word and a row word and checks the shape only; whether a row exists is settled later
 * against the drawn card, where row numbers become agent ids. Show, help and refused rows finish
 * inside their own branch, while changes leave the platform's answer to a common tail that shows
 * the error or takes in the new bar and redraws. A row is always looked up before the call that
 * needs it, so a bad row sends nothing.
 */
#include "bar/agents_command.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <utility>

#include "coding/portal_error.h"
#include "base/text/utf8.h"
#include "base/text/white_space.h"

namespace zorvi::bar {
namespace {

using base::text::trim;

// `text` cut at its first white-space character: the word before it and the rest after it,
// trimmed. Without white space the whole text is the word.
std::pair<std::string_view, std::string_view> split_word(std::string_view text) {
  // Steps by decoded characters rather than bytes, so white space outside ASCII also separates
  // words: "add", U+00A0, "tidy up" gives "add" and "tidy up". Both results are views into `text`
  // and live only as long as it does.
  for (std::size_t pos = 0; pos < text.size();) {
    const auto c = base::text::decode_char(text, pos);
    if (base::text::is_white_space(c.value)) return {text.substr(0, pos), trim(text.substr(pos))};
    pos += c.length;
  }
  return {text, {}};
}

// A row number: an optional "+" and decimal digits only, 1 to 2^64 - 1.
std::optional<std::uint64_t> parse_row(std::string_view word) {
  // Only one sign is dropped: "++2" leaves "+2", which the digit check refuses.
  if (!word.empty() && word.front() == '+') word.remove_prefix(1);
  if (word.empty()) return std::nullopt;
  if (!std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t n = 0;
  const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), n);
  // from_chars reports an overflow as an error, so 18446744073709551616 is refused rather than
  // wrapped. Zero is refused because rows count from 1.
  if (error != std::errc() || end != word.data() + word.size() || n == 0) return std::nullopt;
  return n;
}

// Text for display only; parse does not read it, so a new sub-command has to be added in both
// places. The aliases `list` and `edit` are not shown.
constexpr std::pair<std::string_view, std::string_view> kHelp[] = {
    {"/agents", "show your agents"},
    {"/agents add <what>", "write work for an agent (held until you send it)"},
    {"/agents send <n> <to>", "send held work n to agent <to>"},
    {"/agents pause|resume <n>", "pause agent n, or carry on with it"},
    {"/agents end|reopen <n>", "end agent n, or bring an ended one back"},
    {"/agents rename <n> <title>", "rename agent n"},
    {"/agents move <n> <to>", "put agent n where agent <to> is, in its group"},
};

// The agent of row `n` on the card, or the problem line already shown.
std::optional<CardRow> agent_at(const AgentBarClient& bar, std::uint64_t n,
                                const BarScreen& screen) {
  // card_row refuses a number past the card and also the row of a plan step. The caller only has
  // to stop, since the problem is already on screen.
  auto row = bar.card_row(n);
  if (!row) {
    screen.problem(row.error());
    return std::nullopt;
  }
  return std::move(*row);
}

}  // namespace

std::optional<AgentsCommand> AgentsCommand::parse(std::string_view text) {
  const auto [word, rest] = split_word(trim(text));
  // Both cuts are made before the word is known. `add` uses the uncut `rest`, so its text keeps
  // its first word and its inner spacing.
  const auto [row_word, tail] = split_word(rest);
  // Whatever follows show, list or help is ignored, so "list everything" is a plain Show.
  if (word.empty() || word == "show" || word == "list") return AgentsCommand{Show{}};
  if (word == "help") return AgentsCommand{Help{}};
  if (word == "add") {
    if (rest.empty()) return std::nullopt;
    return AgentsCommand{Add{std::string(rest)}};
  }
  // Every remaining sub-command starts with a row. An unknown word with a valid row, such as
  // "delete 2", gets past this check and falls through to the final return.
  const auto n = parse_row(row_word);
  if (!n) return std::nullopt;
  if (word == "send" || word == "move") {
    // The whole tail must be one number: "send 3 1 2" leaves "1 2", which is refused. The pause
    // and end forms below do not look at the tail, so "pause 2 now" is accepted.
    const auto to = parse_row(tail);
    if (!to) return std::nullopt;
    if (word == "send") return AgentsCommand{Send{*n, *to}};
    return AgentsCommand{Move{*n, *to}};
  }
  if (word == "pause" || word == "resume") return AgentsCommand{PauseResume{*n, word == "pause"}};
  if (word == "end" || word == "reopen") return AgentsCommand{EndReopen{*n, word == "end"}};
  if (word == "rename" || word == "edit") {
    if (tail.empty()) return std::nullopt;
    return AgentsCommand{Rename{*n, std::string(tail)}};
  }
  return std::nullopt;
}

void agents_help(const BarScreen& screen) {
  for (const auto& [usage, description] : kHelp) {
    // Pads the usage to 33 columns. The longest one now has 26; one of 33 or more would run
    // straight into its description.
    screen.note(fmt::format("{:<33}{}", usage, description));
  }
}

std::string nothing_to_move_text(std::uint64_t n) {
  return fmt::format("Nothing moved: row {} is already in its place.", n);
}

std::expected<std::optional<platform::BarOrder>, std::string> move_order(const AgentBarClient& bar,
                                                                         std::uint64_t n,
                                                                         std::uint64_t to) {
  auto moved = bar.card_row(n);
  if (!moved) return std::unexpected(std::move(moved.error()));
  auto target = bar.card_row(to);
  if (!target) return std::unexpected(std::move(target.error()));
  // Moving an agent onto itself would take it out of its place and put it first: change nothing.
  if (moved->id == target->id) return std::nullopt;
  // Rows were resolved on the drawn card, but groups and order come from the latest bar. One
  // snapshot serves all the steps below, so they agree with each other even if the stream brings a
  // newer bar meanwhile.
  const auto snapshot = bar.snapshot();
  if (!snapshot) return std::unexpected(std::string(kAgentsUnreadable));
  const auto& agents = snapshot->agents;
  const auto target_agent =
      std::find_if(agents.begin(), agents.end(), [&](const auto& a) { return a.id == target->id; });
  // The target may have left the bar since the card was drawn; group 0 is used then.
  platform::BarOrder order{.group = target_agent == agents.end() ? 0 : target_agent->group,
                           .ids = {}};
  for (const records::BarAgent& agent : agents) {
    // The moved agent is left out here and put back once below, so it cannot appear twice.
    if (agent.group == order.group && agent.id != moved->id) order.ids.push_back(agent.id);
  }
  const auto at = std::find(order.ids.begin(), order.ids.end(), target->id);
  std::size_t place = at == order.ids.end() ? 0 : static_cast<std::size_t>(at - order.ids.begin());
  // Example with b, c and d left after taking out "a", moved from row 1 to c's row 4: c is at
  // index 1, and moving down makes it 2, giving b, c, a, d. Moving up keeps the target's index, so
  // the agent lands before it.
  if (n < to) ++place;
  // With the target gone and its group empty, place is 1 for a list of size 0; the clamp keeps the
  // insert position valid.
  place = std::min(place, order.ids.size());
  order.ids.insert(order.ids.begin() + static_cast<std::ptrdiff_t>(place), moved->id);
  return order;
}

void agents_command(AgentBarClient& bar, std::string_view text, const BarScreen& screen) {
  const auto command = AgentsCommand::parse(text);
  if (!command) {
    screen.problem(kNotAnAgentsCommand);
    agents_help(screen);
    return;
  }
  const platform::HttpClient& client = bar.client();
  // The outer optional tells "no call was made" from a call that failed, which is an error inside
  // the ClientResult.
  std::optional<platform::ClientResult<records::Bar>> answer;
  // Each branch returns true when it has shown its own outcome and false when it has set `answer`
  // for the tail below.
  const bool done = std::visit(
      [&](const auto& c) -> bool {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, AgentsCommand::Show>) {
          bar.refresh_card(screen, true);
        } else if constexpr (std::is_same_v<C, AgentsCommand::Help>) {
          agents_help(screen);
        } else if constexpr (std::is_same_v<C, AgentsCommand::Add>) {
          answer = client.bar_work(c.text);
          return false;
        } else if constexpr (std::is_same_v<C, AgentsCommand::Send>) {
          // The rows are checked in order and the first bad one stops the command, so two bad rows
          // still give one problem line.
          const auto work = agent_at(bar, c.n, screen);
          if (!work) return true;
          const auto agent = agent_at(bar, c.to, screen);
          if (!agent) return true;
          answer = client.send_bar_agent(work->id, agent->id);
          return false;
        } else if constexpr (std::is_same_v<C, AgentsCommand::PauseResume> ||
                             std::is_same_v<C, AgentsCommand::EndReopen>) {
          const auto agent = agent_at(bar, c.n, screen);
          if (!agent) return true;
          platform::BarAction action;
          // A compile-time choice is needed because only PauseResume has `pause` and only
          // EndReopen has `end`.
          if constexpr (std::is_same_v<C, AgentsCommand::PauseResume>) {
            action = c.pause ? platform::BarAction::Pause : platform::BarAction::Resume;
          } else {
            action = c.end ? platform::BarAction::End : platform::BarAction::Reopen;
          }
          answer = client.agent_bar_action(agent->id, action);
          return false;
        } else if constexpr (std::is_same_v<C, AgentsCommand::Rename>) {
          const auto agent = agent_at(bar, c.n, screen);
          if (!agent) return true;
          answer = client.rename_bar_agent(agent->id, c.title);
          return false;
        } else {
          // This last branch handles Move by elimination; a new command type needs its own branch
          // above it. The order has three outcomes: an error, nothing to change, or an order to
          // send.
          auto order = move_order(bar, c.n, c.to);
          if (!order) {
            screen.problem(order.error());
            return true;
          }
          if (!*order) {
            screen.note(nothing_to_move_text(c.n));
            return true;
          }
          answer = client.bar_order(**order);
          return false;
        }
        return true;
      },
      command->value);
  if (done || !answer) return;
  if (!*answer) {
    screen.problem(coding::agent_bar_error_text(answer->error()));
    return;
  }
  // The answer must be taken in first, because refresh_card draws the bar that the client holds.
  // Passing false leaves a full screen with just its panel redrawn.
  bar.take_answer(std::move(**answer));
  bar.refresh_card(screen, false);
}

}  // namespace zorvi::bar
