// A SessionView for tests: answers choices from a script and remembers what was shown.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/sync/task.h"
#include "coding/mode_guard.h"
#include "screen/session_screen.h"
#include "session/session_view.h"
#include "session/test_notices.h"

namespace zorvi::session::testing {

class ScriptedView final : public SessionView {
 public:
  struct Shown {
    std::vector<std::string> notes;
    std::vector<std::string> problems;
    std::vector<std::string> questions;  // titles of the choices put
    std::vector<std::vector<std::string>> question_details;
    std::vector<std::vector<std::string>> model_pickers;  // the ids offered
    std::vector<std::string> headers;                     // "{name}|{model}|{folder}"
    std::vector<int> modes;
    std::vector<std::optional<std::string>> budgets;
    int links_attached = 0;
    std::vector<std::string> answers;
    std::vector<int> switched_modes;
    std::vector<std::string> help_rows;
    std::vector<screen::EnteredFrom> help_asked;  // where each /help came from
    std::vector<int> verbose;
    std::vector<int> remote;
    std::vector<std::string> model_names;
    std::vector<std::string> checklists;  // goals
    int busy_marks = 0;
    int withdrawn = 0;
    // Notes, problems and answers together, in the order shown ("note: …", "problem: …",
    // "answer: …").
    std::vector<std::string> in_order;
    // How many of `in_order` stood when the kept lines were dropped.
    std::optional<std::size_t> kept_dropped_at;
  };

  // Stops raised by `stop`, in order. A plain stop is a Ctrl-C: counted, and the mark of what is
  // entered is that count. A pause or an end is the Terminal page's: a turn's stop takes the ones
  // raised after it was made.
  struct StopLine {
    std::mutex mutex;
    std::condition_variable_any changed;
    std::vector<screen::StopRequest> requests;  // what raise() was given, in order
    bool withdrawn = false;
    void raise(screen::StopRequest request = {}) {
      std::lock_guard lock(mutex);
      requests.push_back(std::move(request));
      changed.notify_all();
    }
    // The Ctrl-C raised so far (mutex held).
    std::uint64_t ctrl_c() const {
      return static_cast<std::uint64_t>(std::count_if(
          requests.begin(), requests.end(),
          [](const screen::StopRequest& r) { return r.kind == screen::StopRequest::Kind::Stop; }));
    }
  };

  explicit ScriptedView(Shown& shown) : shown_(shown) {}

  // The answers of the next choices and model pickers, in order; none when the script is out.
  std::deque<std::optional<std::size_t>> choices;
  std::deque<std::optional<std::string>> models;
  // The next requests; an empty script ends the session.
  std::deque<std::string> requests;
  // Called when a request is taken from the script (after it is taken), e.g. to raise a stop.
  std::function<void(const std::string&)> on_request;
  // Called when a question is put, before it is answered (on the asking task).
  std::function<void()> on_question;
  // Called as an event's handler begins (on the handler's task), e.g. to hold it or to throw.
  std::function<void(const coding::RunEvent&)> on_event;
  // Called once a problem is recorded (on the showing task), e.g. to throw as a failing screen.
  std::function<void(std::string_view)> on_problem;
  // Called as a turn's checklist is shown once more as the turn ends, after its last event.
  std::function<void()> on_checklist;
  // When set, a question raises a stop (`question_stop`, a Ctrl-C unless set) and waits until it
  // is withdrawn or its task is stopped.
  bool stop_at_question = false;
  screen::StopRequest question_stop{};
  // When set, an empty script waits until the asking task is stopped instead of ending.
  bool wait_when_out = false;
  // What `was_closed_remotely` answers next: the Terminal page closed the session.
  bool closed_remotely = false;
  std::shared_ptr<StopLine> stops = std::make_shared<StopLine>();

  // Raises a stop of the running turn, as Ctrl-C does, or a pause or end of a run.
  void stop(screen::StopRequest request = {}) { stops->raise(std::move(request)); }

