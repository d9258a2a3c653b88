#include "session/screen_view.h"

#include <gtest/gtest.h>

#include <vector>

namespace zorvi::session {
namespace {

using screen::ScreenPrompt;
using screen::ScreenUpdate;

// A full screen whose thread answers every choice with `answer` (none: it takes the prompt down
// unanswered) and remembers what it was asked.
struct FakeFullScreen {
  struct Asked {
    std::string title;
    std::vector<std::string> options;
    std::size_t highlighted = 0;
    screen::Style style = 0;
  };

  explicit FakeFullScreen(std::optional<std::size_t> answer) {
    auto [sender, receiver] = base::make_channel<ScreenUpdate>();
    // The thread keeps `this`, so the object must stay where it was built while the thread runs.
    base::Task thread("zorvi-screen", [this, answer, receiver = std::move(receiver)]() mutable {
      while (auto update = receiver.recv()) {
        if (std::holds_alternative<ScreenUpdate::Shutdown>(update->value)) return;
        auto* ask = std::get_if<ScreenUpdate::Ask>(&update->value);
        if (!ask) continue;
        auto& choice = std::get<ScreenPrompt::Choice>(ask->prompt.value);
        asked.push_back({choice.title.text(), choice.options, choice.picker.index, choice.style});
        if (answer) {
          choice.reply.send(*answer);
        } else {
          std::move(ask->prompt).cancel();
        }
      }
    });
    view.emplace(screen::SessionScreen::with_full(
        std::move(sender), std::make_shared<screen::StopWatch>(0), std::move(thread)));
  }

  std::vector<Asked> asked;
  // Declared after `asked` so that it is destroyed first: the thread is joined before the vector
  // it writes to goes.
  std::optional<ScreenView> view;
};

// Option 1 is highlighted while the first test's thread answers 0, so a result of 0 comes from the
// reply, not from the preselection.
std::optional<std::size_t> ask(ScreenView& view) {
  return view.choose(screen::StyledLine::single("Work in this folder?", screen::kStrong), {},
                     {"Yes, work here", "No, leave"}, 1, 3);
}

TEST(ScreenViewOnTheFullScreen, PutsTheChoiceToTheScreenThreadAndWaitsForItsAnswer) {
  FakeFullScreen full(0);
  EXPECT_EQ(ask(*full.view), 0u);
  // `asked` has no lock, so it is read only after the join.
  full.view.reset();  // joins the thread
  ASSERT_EQ(full.asked.size(), 1u);
  EXPECT_EQ(full.asked[0].title, "Work in this folder?");
  EXPECT_EQ(full.asked[0].options, (std::vector<std::string>{"Yes, work here", "No, leave"}));
  EXPECT_EQ(full.asked[0].highlighted, 1u);
  EXPECT_EQ(full.asked[0].style, 3);
}

TEST(ScreenViewOnTheFullScreen, APromptTakenDownUnansweredIsNoAnswer) {
  FakeFullScreen full(std::nullopt);
  EXPECT_EQ(ask(*full.view), std::nullopt);
}

TEST(ScreenViewWithoutAScreen, NobodyIsAsked) {
  ScreenView view(screen::SessionScreen::without_screen());
  EXPECT_EQ(ask(view), std::nullopt);
}

}  // namespace
}  // namespace zorvi::session
