// The bar's screen interfaces over the session screens.
//
// `SessionBarScreen` forwards the session loop's calls to the `SessionScreen`. The printers are
// what the stream task keeps: over the full screen's update channel, over the inline screen, or
// one that discards (a session without a screen). None of them holds on to the SessionScreen
// itself, so the stream task never outlives what it prints to.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bar/bar_screen.h"
#include "screen/inline_screen.h"
#include "screen/messages.h"
#include "screen/session_screen.h"

namespace zorvi::bar {

// The full screen: the panel and the change lines as updates on its channel.
class ChannelBarPrinter : public BarPrinter {
 public:
  explicit ChannelBarPrinter(screen::ScreenSender sender) : sender_(std::move(sender)) {}
  bool has_panel() const override { return true; }
  bool send_agents(const std::vector<coding::CardRow>& rows) override;
  void print_change(const coding::BarChange& change, std::int64_t now) override;

 private:
  screen::ScreenSender sender_;
};

// The inline screen: each change line written at once, in the screen's colours.
class InlineBarPrinter : public BarPrinter {
 public:
  explicit InlineBarPrinter(std::shared_ptr<screen::InlineScreen> screen)
      : screen_(std::move(screen)) {}
  bool has_panel() const override { return false; }
  bool send_agents(const std::vector<coding::CardRow>&) override { return false; }
  void print_change(const coding::BarChange& change, std::int64_t now) override;

 private:
  std::shared_ptr<screen::InlineScreen> screen_;
};

// No screen: nothing is shown.
class DiscardingBarPrinter : public BarPrinter {
 public:
  bool has_panel() const override { return false; }
  bool send_agents(const std::vector<coding::CardRow>&) override { return false; }
  void print_change(const coding::BarChange&, std::int64_t) override {}
};

class SessionBarScreen : public BarScreen {
 public:
  // `full_screen` is the full screen's update channel when `screen` is the full screen.
  SessionBarScreen(const screen::SessionScreen& screen,
                   std::optional<screen::ScreenSender> full_screen);

  Kind kind() const override;
  std::shared_ptr<BarPrinter> printer() const override { return printer_; }
  void send_agents(std::optional<std::vector<coding::CardRow>> rows) const override;
  void show_card(std::vector<coding::CardRow> rows, std::int64_t at) const override;
  void note(std::string_view text) const override;
  void problem(std::string_view text) const override;
  void set_budget(std::optional<std::string> text) const override;
  std::shared_ptr<screen::RemoteLinkPort> remote() const override;
  std::optional<std::size_t> choose(std::string_view title, const std::vector<std::string>& details,
                                    const std::vector<std::string>& options) const override;

 private:
  const screen::SessionScreen& screen_;
  std::shared_ptr<BarPrinter> printer_;
};

}  // namespace zorvi::bar
