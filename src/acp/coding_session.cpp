#include "acp/coding_session.h"

#include <unistd.h>

#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "agent/agent.h"
#include "agent/approval/approval.h"
#include "agent/trace/traced_provider.h"
#include "base/sync/notify.h"
#include "base/sync/task.h"
#include "coding/mode_guard.h"
#include "coding/terminal_gate.h"
#include "coding/toolbox.h"
#include "model/serving_provider.h"
#include "os/console.h"
#include "os/console_out.h"
#include "remote/remote_link.h"
#include "session/model_choice.h"
#include "session/project_context.h"

namespace zorvi::acp {

namespace {

using remote::RemoteEntry;

// A problem line on standard error, the only place besides the editor where the session writes.
void write_problem(std::string_view text) {
  // Standard error is a courtesy; the editor gets the problem entry.
  (void)os::write_shown(STDERR_FILENO, "zorvi --remote: " + std::string(text) + "\n");
}

// The session's screen when an editor drives it: it shows nothing; problems go to standard error.
class EditorView final : public session::SessionView {
 public:
  void note(std::string_view /*text*/) override {}
  void problem(std::string_view text) override { write_problem(text); }
  std::optional<std::size_t> choose(screen::StyledLine /*title*/,
                                    std::vector<screen::StyledLine> /*details*/,
                                    std::vector<std::string> /*options*/,
                                    std::size_t /*default_index*/,
                                    std::uint8_t /*prompt_byte*/) override {
    return std::nullopt;
  }
  // Nobody can pick: without a current model the platform's first one is taken.
  std::optional<std::string> choose_model(
      const std::optional<std::string>& current,
      const std::vector<records::AvailableModel>& models) override {
    if (current || models.empty()) return std::nullopt;
    return models.front().id;
  }
  void show_header(const std::string& /*name*/, const std::string& /*model*/,
                   const std::string& /*short_folder*/,
                   const std::optional<coding::GitState>& /*git*/) override {}
  void set_mode(platform::SessionMode /*mode*/) override {}
  void attach_remote(std::shared_ptr<screen::RemoteLinkPort> /*link*/) override {}
  void set_budget(std::optional<std::string> /*text*/) override {}

  // The editor's requests and turns run through EditorRequests below, not the session loop: the
  // loop's part of the view is inert here.
  std::optional<std::string> next_request() override { return std::nullopt; }
  std::unique_ptr<session::TurnStop> stop_requested() override {
    return std::make_unique<NeverStop>();
  }
  std::shared_ptr<void> show_busy() override { return nullptr; }
  void withdraw_question() override {}
  void show_answer(std::string_view /*text*/) override {}
  void switch_mode(platform::SessionMode /*mode*/) override {}
  void show_help(const std::vector<session::HelpRow>& /*table*/) override {}
  void set_verbose(std::uint8_t /*setting*/) override {}
  void set_remote(bool /*on*/) override {}
  void set_model(std::string_view /*name*/) override {}
  void show_checklist(std::string_view /*goal*/,
                      const std::vector<agent::PlanItem>& /*items*/) override {}
  void show_bar_change(const coding::BarChange& /*change*/) override {}
  bool was_closed_remotely(std::string_view /*id*/) override { return false; }
  std::optional<platform::SessionMode> take_mode_request() override { return std::nullopt; }
  std::optional<std::string> take_pending_run(std::string_view /*key*/) override {
    return std::nullopt;
  }
  void on_run_event(coding::RunEvent /*event*/, platform::SessionMode& /*mode*/,
                    const coding::SharedToolboxContext& /*workspace*/,
                    bar::RunChecklist& /*checklist*/) override {}
  std::shared_ptr<screen::RemoteLinkPort> remote() override { return nullptr; }

 private:
  // A stop that only the end of the waiting task ends.
  class NeverStop final : public session::TurnStop {
   public:
    screen::StopRequest wait() override {
      base::Notify().wait();
      return {};
    }
  };
};

// The link's printer without a screen: its lines are dropped, never written to standard output.
class DiscardPrinter final : public remote::LinkPrinter {
 public:
  void print_line(std::string_view /*text*/) override {}
  void set_remote_mark(bool /*on*/) override {}
};

struct TurnDone {
  agent::AgentResult<agent::RunOutput> output;
};
struct StopOrder {};
using TurnEvent = std::variant<coding::RunEvent, TurnDone, StopOrder>;

std::string_view plan_word(agent::PlanStatus status) {
  switch (status) {
    case agent::PlanStatus::Active:
      return "active";
    case agent::PlanStatus::Done:
      return "done";
    case agent::PlanStatus::Failed:
      return "failed";
    case agent::PlanStatus::Pending:
      break;
  }
  return "pending";
}

class EditorRequests {
 public:
  EditorRequests(session::SessionState& state, std::shared_ptr<remote::RemoteLink> link)
      : state_(state), link_(std::move(link)) {
    auto [sender, receiver] = base::make_channel<TurnEvent>();
    inbox_ = std::move(receiver);
    inbox_sender_ = sender;
    // Run events of every turn reach the one inbox.
    forwarder_ = base::Task("acp-events", [events = std::move(state_.event_receiver),
                                           out = std::move(sender)]() mutable {
      while (auto event = events.recv()) {
        if (!out.send(TurnEvent{std::move(*event)})) return;
      }
    });
  }

