#include "attach/send_command.h"

#include "base/text/percent.h"

namespace zorvi::attach {

platform::ClientResult<void> post_command(const platform::HttpClient& client,
                                          std::string_view terminal_id,
                                          const remote::TerminalCommand& command) {
  const std::string path =
      "/api/v1/me/terminals/" + base::text::encode_component(terminal_id) + "/commands";
  auto sent = client.send_checked(client.plain_request("POST", path).json_body(command.to_json()));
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