  void note(std::string_view text) override {
    shown_.notes.emplace_back(text);
    shown_.in_order.push_back(fmt::format("note: {}", text));
  }
  void problem(std::string_view text) override {
    shown_.problems.emplace_back(text);
    shown_.in_order.push_back(fmt::format("problem: {}", text));
    if (on_problem) on_problem(text);
  }
  std::optional<std::size_t> choose(screen::StyledLine title,
                                    std::vector<screen::StyledLine> details,
                                    std::vector<std::string> /*options*/,
                                    std::size_t /*default_index*/,
                                    std::uint8_t /*prompt_byte*/) override {
    shown_.questions.push_back(title.text());
    std::vector<std::string> texts;
    for (const auto& line : details) texts.push_back(line.text());
    shown_.question_details.push_back(std::move(texts));
    if (on_question) on_question();
    if (stop_at_question) {
      std::unique_lock lock(stops->mutex);
      stops->withdrawn = false;
      stops->requests.push_back(question_stop);
      stops->changed.notify_all();
      stops->changed.wait(lock, base::this_task::stop_token(), [&] { return stops->withdrawn; });
      return std::nullopt;
    }
    if (choices.empty()) return std::nullopt;
    auto answer = choices.front();
    choices.pop_front();
    return answer;
  }
  std::optional<std::string> choose_model(
      const std::optional<std::string>& /*current*/,
      const std::vector<records::AvailableModel>& offered) override {
    std::vector<std::string> ids;
    for (const auto& model : offered) ids.push_back(model.id);
    shown_.model_pickers.push_back(std::move(ids));
    if (models.empty()) return std::nullopt;
    auto answer = models.front();
    models.pop_front();
    return answer;
  }
  void show_header(const std::string& name, const std::string& model,
                   const std::string& short_folder,
                   const std::optional<coding::GitState>& /*git*/) override {
    shown_.headers.push_back(name + "|" + model + "|" + short_folder);
  }
  void set_mode(platform::SessionMode mode) override {
    shown_.modes.push_back(static_cast<int>(mode));
  }
  void attach_remote(std::shared_ptr<screen::RemoteLinkPort> /*link*/) override {
    ++shown_.links_attached;
  }
  void set_budget(std::optional<std::string> text) override {
    std::lock_guard lock(budgets_mutex_);
    shown_.budgets.push_back(std::move(text));
    budgets_changed_.notify_all();
  }
  // Waits until `n` budget texts in all were set, from whichever task; false after `limit`.
  bool wait_budgets(std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(budgets_mutex_);
    return budgets_changed_.wait_for(lock, limit, [&] { return shown_.budgets.size() >= n; });
  }

  std::optional<screen::EnteredLine> next_request(
      const std::optional<screen::RunningTask>&) override {
    if (requests.empty()) {
      if (wait_when_out) base::sleep_for(std::chrono::hours(24));
      return std::nullopt;
    }
    screen::EnteredLine entered{std::move(requests.front())};
    requests.pop_front();
    {
      std::lock_guard lock(stops->mutex);
      entered.mark.pressed = stops->ctrl_c();  // the Enter: `on_request` comes after it
    }
    if (on_request) on_request(entered.text);
    return entered;
  }
  void drop_kept_lines() override { shown_.kept_dropped_at = shown_.in_order.size(); }
  std::unique_ptr<TurnStop> turn_stop(const screen::CtrlCMark& from) override {
    return stop_from(from, true);
  }
  std::unique_ptr<TurnStop> interrupt_stop(const screen::CtrlCMark& from) override {
    return stop_from(from, false);
  }
  // The view opens when the session first asks (a script's stop line may serve several views).
  screen::CtrlCMark opened_at() override {
    std::lock_guard lock(stops->mutex);
    if (!opened_at_) opened_at_ = screen::CtrlCMark{.pressed = stops->ctrl_c()};
    return *opened_at_;
  }
  // A stop raised by a Ctrl-C past `from`, and with `page` by a pause or end raised from now on.
  std::unique_ptr<TurnStop> stop_from(const screen::CtrlCMark& from, bool page) {
    class Stop final : public TurnStop {
     public:
      Stop(std::shared_ptr<StopLine> line, std::uint64_t from, std::optional<std::size_t> page)
          : line_(std::move(line)), from_(from), page_(page) {}
      screen::StopRequest wait() override {
        std::unique_lock lock(line_->mutex);
        std::optional<std::size_t> at;
        if (!line_->changed.wait(lock, base::this_task::stop_token(),
                                 [&] { return (at = first()).has_value(); })) {
          throw base::Cancelled{};
        }
        return line_->requests[*at];
      }
      bool requested() const override {
        std::lock_guard lock(line_->mutex);
        return first().has_value();
      }

     private:
      // The stop that raises this one, by its place in the line (mutex held).
      std::optional<std::size_t> first() const {
        std::uint64_t ctrl_c = 0;
        for (std::size_t i = 0; i < line_->requests.size(); ++i) {
          if (line_->requests[i].kind == screen::StopRequest::Kind::Stop) {
            if (++ctrl_c > from_) return i;
          } else if (page_ && i >= *page_) {
            return i;
          }
        }
        return std::nullopt;
      }
      std::shared_ptr<StopLine> line_;
      std::uint64_t from_;
      std::optional<std::size_t> page_;
    };
    std::lock_guard lock(stops->mutex);
    return std::make_unique<Stop>(stops, from.pressed,
                                  page ? std::optional(stops->requests.size()) : std::nullopt);
  }
  std::shared_ptr<void> show_busy() override {
    ++shown_.busy_marks;
    return std::make_shared<int>(0);
  }
  void withdraw_question() override {
    ++shown_.withdrawn;
    std::lock_guard lock(stops->mutex);
    stops->withdrawn = true;
    stops->changed.notify_all();
  }
  void show_answer(std::string_view text) override {
    shown_.answers.emplace_back(text);
    shown_.in_order.push_back(fmt::format("answer: {}", text));
  }
  void switch_mode(platform::SessionMode mode) override {
    shown_.switched_modes.push_back(static_cast<int>(mode));
  }
  void show_help(const std::vector<HelpRow>& table, screen::EnteredFrom asked) override {
    for (const auto& row : table) shown_.help_rows.emplace_back(row.name);
    shown_.help_asked.push_back(asked);
  }
  void set_verbose(std::uint8_t setting) override { shown_.verbose.push_back(setting); }
  void set_remote(bool on) override { shown_.remote.push_back(on ? 1 : 0); }
  void set_model(std::string_view name) override { shown_.model_names.emplace_back(name); }
  void show_checklist(std::string_view goal, const std::vector<agent::PlanItem>&) override {
    shown_.checklists.emplace_back(goal);
    if (on_checklist) on_checklist();
  }
  void show_bar_change(const coding::BarChange&) override {}
  bool was_closed_remotely(std::string_view) override {
    return std::exchange(closed_remotely, false);
  }
  std::optional<platform::SessionMode> take_mode_request() override { return std::nullopt; }
  std::optional<std::string> take_pending_run(std::string_view) override { return std::nullopt; }
  std::shared_ptr<screen::RemoteLinkPort> remote() override { return nullptr; }

