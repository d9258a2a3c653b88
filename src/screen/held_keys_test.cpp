#include "screen/held_keys.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zorvi::screen {
namespace {

// Every kind of event comes back as it went in, in order: characters of each UTF-8 length,
// Enter, keys with modifiers or of another kind, pastes (cut or not, holding bytes that mark
// other events), resizes and focus changes.
TEST(HeldKeys, EventsComeBackAsTheyWereTypedInOrder) {
  os::Key release = os::Key::character(U'a');
  release.kind = os::KeyKind::Release;
  const std::vector<os::TerminalEvent> events = {
      os::Key::character(U'a'),
      os::Key::character(U'é'),
      os::Key::character(U'界'),
      os::Key::character(U'😀'),
      os::Key::character(U'\x7f'),
      os::Key::character(U'\x01'),
      os::Key::character(U'c', os::kControl),
      os::Key::character(U'x', os::kAlt),
      os::Key::character(U'A', os::kShift),
      release,
      os::Key::of(os::KeyCode::Enter),
      os::Key::of(os::KeyCode::Enter, os::kAlt),
      os::Key::of(os::KeyCode::PageUp),
      os::Key::function(5, os::kControl),
      os::Paste{"two\nlines \xff\xfe\r"},
      os::Paste{"cut", os::PasteCut{3, 70000}},
      os::Paste{""},
      os::Resize{{120, 40}},
      os::FocusChange{true},
      os::LineCut{4095},
      os::Key::character(U'z'),
  };
  HeldKeys held;
  for (const auto& e : events) held.push(e);
  std::vector<os::TerminalEvent> back;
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

// A paste the terminal does not mark comes a key per character: held, it costs the bytes it was
// typed in, Enter one byte, and what is taken gives its space back as the rest drains.
TEST(HeldKeys, TypedTextCostsItsOwnBytes) {
  const std::string line = std::string(49, 'x') + "é";  // 50 characters, 51 bytes
  constexpr std::size_t kLines = 2000;
  HeldKeys held;
  for (std::size_t i = 0; i < kLines; ++i) {
    for (std::size_t c = 0; c < 49; ++c) held.push(os::Key::character(U'x'));
    held.push(os::Key::character(U'é'));
    held.push(os::Key::of(os::KeyCode::Enter));
  }
  EXPECT_EQ(held.bytes(), kLines * (line.size() + 1));
  for (std::size_t i = 0; i < kLines / 2 * 51; ++i) held.pop();
  EXPECT_EQ(held.bytes(), kLines / 2 * (line.size() + 1));
  EXPECT_EQ(held.front(), os::TerminalEvent(os::Key::character(U'x')));
  while (!held.empty()) held.pop();
  EXPECT_EQ(held.bytes(), 0u);
  EXPECT_EQ(held.written(), kLines * (line.size() + 1));
}

}  // namespace
}  // namespace zorvi::screen
