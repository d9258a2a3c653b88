#include "session/session_start.h"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>

#include "base/text/utf8.h"
#include "platform/sign_in_check.h"
#include "platform/trusted_folders.h"
#include "session/interruptible.h"
#include "session/model_choice.h"
#include "session/project_context.h"

namespace zorvi::session {

namespace {

namespace fs = std::filesystem;
using platform::ClientError;
using platform::ClientResult;

// Asks the trust prompt; true when the person chose to work here.
bool ask_trust(SessionView& view, const fs::path& folder) {
  std::vector<screen::StyledLine> details;
  details.push_back(screen::StyledLine::single(display_path(folder), screen::kLabel));
  details.push_back(screen::StyledLine::single(kTrustDetail1, screen::kPlain));
  details.push_back(screen::StyledLine::single(kTrustDetail2, screen::kPlain));
  const auto answer =
      view.choose(screen::StyledLine::single(kTrustTitle, screen::kStrong), std::move(details),
                  {std::string(kTrustYes), std::string(kTrustNo)}, 1, 3);
  return answer == 0u;
}

// Whether zorvi may work in `folder`: trusted already, or the person says so now (it is then
// remembered, or a note says why it could not be).
bool trusted_here(SessionView& view, const fs::path& folder) {
  platform::TrustedFolders trusted = platform::TrustedFolders::load();
  if (trusted.contains(folder)) return true;
  if (!ask_trust(view, folder)) return false;
  if (auto added = trusted.add(folder); !added) {
    view.note(fmt::format(fmt::runtime(kAskedAgain), added.error().message));
  }
  return true;
}

}  // namespace

ClientResult<void> code_command(const std::optional<std::string>& model, std::string_view server,
                                platform::CliConfig& config, const CodeStart& start) {
  auto signed_in = platform::ensure_signed_in(server, config, start.sign_in);
  if (!signed_in) return std::unexpected(std::move(signed_in.error()));

  std::error_code error;
  const fs::path current = fs::current_path(error);
  if (error) return std::unexpected(ClientError::io(error.message()));

  SessionContext context{current, signed_in->me.name, std::string(server),
                         config.token.value_or(""), model};

  const fs::path folder = fs::canonical(current, error);
  if (error) {
    return std::unexpected(ClientError::io(
        fmt::format("{}: {}", base::text::decode_lossy(current.native()), error.message())));
  }

  auto opened = start.open_screen();
  if (!opened) return std::unexpected(std::move(opened.error()));
  std::unique_ptr<SessionView> view = std::move(*opened);

  // From here until the session first waits for a request, Ctrl-C ends the start as leaving the
  // trust question does. On the inline screen it comes as SIGINT whenever no keys are read (the
  // model list, the account, the set-up's checks), so every wait runs against it, from the
  // moment the screen opened.
  std::unique_ptr<TurnStop> interrupt = view->interrupt_stop(view->opened_at());
  bool stays = false;
  ClientResult<std::optional<std::string>> chosen = std::nullopt;
  std::optional<std::string> user_id;
  const bool waited = unless_interrupted(*interrupt, [&] {
    stays = trusted_here(*view, folder);
    if (!stays) return;
    chosen = choose_model(signed_in->client, *view, model);
    if (!chosen || !*chosen) return;
    if (auto me = signed_in->client.me()) user_id = std::move(me->user_id);
  });
  if (!waited || !stays) {
    view->note(kNotStarted);
    return {};
  }
  if (!chosen) return std::unexpected(std::move(chosen.error()));
  if (!*chosen) return {};

  return run(std::move(view), SessionOrigin::Local, folder, std::move(**chosen), std::move(user_id),
             signed_in->client, context, start.parts, start.limits, std::move(interrupt));
}

}  // namespace zorvi::session
