#include "attach/send_command.h"

namespace zorvi::attach {

platform::ClientResult<void> post_command(const platform::HttpClient& client,
                                          std::string_view terminal_id,
                                          const remote::TerminalCommand& command) {
  auto path = platform::segment_path("/api/v1/me/terminals/", terminal_id, "/commands");
  if (!path) return std::unexpected(std::move(path.error()));
  auto sent = client.send_checked(client.plain_request("POST", *path).json_body(command.to_json()));
  if (!sent) return std::unexpected(std::move(sent.error()));
  return {};
}

bool send_command(FollowContext& context, const remote::TerminalCommand& command) {
  auto sent = post_command(context.client, context.terminal_id, command);
  if (sent) return true;
  context.screen.problem("Not sent: " + sent.error().display());
  return false;
}

}  // namespace zorvi::attach
