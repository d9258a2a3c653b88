/*
 * Turns a list of models into the chooser's texts and a typed answer back into a model id. Both
 * kinds of rows take their detail from one helper, so place counts and the in-use mark read alike.
 * Inline rows are numbered from 1 in list order and read_model_answer counts the same way, so both
 * need the same list in the same order.
 */
#include "screen/model_chooser.h"

#include <fmt/format.h>

#include "base/text/white_space.h"
#include "model/provider_settings.h"

namespace zorvi::screen {

std::string model_choice_detail(const records::AvailableModel& model,
                                const std::optional<std::string>& current) {
  std::string places =
      model.workers == 1 ? std::string("1 place") : fmt::format("{} places", model.workers);
  if (current && *current == model.id) return fmt::format("{} · in use", places);
  return places;
}

StyledLine model_chooser_title() {
  return StyledLine::single("Choose a model", kStrong).push(" — these are running right now", kDim);
}

std::vector<std::string> model_options(const std::vector<records::AvailableModel>& models,
                                       const std::optional<std::string>& current) {
  std::vector<std::string> options;
  options.reserve(models.size());
  for (const auto& m : models) {
    options.push_back(fmt::format("{}   {}", m.id, model_choice_detail(m, current)));
  }
  return options;
}

std::vector<StyledLine> inline_model_rows(const std::vector<records::AvailableModel>& models,
                                          const std::optional<std::string>& current) {
  std::vector<StyledLine> rows;
  rows.reserve(models.size());
  for (std::size_t i = 0; i < models.size(); ++i) {
    const std::string numbered = fmt::format("{}. {}", i + 1, models[i].id);
    const bool in_use = current && *current == models[i].id;
    StyledLine row = in_use ? StyledLine::single(fmt::format("› {}", numbered), kAccent)
                            : StyledLine::single(fmt::format("  {}", numbered), kPlain);
    row.push(fmt::format("  {}", model_choice_detail(models[i], current)), kDim);
    rows.push_back(std::move(row));
  }
  return rows;
}

ModelAnswer read_model_answer(const std::vector<records::AvailableModel>& models,
                              const std::optional<std::string>& current, std::string_view answer) {
  const std::string_view text = base::text::trim(answer);
  if (text.empty()) {
    // An empty answer chooses nothing while a model is current. Without one it takes the first
    // model, and the check for an empty list keeps front() from being called on it.
    if (current || models.empty()) return {false, std::nullopt};
    return {false, models.front().id};
  }
  // Numbers are tried before ids, so an id that reads as a number within the list is taken as a
  // position. With three models "03" gives index 2, while "4" falls through to the ids.
  if (auto n = model::parse_setting_u64(text); n && *n >= 1 && *n <= models.size()) {
    return {false, models[*n - 1].id};
  }
  for (const auto& m : models) {
    if (m.id == text) return {false, m.id};
  }
  return {true, std::nullopt};
}

}  // namespace zorvi::screen
