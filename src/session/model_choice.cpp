/*
 * Settles the model in steps of rising cost, each returning as soon as it has an answer, so the
 * person is asked only when several models run and none is the default. An empty optional means
 * that no model was settled.
 */
#include "session/model_choice.h"

namespace zorvi::session {

platform::ClientResult<std::optional<std::string>> choose_model(
    const platform::HttpClient& client, SessionView& view,
    const std::optional<std::string>& named) {
  if (named) return named;
  auto available = client.available_models();
  if (!available) return std::unexpected(std::move(available.error()));
  if (available->default_model) return std::move(available->default_model);
  switch (available->models.size()) {
    case 0:
      view.problem(kNoModelsRunning);
      return std::nullopt;
    case 1:
      return std::move(available->models.front().id);
    default:
      return view.choose_model(std::nullopt, available->models);
  }
}

}  // namespace zorvi::session
