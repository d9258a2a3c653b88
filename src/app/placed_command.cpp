#include "app/placed_command.h"

#include <filesystem>
#include <system_error>

#include "app/dispatch.h"
#include "platform/http_client.h"
#include "remote/placed_start.h"

namespace zorvi::app {

platform::ClientResult<void> run_placed(int input_fd) {
  auto start = remote::read_placed_start(input_fd);
  if (!start) return std::unexpected(std::move(start.error()));
  if (start->confine)
    return std::unexpected(platform::ClientError::other(std::string(remote::kConfineRefused)));
  std::error_code error;
  (void)std::filesystem::current_path(error);  // the session's folder
  if (error) return std::unexpected(platform::ClientError::io(error.message()));
  // The start's server, never the configuration's: the token belongs to it.
  const platform::HttpClient client(start->server, start->token);
  auto me = client.me();
  if (!me) return std::unexpected(std::move(me.error()));
  return std::unexpected(not_available("zorvi --remote"));
}

}  // namespace zorvi::app
