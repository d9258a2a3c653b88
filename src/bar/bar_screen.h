// What the agent bar needs of the session's screen.
//
// The bar draws on two occasions. The stream task, on its own thread and under the bar's lock,
// brings the full screen's agents panel up to date and shows a line for every change of the bar
// (`BarPrinter`, a detached printer that may outlive a turn). The session loop draws the agents
// card, writes notes and problem lines and sets the budget text (`BarScreen`, the session's view
// handle). Both are small so that the session can put them over whatever screen it has; the
// lines shown through them come from outside and are neutralised by the screen when it draws them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "coding/run_event.h"
#include "screen/remote_port.h"

namespace zorvi::bar {

// A printer for another task. Thread-safe; none of its calls may wait on the network.
class BarPrinter {
 public:
  virtual ~BarPrinter() = default;

  // True for the full screen's channel, which has an agents panel; false for a writer (the
  // inline screen, or no screen at all).
  virtual bool has_panel() const = 0;
  // Full screen only: sets the agents panel to `rows`. True when the screen took the update,
  // false when it has gone.
  virtual bool send_agents(const std::vector<coding::CardRow>& rows) = 0;
  // Shows the line of one change of the bar, its due time measured from `now` (Unix seconds):
  // added to the conversation on the full screen, written at once on the inline screen, dropped
  // without a screen.
  virtual void print_change(const coding::BarChange& change, std::int64_t now) = 0;
};

// The session's view handle as the bar uses it, from the session loop.
class BarScreen {
 public:
  enum class Kind { Full, Inline, None };

  virtual ~BarScreen() = default;

  virtual Kind kind() const = 0;
  // The printer that the stream task keeps for the session's whole life.
  virtual std::shared_ptr<BarPrinter> printer() const = 0;
  // Full screen: sets the agents panel; none means the list could not be read.
  virtual void send_agents(std::optional<std::vector<coding::CardRow>> rows) const = 0;
  // Puts the agents card, as it stood at `at` (Unix seconds), into the conversation: on the full
  // screen as a transcript line, on the inline screen printed at once and followed by a blank line.
  virtual void show_card(std::vector<coding::CardRow> rows, std::int64_t at) const = 0;
  // A plain note, and a problem line; both are mirrored to the remote link when there is one.
  virtual void note(std::string_view text) const = 0;
  virtual void problem(std::string_view text) const = 0;
  // Full screen: sets the budget text; none clears it.
  virtual void set_budget(std::optional<std::string> text) const = 0;

  // The remote link to the Terminal page, when one is attached.
  virtual std::shared_ptr<screen::RemoteLinkPort> remote() const = 0;
  // Puts a choice to the person, `title` in the strong style with the `details` below it in the
  // plain one, and waits for the pick: the index of the option, or none when the prompt was
  // closed without one. When the calling task is stopped, the prompt is taken down (the inline
  // read is told to stop and waited for) and base::Cancelled is thrown. Without a screen nobody
  // can answer: it waits until stopped.
  virtual std::optional<std::size_t> choose(std::string_view title,
                                            const std::vector<std::string>& details,
                                            const std::vector<std::string>& options) const = 0;
};

}  // namespace zorvi::bar