  platform::ClientResult<void> run() {
    while (auto text = link_->next_input(false)) {
      if (*text == "/exit") break;
      link_->send(RemoteEntry{RemoteEntry::Request{*text}});
      link_->send(RemoteEntry{RemoteEntry::Busy{true}});
      turn(*text);
      link_->send(RemoteEntry{RemoteEntry::Busy{false}});
    }
    return {};
  }

 private:
  void show_problem(std::string_view text) {
    write_problem(text);
    link_->send(RemoteEntry{RemoteEntry::Problem{std::string(text)}});
  }

  agent::AgentResult<std::shared_ptr<agent::Agent>> build_agent() {
    auto provider = std::make_shared<agent::TracedProvider>(
        model::ServingProvider::from_env(state_.context->server, state_.model, state_.run_id,
                                         state_.context->token),
        state_.model);
    agent::AgentBuilder builder = state_.coding_config.build(provider, false)
                                      .config(state_.agent_settings)
                                      .background(state_.background);
    for (auto& tool : coding::build_toolbox(state_.workspace, state_.events, nullptr)) {
      builder = std::move(builder).tool(std::move(tool));
    }
    return std::move(builder).build();
  }

  void turn(const std::string& text) {
    auto built = build_agent();
    if (!built) return show_problem("ZORVI could not start: " + built.error().message());
    std::shared_ptr<agent::Agent> agent = std::move(*built);
    std::vector<base::Task> helpers;
    helpers.emplace_back("acp-stop", [link = link_, out = inbox_sender_]() mutable {
      if (link->next_control()) (void)out.send(TurnEvent{StopOrder{}});
    });
    agent::RunInput input{state_.conversation, state_.system_prompt};
    base::Task run("acp-agent", [agent, text, input = std::move(input),
                                 gate = std::make_shared<coding::TerminalGate>(state_.events),
                                 out = inbox_sender_]() mutable {
      agent::approval::GovernedScope governed(gate);
      auto output = agent->run(text, input);
      (void)out.send(TurnEvent{TurnDone{std::move(output)}});
    });
    while (auto event = inbox_.recv()) {
      if (auto* done = std::get_if<TurnDone>(&*event)) {
        finish(text, done->output);
        break;
      }
      if (std::holds_alternative<StopOrder>(*event)) {
        run.cancel();
        helpers.clear();
        show_problem(kStoppedProblem);
        break;
      }
      on_run_event(std::get<coding::RunEvent>(std::move(*event)), helpers);
    }
  }

  void finish(const std::string& text, const agent::AgentResult<agent::RunOutput>& output) {
    if (!output) return show_problem(output.error().message());
    link_->send(RemoteEntry{RemoteEntry::Answer{output->answer}});
    state_.conversation.push_back(model::ChatMessage::user(text));
    state_.conversation.push_back(model::ChatMessage::assistant(output->answer));
  }

  // Puts the question to the editor on a task of its own; `settle` gets the editor's choice.
  void ask(std::vector<base::Task>& helpers, std::string_view question, std::string_view label,
           std::string_view arg, std::move_only_function<void(bool)> settle) {
    std::string call = link_->ask(question, label, arg);
    helpers.emplace_back("acp-decision", [link = link_, call = std::move(call),
                                          settle = std::move(settle)]() mutable {
      settle(link->wait_decision(call));
    });
  }