  // Approvals are settled with the mode guard and, where it asks, "Allow this edit?" or "Run this
  // command?" put through `choose` (0 allows); proposals likewise (0 is yes). A raised `withdraw`
  // takes an open question down (it is then declined), as the screens do.
  void on_run_event(coding::RunEvent event, platform::SessionMode& mode,
                    const coding::SharedToolboxContext& workspace, bar::RunChecklist& checklist,
                    screen::StopSignal* withdraw) override {
    using coding::RunEvent;
    if (on_event) on_event(event);
    base::Task taking_down;
    if (withdraw != nullptr) {
      taking_down = base::Task("zorvi-withdraw", [withdraw, stops = stops] {
        withdraw->wait();
        std::lock_guard lock(stops->mutex);
        stops->withdrawn = true;
        stops->changed.notify_all();
      });
    }
    auto yes = [this](std::string title) {
      return choose(screen::StyledLine::single(std::move(title), screen::kStrong), {},
                    {"Yes", "No"}, 0, 3) == 0u;
    };
    if (auto* e = std::get_if<RunEvent::Approval>(&event.value)) {
      const coding::ToolInvocation invocation{e->tool, e->arguments};
      const coding::CallKind kind = coding::call_kind(e->tool);
      const coding::GuardVerdict verdict =
          coding::guard_tool_call(mode, kind, coding::tool_call_label(invocation).argument,
                                  workspace && workspace->confined);
      agent::ApprovalDecision decision{agent::ApprovalDecision::Allow{}};
      if (const auto* refuse = std::get_if<coding::GuardVerdict::Refuse>(&verdict.value)) {
        decision = agent::ApprovalDecision{agent::ApprovalDecision::Deny{refuse->text}};
      } else if (verdict.is<coding::GuardVerdict::Ask>() &&
                 !yes(kind == coding::CallKind::Command ? "Run this command?"
                                                        : "Allow this edit?")) {
        decision = agent::ApprovalDecision{agent::ApprovalDecision::Deny{"declined"}};
      }
      (void)e->reply.send(std::move(decision));
    } else if (auto* p = std::get_if<RunEvent::Proposal>(&event.value)) {
      (void)p->reply.send(yes(p->question));
    } else if (auto* c = std::get_if<RunEvent::Checklist>(&event.value)) {
      if (!c->subagent) (void)checklist.set_plan(c->goal, c->items);
    } else if (auto* a = std::get_if<RunEvent::Answer>(&event.value)) {
      note(fmt::format("[{}] {}", a->subagent, a->text));
    }
  }

 private:
  Shown& shown_;
  std::optional<screen::CtrlCMark> opened_at_;
  std::mutex budgets_mutex_;  // set_budget may come from another task
  std::condition_variable budgets_changed_;
};

}  // namespace zorvi::session::testing
