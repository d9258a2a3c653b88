/*
 * Checks the chooser's texts and the reading of typed answers against one list of three models,
 * whose place counts 1, 2 and 0 cover the singular, the plural and zero. Inline rows are compared
 * span by span, so a changed style fails as well as a changed text.
 */
#include "screen/model_chooser.h"

#include <gtest/gtest.h>

namespace zorvi::screen {
namespace {

const std::vector<records::AvailableModel> kModels = {{"a", 1}, {"b", 2}, {"c", 0}};

TEST(ModelChooser, DetailsAndOptions) {
  EXPECT_EQ(model_options(kModels, std::string("b")),
            (std::vector<std::string>{"a   1 place", "b   2 places · in use", "c   0 places"}));
  // Names are compared as exact bytes.
  EXPECT_EQ(model_choice_detail({"b", 2}, std::string("B")), "2 places");
  EXPECT_EQ(model_choice_detail({"b", 1}, std::nullopt), "1 place");
  EXPECT_EQ(model_chooser_title().text(), "Choose a model — these are running right now");
}

TEST(ModelChooser, InlineRows) {
  const auto rows = inline_model_rows(kModels, std::string("b"));
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].spans(), (std::vector<Span>{{"  1. a", kPlain}, {"  1 place", kDim}}));
  EXPECT_EQ(rows[1].spans(),
            (std::vector<Span>{{"› 2. b", kAccent}, {"  2 places · in use", kDim}}));
}

TEST(ModelChooser, TypedAnswers) {
  struct Case {
    std::optional<std::string> current;
    std::string answer;
    bool ask_again;
    std::optional<std::string> chosen;
  };
  const std::optional<std::string> b = "b";
  // "3", " +3 " and "03" all land on index 2. "4" and "0" parse but miss the range 1 to 3, then
  // match no id, so they ask again.
  const std::vector<Case> cases = {
      {b, "3", false, "c"},
      {b, " +3 ", false, "c"},
      {b, "03", false, "c"},
      {b, "4", true, {}},
      {b, "0", true, {}},
      {b, "-1", true, {}},
      {b, "B", true, {}},
      {b, "b", false, "b"},
      {b, "", false, {}},
      {{}, "  ", false, "a"},
      {b, "99999999999999999999999", true, {}},
  };
  for (const Case& c : cases) {
    const ModelAnswer got = read_model_answer(kModels, c.current, c.answer);
    EXPECT_EQ(got.ask_again, c.ask_again) << c.answer;
    EXPECT_EQ(got.chosen, c.chosen) << c.answer;
  }
  // With no model in use an empty answer would take the first one, but this list has none to give.
  EXPECT_EQ(read_model_answer({}, std::nullopt, "").chosen, std::nullopt);
}

}  // namespace
}  // namespace zorvi::screen
