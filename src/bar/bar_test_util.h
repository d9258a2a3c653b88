// Test helpers of the agent bar: a screen that records what it was asked to show, and bars
// written as the platform sends them.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bar/bar_screen.h"
#include "base/sync/notify.h"
#include "base/sync/task.h"

namespace zorvi::bar::testing {

// What the stream task drew: the panels it sent and the change lines it printed. Waits are for
// the event, with a generous limit that only a hung task reaches.
class FakeBarPrinter : public BarPrinter {
 public:
  explicit FakeBarPrinter(bool panel) : panel_(panel) {}

  bool has_panel() const override { return panel_; }
  bool send_agents(const std::vector<coding::CardRow>& rows) override {
    std::lock_guard lock(mutex_);
    panels_.push_back(rows);
    changed_.notify_all();
    return !gone_;
  }
  void print_change(const coding::BarChange& change, std::int64_t) override {
    std::lock_guard lock(mutex_);
    changes_.push_back(change);
    changed_.notify_all();
  }

  // The screen went away: panel updates are no longer taken.
  void go_away() {
    std::lock_guard lock(mutex_);
    gone_ = true;
  }
  std::vector<std::vector<coding::CardRow>> panels() const {
    std::lock_guard lock(mutex_);
    return panels_;
  }
  std::vector<coding::BarChange> changes() const {
    std::lock_guard lock(mutex_);
    return changes_;
  }
  // True once `n` change lines have been printed.
  bool wait_changes(std::size_t n) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return changes_.size() >= n; });
  }
  // True once `n` panels have been sent.
  bool wait_panels(std::size_t n) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return panels_.size() >= n; });
  }

 private:
  const bool panel_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::vector<coding::CardRow>> panels_;
  std::vector<coding::BarChange> changes_;
  bool gone_ = false;
};

// The session's view, recording each call as one line of text: "note: …", "problem: …",
// "panel: none", "panel: {ids}", "card: {ids}", "budget: …" / "budget: none".
class FakeBarScreen : public BarScreen {
 public:
  explicit FakeBarScreen(Kind kind)
      : kind_(kind), printer_(std::make_shared<FakeBarPrinter>(kind == Kind::Full)) {}

  Kind kind() const override { return kind_; }
  std::shared_ptr<BarPrinter> printer() const override { return printer_; }
  void send_agents(std::optional<std::vector<coding::CardRow>> rows) const override {
    record(rows ? "panel: " + ids(*rows) : "panel: none");
  }
  void show_card(std::vector<coding::CardRow> rows, std::int64_t) const override {
    record("card: " + ids(rows));
  }
  void note(std::string_view text) const override { record(fmt::format("note: {}", text)); }
  void problem(std::string_view text) const override { record(fmt::format("problem: {}", text)); }
  void set_budget(std::optional<std::string> text) const override {
    record("budget: " + text.value_or("none"));
  }
  std::shared_ptr<screen::RemoteLinkPort> remote() const override { return remote_; }
  // Records "ask: {title} / {details joined " | "} / {options joined " | "}", then answers what
  // `set_pick` scripted; without a script it waits until stopped and records "withdrawn".
  std::optional<std::size_t> choose(std::string_view title, const std::vector<std::string>& details,
                                    const std::vector<std::string>& options) const override {
    record(fmt::format("ask: {} / {} / {}", title, fmt::join(details, " | "),
                       fmt::join(options, " | ")));
    if (pick_) return *pick_;
    try {
      base::Notify never;
      while (true) never.wait();
    } catch (const base::Cancelled&) {
      record("withdrawn");
      throw;
    }
  }

  void set_remote(std::shared_ptr<screen::RemoteLinkPort> link) { remote_ = std::move(link); }
  // The person's pick: an option's index, or none for a prompt closed without one.
  void set_pick(std::optional<std::size_t> pick) { pick_ = pick; }

  FakeBarPrinter& fake_printer() const { return *printer_; }
  std::vector<std::string> log() const {
    std::lock_guard lock(mutex_);
    return log_;
  }
  void clear() const {
    std::lock_guard lock(mutex_);
    log_.clear();
  }

  // The rows' ids joined with " ".
  static std::string ids(const std::vector<coding::CardRow>& rows) {
    std::string out;
    for (const auto& row : rows) out += (out.empty() ? "" : " ") + row.id;
    return out.empty() ? "(empty)" : out;
  }

 private:
  void record(std::string line) const {
    std::lock_guard lock(mutex_);
    log_.push_back(std::move(line));
  }

  Kind kind_;
  std::shared_ptr<FakeBarPrinter> printer_;
  std::shared_ptr<screen::RemoteLinkPort> remote_;
  std::optional<std::optional<std::size_t>> pick_;
  mutable std::mutex mutex_;
  mutable std::vector<std::string> log_;
};

// One agent as the platform writes it.
struct AgentJson {
  std::string id;
  std::string title;
  std::string status = "running";
  std::int32_t group = 0;
  bool ended = false;
  std::optional<std::int64_t> eta_at{};
  std::vector<std::pair<std::string, std::string>> steps{};  // key, status; label "step {key}"
  std::uint32_t steps_done = 0;
  std::uint32_t steps_total = 0;
};

inline nlohmann::ordered_json agent_value(const AgentJson& a) {
  nlohmann::ordered_json steps = nlohmann::ordered_json::array();
  for (const auto& [key, status] : a.steps) {
    steps.push_back({{"key", key}, {"label", "step " + key}, {"status", status}});
  }
  return {{"id", a.id},
          {"title", a.title},
          {"status", a.status},
          {"group", a.group},
          {"ended", a.ended},
          {"eta_at", a.eta_at ? nlohmann::ordered_json(*a.eta_at) : nlohmann::ordered_json()},
          {"steps", steps},
          {"steps_done", a.steps_done},
          {"steps_total", a.steps_total}};
}

// A whole bar as the platform writes it.
inline std::string bar_json(std::int64_t revision, const std::vector<AgentJson>& agents) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& a : agents) list.push_back(agent_value(a));
  return nlohmann::ordered_json{{"revision", revision}, {"agents", list}}.dump();
}

}  // namespace zorvi::bar::testing
