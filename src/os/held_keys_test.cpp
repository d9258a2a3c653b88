#include "os/held_keys.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zorvi::os {
namespace {

// Every kind of event comes back as it went in, in order: characters of each UTF-8 length,
// Enter, keys with modifiers or of another kind, pastes (cut or not, holding bytes that mark
// other events), resizes and focus changes.
TEST(HeldKeys, EventsComeBackAsTheyWereTypedInOrder) {
  Key release = Key::character(U'a');
  release.kind = KeyKind::Release;
  const std::vector<TerminalEvent> events = {
      Key::character(U'a'),
      Key::character(U'é'),
      Key::character(U'界'),
      Key::character(U'😀'),
      Key::character(U'\x7f'),
      Key::character(U'\x01'),
      Key::character(U'c', kControl),
      Key::character(U'x', kAlt),
      Key::character(U'A', kShift),
      release,
      Key::of(KeyCode::Enter),
      Key::of(KeyCode::Enter, kAlt),
      Key::of(KeyCode::PageUp),
      Key::function(5, kControl),
      Paste{"two\nlines \xff\xfe\r"},
      Paste{"cut", PasteCut{3, 70000}},
      Paste{""},
      Resize{{120, 40}},
      FocusChange{true},
      LineCut{4095},
      Key::character(U'z'),
  };
  HeldKeys held;
  for (const auto& e : events) held.push(e);
  std::vector<TerminalEvent> back;
  while (!held.empty()) {
    ASSERT_EQ(held.front(), held.front());
    auto e = held.take();
    ASSERT_TRUE(e.has_value());
    back.push_back(*e);
  }
  EXPECT_EQ(back, events);
  EXPECT_EQ(held.take(), std::nullopt);
  EXPECT_EQ(held.bytes(), 0u);
}

// Only the Ctrl-C still held are taken, pressed or repeated (a release is no Ctrl-C), wherever they
// stand; the other events stay in order and nothing is held anew.
TEST(HeldKeys, TakingTheCtrlCLeavesTheOtherEventsInPlace) {
  const Key ctrl_c = Key::character(U'c', kControl);
  Key repeated = ctrl_c;
  repeated.kind = KeyKind::Repeat;
  Key released = ctrl_c;
  released.kind = KeyKind::Release;
  HeldKeys held;
  for (const TerminalEvent& e :
       std::vector<TerminalEvent>{Key::character(U'a'), ctrl_c, Key::character(U'b'), repeated,
                                  Paste{"\x03"}, released, ctrl_c, Key::character(U'z')}) {
    held.push(e);
  }
  const std::size_t written = held.written();
  EXPECT_EQ(held.take(), TerminalEvent(Key::character(U'a')));
  EXPECT_EQ(held.take(), TerminalEvent(ctrl_c));
  EXPECT_EQ(held.take_ctrl_c(), 2u);
  EXPECT_EQ(held.take_ctrl_c(), 0u);
  EXPECT_EQ(held.written(), written);
  std::vector<TerminalEvent> rest;
  while (auto e = held.take()) rest.push_back(*e);
  EXPECT_EQ(rest, (std::vector<TerminalEvent>{Key::character(U'b'), Paste{"\x03"}, released,
                                              Key::character(U'z')}));
  EXPECT_EQ(held.bytes(), 0u);
}

// A paste the terminal does not mark comes a key per character: held, it costs the bytes it was
// typed in, Enter one byte, and what is taken gives its space back as the rest drains.
TEST(HeldKeys, TypedTextCostsItsOwnBytes) {
  const std::string line = std::string(49, 'x') + "é";  // 50 characters, 51 bytes
  constexpr std::size_t kLines = 2000;
  HeldKeys held;
  for (std::size_t i = 0; i < kLines; ++i) {
    for (std::size_t c = 0; c < 49; ++c) held.push(Key::character(U'x'));
    held.push(Key::character(U'é'));
    held.push(Key::of(KeyCode::Enter));
  }
  EXPECT_EQ(held.bytes(), kLines * (line.size() + 1));
  for (std::size_t i = 0; i < kLines / 2 * 51; ++i) held.pop();
  EXPECT_EQ(held.bytes(), kLines / 2 * (line.size() + 1));
  EXPECT_EQ(held.front(), TerminalEvent(Key::character(U'x')));
  while (!held.empty()) held.pop();
  EXPECT_EQ(held.bytes(), 0u);
  EXPECT_EQ(held.written(), kLines * (line.size() + 1));
}

}  // namespace
}  // namespace zorvi::os
