#include "app/placed_command.h"

#include <filesystem>
#include <system_error>

#include "base/text/utf8.h"
#include "platform/config.h"
#include "platform/http_client.h"
#include "remote/placed_start.h"
#include "screen/session_screen.h"
#include "session/model_choice.h"
#include "session/screen_view.h"

namespace zorvi::app {

namespace fs = std::filesystem;

platform::ClientResult<void> run_placed(std::ostream& out, int input_fd,
                                        session::LinkedOptions options) {
  auto start = remote::read_placed_start(input_fd);
  if (!start) return std::unexpected(std::move(start.error()));
  if (start->confine)
    return std::unexpected(platform::ClientError::other(std::string(remote::kConfineRefused)));

  std::error_code error;
  const fs::path current = fs::current_path(error);
  if (error) return std::unexpected(platform::ClientError::io(error.message()));
  const fs::path folder = fs::canonical(current, error);
  if (error) {
    return std::unexpected(platform::ClientError::io(base::text::decode_lossy(current.native()) +
                                                     ": " + error.message()));
  }

  // The start's server, never the configuration's: the token belongs to it. Checked as every
  // command's is, so a broken one is named as the start's setting before anything is sent.
  if (auto usable = platform::check_server_address(start->server, kStartServerSetting); !usable) {
    return std::unexpected(std::move(usable.error()));
  }
  const platform::HttpClient client(start->server, start->token);
  auto me = client.me();
  if (!me) return std::unexpected(std::move(me.error()));

  auto view = std::make_unique<session::ScreenView>(screen::SessionScreen::without_screen());
  auto model = session::choose_model(client, *view, start->model);
  if (!model) return std::unexpected(std::move(model.error()));
  if (!*model) return {};

  const session::SessionContext context{current,      me->name,     start->server,
                                        start->token, start->model, *start};
  // Called once, from the link's task; the session writes nothing else to standard output.
  options.on_attached = [&out] {
    out << "attached\n";
    out.flush();
  };
  return session::run(std::move(view), session::SessionOrigin::Placed, folder, std::move(**model),
                      me->user_id, client, context, session::linked_parts(std::move(options)));
}

}  // namespace zorvi::app
