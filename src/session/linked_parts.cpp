/*
 * Builds the closures a session is assembled from: one makes the remote link, one makes the agent
 * bar, and one runs the loop with the bar's hooks filled in. The three share one heap copy of the
 * options, so they can be called after linked_parts has returned. The bar is handed over as a
 * shared_ptr<void>, which loop_bar casts back to BarParts without a check, so `state.agent_bar`
 * must hold nothing else.
 */
#include "session/linked_parts.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bar/agents_command.h"
#include "bar/repeat_command.h"
#include "bar/run_checklist.h"
#include "bar/session_bar_screen.h"
#include "base/sync/task.h"
#include "screen/remote_link_port.h"
#include "screen/session_screen.h"
#include "session/run_journal.h"

namespace zorvi::session {

namespace {

// The link's notices when the view has no session screen: dropped.
class DroppingPrinter final : public remote::LinkPrinter {
 public:
  void print_line(std::string_view /*text*/) override {}
  void set_remote_mark(bool /*on*/) override {}
};

// The screens' port onto the link, holding the link's tasks (and a placed session's "attached"
// task) for as long as the port lives.
class HeldLinkPort final : public screen::ForwardingLinkPort {
 public:
  // The base class is initialised before the members, so it reads `handle.link` while the handle
  // is still whole; only then is the handle moved.
  HeldLinkPort(remote::RemoteLinkHandle handle, base::Task attached)
      : ForwardingLinkPort(handle.link),
        handle_(std::move(handle)),
        attached_(std::move(attached)) {}

 private:
  // Members are destroyed in reverse order of declaration, so this one must stay above
  // `attached_`.
  remote::RemoteLinkHandle handle_;
  base::Task attached_;  // stopped before the link's tasks go
};

// The agent bar of a session: its client and the screen it draws on.
struct BarParts {
  // The client is connected with `*screen`, so the screen is made first and, being declared first,
  // is destroyed last.
  std::unique_ptr<bar::SessionBarScreen> screen;
  std::optional<bar::AgentBarClient> client;
};

// Each hook holds a share of `parts`, which keeps the bar alive as long as the hook. `state` is
// captured by reference and must outlive the hooks that use it. Without a connected bar the result
// is a default LoopBar.
LoopBar loop_bar(SessionState& state) {
  auto parts = std::static_pointer_cast<BarParts>(state.agent_bar);
  LoopBar hooks;
  if (!parts || !parts->client) return hooks;
  hooks.start_checklist = [parts, &state](std::string run_key, std::uint32_t turn) {
    std::optional<std::string> terminal;
    // Looked up at each start and not when the hooks are made, so a checklist carries the id the
    // link has at that moment, or none without a link.
    if (state.remote_link) terminal = state.remote_link->remote_id();
    return bar::RunChecklist::start(*parts->client, std::move(run_key), turn, std::move(terminal));
  };
  hooks.set_running = [parts](bool running) { parts->client->set_running(running); };
  hooks.refresh_if_any = [parts] { parts->client->refresh_if_any(*parts->screen); };
  hooks.context_block = [parts] { return parts->client->context_block(); };
  hooks.running_task = [parts]() -> std::optional<screen::RunningTask> {
    std::optional<coding::CardRow> row = parts->client->working_row();
    if (!row) return std::nullopt;
    return screen::RunningTask{row->text, row->percent, row->due};
  };
  hooks.agents = [parts](std::string_view rest) {
    bar::agents_command(*parts->client, rest, *parts->screen);
  };
  hooks.repeat = [parts, &state](std::string_view rest) {
    // The command does nothing in a session without a repeat state.
    if (state.repeat) bar::repeat_command(*state.repeat, rest, *parts->screen);
  };
  return hooks;
}

}  // namespace

// The `forget` closure owns a share of the journal, so it still works after the caller has let go
// of its own. It turns the journal's result round: a failure becomes the error message, and
// success becomes an empty optional.
std::optional<remote::JournalFolder> link_journal(const std::shared_ptr<RunJournal>& journal) {
  if (!journal) return std::nullopt;
  remote::JournalFolder folder;
  // A journal without a folder gives an empty path, while `forget` is set all the same.
  folder.folder = journal->folder().value_or(std::filesystem::path());
  folder.forget = [journal](const std::vector<std::string>& runs) -> std::optional<std::string> {
    auto forgotten = run_journal::forget(*journal, runs);
    if (!forgotten) return forgotten.error().message;
    return std::nullopt;
  };
  return folder;
}

SessionParts linked_parts(LinkedOptions options) {
  auto shared = std::make_shared<LinkedOptions>(std::move(options));
  SessionParts parts;

  parts.remote_link = [shared](const RemoteLinkStart& start,
                               SessionView& view) -> std::shared_ptr<screen::RemoteLinkPort> {
    std::shared_ptr<remote::LinkPrinter> printer;
    if (screen::SessionScreen* screen = view.session_screen()) {
      printer = screen::link_printer(screen->printer());
    } else {
      printer = std::make_shared<DroppingPrinter>();
    }
    remote::RemoteLinkHandle handle =
        remote::spawn_tasks(start.terminal_id, start.server, token_or_none(start.token),
                            remote::LinkMeta{start.short_folder, start.host, start.model},
                            std::move(printer), link_journal(start.journal), shared->link);
    // Stays an empty task unless the session is placed and a callback was given.
    base::Task attached;
    if (start.placed && shared->on_attached) {
      // `first_online` leaves the handle here, before the rest of the handle moves into the port
      // below.
      attached = base::Task("zorvi-attached", [signal = std::move(handle.first_online),
                                               on_attached = shared->on_attached]() mutable {
        // A wait that ends without the signal writes no line.
        if (signal.wait()) on_attached();
      });
    }
    return std::make_shared<HeldLinkPort>(std::move(handle), std::move(attached));
  };

  parts.agent_bar = [shared](SessionState& state) -> std::shared_ptr<void> {
    screen::SessionScreen* screen = state.view->session_screen();
    // Without a screen or a platform context there is no bar, and the null pointer makes loop_bar
    // return its default hooks.
    if (screen == nullptr || state.context == nullptr) return nullptr;
    auto bar_parts = std::make_shared<BarParts>();
    bar_parts->screen = std::make_unique<bar::SessionBarScreen>(*screen, screen->update_sender());
    bar_parts->client.emplace(
        bar::AgentBarClient::connect(state.context->server, token_or_none(state.context->token),
                                     state.events, *bar_parts->screen, shared->bar));
    bar_parts->client->refresh_card(*bar_parts->screen, /*announce=*/false);
    return bar_parts;
  };

  parts.loop = [shared](SessionState& state) -> platform::ClientResult<void> {
    // Each run fills a copy, because the hooks refer to this run's `state` and must not stay
    // behind in the shared options.
    LoopParts loop = shared->loop;
    loop.bar = loop_bar(state);
    auto result = run_loop(state, loop);
    // What the link still holds gets a moment to reach the Terminal page.
    if (state.remote_link) state.remote_link->flush();
    return result;
  };
  return parts;
}

}  // namespace zorvi::session