  void on_run_event(coding::RunEvent event, std::vector<base::Task>& helpers) {
    std::visit(
        [&](auto& e) {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, coding::RunEvent::Approval>) {
            on_approval(e, helpers);
          } else if constexpr (std::is_same_v<E, coding::RunEvent::StepResult>) {
            link_->send(RemoteEntry{RemoteEntry::Result{e.output, e.failed}}, e.subagent);
          } else if constexpr (std::is_same_v<E, coding::RunEvent::Checklist>) {
            RemoteEntry::Checklist list{e.goal, {}};
            for (const auto& item : e.items) {
              list.items.push_back(
                  remote::RemotePlanItem{item.text, std::string(plan_word(item.status))});
            }
            link_->send(RemoteEntry{std::move(list)});
          } else if constexpr (std::is_same_v<E, coding::RunEvent::Answer>) {
            link_->send(RemoteEntry{RemoteEntry::Answer{e.text}}, e.subagent);
          } else if constexpr (std::is_same_v<E, coding::RunEvent::Proposal>) {
            if (e.reply.is_closed()) return;
            std::string details;
            for (const auto& line : e.details) details += (details.empty() ? "" : " ") + line;
            ask(helpers, e.question, e.label, details,
                [reply = std::move(e.reply)](bool allow) mutable { (void)reply.send(allow); });
          }
        },
        event.value);
  }

  void on_approval(coding::RunEvent::Approval& approval, std::vector<base::Task>& helpers) {
    // The asker of a stopped turn has gone: nothing to show or ask.
    if (approval.reply.is_closed()) return;
    const coding::ToolInvocation invocation{approval.tool, approval.arguments};
    const coding::ToolCallLabel shown = coding::tool_call_label(invocation);
    const coding::CallKind kind = coding::call_kind(approval.tool);
    const coding::GuardVerdict verdict =
        coding::guard_tool_call(state_.mode, kind, shown.argument, /*confined=*/false);
    link_->send(RemoteEntry{RemoteEntry::Step{shown.label, shown.argument, ""}}, approval.subagent);
    if (const auto* refuse = std::get_if<coding::GuardVerdict::Refuse>(&verdict.value)) {
      (void)approval.reply.send(
          agent::ApprovalDecision{agent::ApprovalDecision::Deny{refuse->text}});
      return;
    }
    if (verdict.is<coding::GuardVerdict::Allow>()) {
      (void)approval.reply.send(agent::ApprovalDecision{agent::ApprovalDecision::Allow{}});
      return;
    }
    if (auto preview = coding::edit_preview(*state_.workspace, invocation)) {
      link_->send(RemoteEntry{
          RemoteEntry::Diff{preview->first_line, preview->old_lines, preview->new_lines}});
    }
    const std::string_view question =
        kind == coding::CallKind::Command ? kRunQuestion : kEditQuestion;
    ask(helpers, question, shown.label, shown.argument,
        [reply = std::move(approval.reply)](bool allow) mutable {
          // A refused step carries no reason.
          (void)reply.send(allow ? agent::ApprovalDecision{agent::ApprovalDecision::Allow{}}
                                 : agent::ApprovalDecision{agent::ApprovalDecision::Deny{}});
        });
  }

  session::SessionState& state_;
  std::shared_ptr<remote::RemoteLink> link_;
  base::Receiver<TurnEvent> inbox_;
  base::Sender<TurnEvent> inbox_sender_;
  base::Task forwarder_;
};

}  // namespace

platform::ClientResult<void> run_for_editor(const std::filesystem::path& folder,
                                            const EditorStartRecord& record,
                                            base::OneShotSender<EditorHandle> ready,
                                            const EditorSessionOptions& options) {
  const platform::HttpClient client(record.server, record.token);
  std::error_code error;
  std::filesystem::path canonical = std::filesystem::canonical(folder, error);
  if (error)
    return std::unexpected(platform::ClientError::io(folder.string() + ": " + error.message()));

  auto view = std::make_unique<EditorView>();
  auto model = session::choose_model(client, *view, record.model);
  if (!model) return std::unexpected(std::move(model.error()));
  if (!*model) return {};

  std::optional<std::string> user_id;
  if (auto me = client.me()) user_id = me->user_id;

  const session::SessionContext context{folder, record.name, record.server, record.token,
                                        record.model};
  std::optional<remote::EditorLinkHandle> relay;
  session::SessionParts parts;
  parts.remote_link = [&](const session::RemoteLinkStart& start, session::SessionView&) {
    relay = remote::spawn_relay(start.terminal_id, start.server, start.token,
                                remote::LinkMeta{start.short_folder, start.host, start.model},
                                std::make_shared<DiscardPrinter>(), std::nullopt);
    return std::shared_ptr<screen::RemoteLinkPort>();
  };
  session::SessionState state = session::set_up(
      std::move(view), session::SessionOrigin::Local, std::move(canonical), std::move(**model),
      std::move(user_id), client, context, parts, options.setup);
  if (!relay) return {};
  (void)ready.send(EditorHandle{relay->command, std::move(relay->entries)});
  EditorRequests requests(state, relay->link);
  return requests.run();
}

}  // namespace zorvi::acp
