#include "acp/coding_session.h"

#include <memory>
#include <optional>
#include <utility>

#include "screen/remote_link_port.h"
#include "screen/session_screen.h"
#include "session/linked_parts.h"
#include "session/model_choice.h"
#include "session/screen_view.h"

namespace zorvi::acp {

namespace {

// The relay as the session screen sees it. The relay is the editor's only view of the session,
// so it is never switched off: after `/remote off` the editor would otherwise wait for entries
// that never come.
class EditorPort final : public screen::ForwardingLinkPort {
 public:
  using ForwardingLinkPort::ForwardingLinkPort;
  void set_remote_on(bool /*on*/) override {}
};

}  // namespace

platform::ClientResult<void> run_for_editor(const std::filesystem::path& folder,
                                            const EditorStartRecord& record,
                                            base::OneShotSender<EditorHandle> ready,
                                            const EditorSessionOptions& options) {
  const platform::HttpClient client(record.server, record.token);

  // Verbose is off as on every screen without a terminal: an editor that wants each step, result
  // and plan asks for them with `/verbose`.
  auto view = std::make_unique<session::ScreenView>(screen::SessionScreen::without_screen());

  auto model = session::choose_model(client, *view, record.model);
  if (!model) return std::unexpected(std::move(model.error()));
  if (!*model) return {};

  std::optional<std::string> user_id;
  if (auto me = client.me()) user_id = me->user_id;

  const session::SessionContext context{folder, record.name, record.server, record.token,
                                        record.model};
  // Outlives the session state: dropping it ends the relay and with it the editor's entries.
  std::optional<remote::EditorLinkHandle> relay;
  session::LinkedOptions linked;
  linked.link = options.link;
  linked.loop = options.loop;
  // The agent bar and the loop as in every session; the link is the relay.
  session::SessionParts parts = session::linked_parts(std::move(linked));
  parts.remote_link = [&](const session::RemoteLinkStart& start, session::SessionView& shown) {
    relay =
        remote::spawn_relay(start.terminal_id, start.server, session::token_or_none(start.token),
                            remote::LinkMeta{start.short_folder, start.host, start.model},
                            screen::link_printer(shown.session_screen()->printer()),
                            session::link_journal(start.journal), options.link);
    // An editor that no longer waits is no reason to stop: the session goes on.
    (void)ready.send(EditorHandle{relay->command, std::move(relay->entries)});
    return std::shared_ptr<screen::RemoteLinkPort>(std::make_shared<EditorPort>(relay->link));
  };
  return session::run(std::move(view), session::SessionOrigin::Editor, folder, std::move(**model),
                      std::move(user_id), client, context, parts, options.setup);
}

}  // namespace zorvi::acp
