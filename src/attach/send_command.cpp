/*
 * Builds a POST of the command's JSON to the terminal's path plus "commands", and turns a failure
 * into a problem line and false.
 */
#include "attach/send_command.h"

namespace zorvi::attach {

platform::ClientResult<void> post_command(const platform::HttpClient& client,
                                          const platform::ApiPath& terminal,
                                          const remote::TerminalCommand& command) {
  auto sent = client.send_checked(
      client.plain_request("POST", terminal.below({"commands"})).json_body(command.to_json()));
  // The error moves out unchanged; on success the value held is dropped.
  if (!sent) return std::unexpected(std::move(sent.error()));
  return {};
}

bool send_command(FollowContext& context, const remote::TerminalCommand& command) {
  auto sent = post_command(context.client, context.terminal, command);
  if (sent) return true;
  context.screen.problem("Not sent: " + sent.error().display());
  return false;
}

}  // namespace zorvi::attach
