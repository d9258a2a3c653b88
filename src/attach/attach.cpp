/*
 * Picks one of the person's running sessions and shows it live: a background task reads the entry
 * stream into a channel while follow works on the receiving end. A failed listing, an unusable id
 * or a screen that does not open returns before that task exists. When no single session is
 * chosen, the listing is printed and the run still succeeds.
 */
#include "attach/attach.h"

#include <fmt/format.h>

#include "attach/follow.h"
#include "attach/sessions.h"
#include "base/sync/task.h"
#include "remote/remote_link.h"

namespace zorvi::attach {

platform::ClientResult<void> run(std::string_view name, std::string_view server,
                                 std::string_view token, const std::optional<std::string>& which,
                                 const AttachIo& io) {
  const platform::HttpClient client(server, std::string(token));
  auto sessions = list_sessions(client);
  if (!sessions) return std::unexpected(std::move(sessions.error()));
  const std::optional<TerminalSummary> chosen = pick_session(*sessions, which);
  if (!chosen) {
    print_sessions(io.out, io.terminal, *sessions, which);
    return {};
  }
  // Every request of the follow goes below the session's own path: an id that cannot be one
  // segment of it is refused before anything is shown or sent.
  auto terminal = remote::terminal_path(chosen->id);
  if (!terminal) return std::unexpected(std::move(terminal.error()));

  auto opened = io.open_screen();
  if (!opened) return std::unexpected(platform::ClientError::io(opened.error().message));
  const screen::SessionScreen& screen = *opened;
  screen.show_header(fmt::format("{} on {}", chosen->folder, chosen->host), chosen->model, name,
                     std::nullopt);
  screen.note(std::nullopt, kFollowing);

  auto [sender, receiver] = base::make_channel<FollowMessages>();
  const platform::HttpClient stream_client(server, std::string(token));
  // stream_client and terminal are captured by reference, so they are declared before the task and
  // destroyed after it. The limits are copied, and the sender moves into the stream.
  base::Task stream_task("zorvi-attach-stream",
                         [stream = EntryStream(std::move(sender)), &stream_client, &terminal,
                          limits = io.limits]() mutable {
                           stream.run(stream_client, *terminal, limits);
                         });

  FollowContext context{screen, client, *terminal};
  follow(context, std::move(receiver));

  // The person can leave while the session keeps running; uncancelled, the stream would go on
  // reconnecting.
  stream_task.cancel();
  return {};
}

}  // namespace zorvi::attach
