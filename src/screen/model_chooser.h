// Choosing one of the models the platform runs right now: the texts of the chooser and how a
// typed answer picks a model. `SessionScreen::choose_model` puts the question on whichever
// screen the session has.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/models.h"
#include "screen/styled_line.h"

namespace zorvi::screen {

// "1 place" / "{n} places", followed by " · in use" for the model named `current` (same bytes).
std::string model_choice_detail(const records::AvailableModel& model,
                                const std::optional<std::string>& current);

// "Choose a model" (strong) and " — these are running right now" (dim).
StyledLine model_chooser_title();

// The full screen's option texts: "{name}   {detail}".
std::vector<std::string> model_options(const std::vector<records::AvailableModel>& models,
                                       const std::optional<std::string>& current);
// The inline screen's rows: "  {n}. {name}" or, for the model in use, "› {n}. {name}" (accent),
// each followed by "  {detail}" (dim).
std::vector<StyledLine> inline_model_rows(const std::vector<records::AvailableModel>& models,
                                          const std::optional<std::string>& current);

// What a typed answer (untrimmed) means on the inline screen.
struct ModelAnswer {
  bool ask_again = false;
  std::optional<std::string> chosen;  // when not asking again; none: no choice
};
ModelAnswer read_model_answer(const std::vector<records::AvailableModel>& models,
                              const std::optional<std::string>& current, std::string_view answer);

}  // namespace zorvi::screen
