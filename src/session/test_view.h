// A SessionView for tests: answers choices from a script and remembers what was shown.
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "session/session_view.h"
#include "session/test_notices.h"

namespace zorvi::session::testing {

class ScriptedView final : public SessionView {
 public:
  struct Shown {
    std::vector<std::string> notes;
    std::vector<std::string> problems;
    std::vector<std::string> questions;  // titles of the choices put
    std::vector<std::vector<std::string>> question_details;
    std::vector<std::vector<std::string>> model_pickers;  // the ids offered
    std::vector<std::string> headers;                     // "{name}|{model}|{folder}"
    std::vector<int> modes;
    std::vector<std::optional<std::string>> budgets;
    int links_attached = 0;
  };

  explicit ScriptedView(Shown& shown) : shown_(shown) {}

  // The answers of the next choices and model pickers, in order; none when the script is out.
  std::deque<std::optional<std::size_t>> choices;
  std::deque<std::optional<std::string>> models;

  void note(std::string_view text) override { shown_.notes.emplace_back(text); }
  void problem(std::string_view text) override { shown_.problems.emplace_back(text); }
  std::optional<std::size_t> choose(screen::StyledLine title,
                                    std::vector<screen::StyledLine> details,
                                    std::vector<std::string> /*options*/,
                                    std::size_t /*default_index*/,
                                    std::uint8_t /*prompt_byte*/) override {
    shown_.questions.push_back(title.text());
    std::vector<std::string> texts;
    for (const auto& line : details) texts.push_back(line.text());
    shown_.question_details.push_back(std::move(texts));
    if (choices.empty()) return std::nullopt;
    auto answer = choices.front();
    choices.pop_front();
    return answer;
  }
  std::optional<std::string> choose_model(
      const std::optional<std::string>& /*current*/,
      const std::vector<records::AvailableModel>& offered) override {
    std::vector<std::string> ids;
    for (const auto& model : offered) ids.push_back(model.id);
    shown_.model_pickers.push_back(std::move(ids));
    if (models.empty()) return std::nullopt;
    auto answer = models.front();
    models.pop_front();
    return answer;
  }
  void show_header(const std::string& name, const std::string& model,
                   const std::string& short_folder,
                   const std::optional<coding::GitState>& /*git*/) override {
    shown_.headers.push_back(name + "|" + model + "|" + short_folder);
  }
  void set_mode(platform::SessionMode mode) override {
    shown_.modes.push_back(static_cast<int>(mode));
  }
  void attach_remote(std::shared_ptr<screen::RemoteLinkPort> /*link*/) override {
    ++shown_.links_attached;
  }
  void set_budget(std::optional<std::string> text) override {
    shown_.budgets.push_back(std::move(text));
  }

 private:
  Shown& shown_;
};

}  // namespace zorvi::session::testing
