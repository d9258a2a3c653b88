/*
 * Account checks fill the start record first; only then are the protocol streams taken and handed
 * to a blocking serve loop.
 */
#include "acp/acp_command.h"

#include "acp/editor.h"
#include "acp/editor_channel.h"
#include "os/protocol_streams.h"

namespace zorvi::acp {

platform::ClientResult<void> run_acp(const std::optional<std::string>& model,
                                     std::string_view server, const platform::CliConfig& config,
                                     const EditorSessionOptions& options) {
  auto token = platform::require_token(config);
  if (!token) return std::unexpected(std::move(token.error()));
  auto me = platform::client_from_config(server, config).me();
  if (!me) return std::unexpected(std::move(me.error()));
  // An empty model is passed on as it is; the session chooses one when it starts.
  const EditorStartRecord record{me->name, std::string(server), *token, model};

  auto streams = os::ProtocolStreams::take();
  if (!streams) return std::unexpected(platform::ClientError::io(streams.error().message()));
  auto opened = EditorChannel::open(streams->input(), streams->output());
  // serve runs this starter on a session's own thread, so it holds a copy of the options.
  serve(opened.channel, std::move(opened.incoming), record,
        [options](const std::filesystem::path& folder, const EditorStartRecord& start,
                  base::OneShotSender<EditorHandle> ready) {
          return run_for_editor(folder, start, std::move(ready), options);
        });
  // A session that fails to start is answered to the editor as an error and leaves this result a
  // success.
  return {};
}

}  // namespace zorvi::acp
