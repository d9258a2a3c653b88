/*
 * Checks a picker's starting state, its response to keys, the hint line and the drawn block. Each
 * case of the key table starts a fresh choosing picker of three answers and compares the whole
 * resulting state, so a key that should do nothing must leave phase, index and count as they were.
 */
#include "screen/picker.h"

#include <gtest/gtest.h>

#include <vector>

namespace zorvi::screen {
namespace {

using os::Key;
using os::KeyCode;
using Phase = PickerState::Phase;

TEST(PickerState, StartsWithinItsAnswers) {
  // Index 7 is past three answers and is cut to 3 - 1 = 2.
  EXPECT_EQ(PickerState::start(3, 7), (PickerState{Phase::Choosing, 2, 3}));
  EXPECT_EQ(PickerState::start(3, 1), (PickerState{Phase::Choosing, 1, 3}));
  EXPECT_EQ(PickerState::start(0, 0).phase, Phase::Cancelled);
}

TEST(PickerKey, Table) {
  // picker_key acts on Press alone, so this Down must leave the highlight at 0 where a pressed one
  // moves it to 1.
  Key repeat = Key::of(KeyCode::Down);
  repeat.kind = os::KeyKind::Repeat;
  struct Case {
    const char* name;
    std::size_t index;  // of three answers
    Key key;
    PickerState want;
  };
  // The highlight stops at the ends instead of wrapping: up at 0 stays 0, down at 2 stays 2.
  // Cancelling resets the index to 0 even from 1, while the count of 3 is kept.
  const std::vector<Case> cases = {
      {"up at the first", 0, Key::of(KeyCode::Up), {Phase::Choosing, 0, 3}},
      {"down at the last", 2, Key::of(KeyCode::Down), {Phase::Choosing, 2, 3}},
      {"down", 0, Key::of(KeyCode::Down), {Phase::Choosing, 1, 3}},
      {"tab", 0, Key::of(KeyCode::Tab), {Phase::Choosing, 1, 3}},
      {"j", 0, Key::character(U'j'), {Phase::Choosing, 1, 3}},
      {"back tab", 1, Key::of(KeyCode::BackTab, os::kShift), {Phase::Choosing, 0, 3}},
      {"k", 1, Key::character(U'k'), {Phase::Choosing, 0, 3}},
      {"enter", 1, Key::of(KeyCode::Enter), {Phase::Chosen, 1, 3}},
      {"3", 0, Key::character(U'3'), {Phase::Chosen, 2, 3}},
      {"4", 0, Key::character(U'4'), {Phase::Choosing, 0, 3}},
      {"0", 1, Key::character(U'0'), {Phase::Choosing, 1, 3}},
      {"esc", 1, Key::of(KeyCode::Esc), {Phase::Cancelled, 0, 3}},
      {"shift esc", 1, Key::of(KeyCode::Esc, os::kShift), {Phase::Cancelled, 0, 3}},
      {"ctrl-c", 1, Key::character(U'c', os::kControl), {Phase::Cancelled, 0, 3}},
      {"ctrl-d", 1, Key::character(U'd', os::kControl), {Phase::Cancelled, 0, 3}},
      {"plain c", 1, Key::character(U'c'), {Phase::Choosing, 1, 3}},
      {"ctrl-j", 0, Key::character(U'j', os::kControl), {Phase::Choosing, 0, 3}},
      {"ctrl-down", 0, Key::of(KeyCode::Down, os::kControl), {Phase::Choosing, 0, 3}},
      {"held down repeats", 0, repeat, {Phase::Choosing, 0, 3}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(picker_key(PickerState{Phase::Choosing, c.index, 3}, c.key), c.want) << c.name;
  }
  const PickerState chosen{Phase::Chosen, 1, 3};
  EXPECT_EQ(picker_key(chosen, Key::of(KeyCode::Down)), chosen) << "only while choosing";
}

TEST(KeyHints, KeysAndActionsSeparatedByDots) {
  EXPECT_EQ(
      key_hints({{"Enter", "send"}, {"Ctrl-C", "skip"}}).spans(),
      (std::vector<Span>{
          {"Enter", kLabel}, {" send", kDim}, {" · ", kDim}, {"Ctrl-C", kLabel}, {" skip", kDim}}));
  EXPECT_EQ(key_hints({{"Esc", "cancel"}}).text(), "Esc cancel");
}

TEST(PickerBlock, DetailsThenNumberedOptions) {
  // The highlight 1 counts from zero, so the mark lands on the option numbered 2, below the one
  // detail row.
  const TranscriptItem item = picker_block({StyledLine::single("rm -rf build", 0)}, {"Yes", "No"},
                                           StyledLine::single("Run?", kStrong), kWorking, 1);
  const auto& block = std::get<TranscriptItem::Block>(item.value);
  ASSERT_EQ(block.rows.size(), 3u);
  EXPECT_EQ(block.rows[0].text(), "rm -rf build");
  EXPECT_EQ(block.rows[1].text(), "  1. Yes");
  EXPECT_EQ(block.rows[2].text(), "› 2. No");
  EXPECT_EQ(block.style, kWorking);
  // Without a highlight picker_block passes the option count, here 1, as the index; that is one
  // past the only option, so its row stays unmarked.
  const auto none = picker_block({}, {"Yes"}, StyledLine(), kDim, std::nullopt);
  EXPECT_EQ(std::get<TranscriptItem::Block>(none.value).rows[0].text(), "  1. Yes");
}

}  // namespace
}  // namespace zorvi::screen
