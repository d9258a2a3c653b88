#include "os/terminal.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "os/console.h"
#include "os/ending_signals_posix.h"
#include "os/line_settings_posix.h"
#include "os/panic.h"
#include "os/signals.h"
#include "testkit/child.h"
#include "testkit/console_streams.h"

namespace {

// The bytes this thread asked `operator new` for, which this binary counts (below).
thread_local std::size_t allocated_here = 0;

}  // namespace

void* operator new(std::size_t size) {
  using New = void* (*)(std::size_t);
  // The `operator new` this one stands in front of: the sanitizer's or the library's.
  static const New next = [] {
    auto* found = reinterpret_cast<New>(::dlsym(RTLD_NEXT, "_Znwm"));
    if (found == nullptr) std::abort();
    return found;
  }();
  allocated_here += size;
  return next(size);
}

namespace zorvi::os {

// A failed comparison shows the paste's text and cut, not its bytes in memory.
void PrintTo(const Paste& paste, std::ostream* out) {
  *out << "Paste{\"" << paste.text << "\"";
  if (paste.cut) *out << ", cut " << paste.cut->kept << " of " << paste.cut->pasted;
  *out << "}";
}

// A key as it reads ("a", "^J", "Enter"), and a cut as its figure.
void PrintTo(const Key& key, std::ostream* out) {
  if (key.code != KeyCode::Char) {
    *out << "Key(" << static_cast<int>(key.code) << ", mods " << static_cast<int>(key.modifiers)
         << ")";
  } else if (key.ctrl()) {
    *out << "^" << static_cast<char>(key.ch - U'a' + U'A');
  } else if (key.ch >= 0x20 && key.ch < 0x7F) {
    *out << static_cast<char>(key.ch);
  } else {
    *out << "U+" << std::hex << static_cast<std::uint32_t>(key.ch) << std::dec;
  }
}
void PrintTo(const LineCut& cut, std::ostream* out) { *out << "LineCut{" << cut.kept << "}"; }

namespace {

using namespace std::chrono_literals;

std::vector<TerminalEvent> decode(std::string_view bytes, bool byte_by_byte) {
  KeyDecoder d;
  if (byte_by_byte) {
    for (char c : bytes) d.feed(std::string_view(&c, 1));
  } else {
    d.feed(bytes);
  }
  d.flush();
  std::vector<TerminalEvent> out;
  while (auto e = d.next()) out.push_back(std::move(*e));
  return out;
}

struct KeyCase {
  const char* name;
  std::string bytes;
  std::vector<TerminalEvent> events;
};

Key release(Key k) {
  k.kind = KeyKind::Release;
  return k;
}

TEST(KeyDecoder, DecodesEveryKeyTheScreensUseWholeAndSplitByteByByte) {
  const std::vector<KeyCase> cases = {
      {"letter", "a", {Key::character(U'a')}},
      {"Enter is CR", "\r", {Key::of(KeyCode::Enter)}},
      {"Ctrl-J is LF, not Enter", "\n", {Key::character(U'j', kControl)}},
      {"Backspace DEL", "\x7f", {Key::of(KeyCode::Backspace)}},
      {"Backspace BS", "\x08", {Key::of(KeyCode::Backspace)}},
      {"Tab", "\t", {Key::of(KeyCode::Tab)}},
      {"BackTab", "\x1b[Z", {Key::of(KeyCode::BackTab, kShift)}},
      {"Up", "\x1b[A", {Key::of(KeyCode::Up)}},
      {"Down", "\x1b[B", {Key::of(KeyCode::Down)}},
      {"Right", "\x1b[C", {Key::of(KeyCode::Right)}},
      {"Left", "\x1b[D", {Key::of(KeyCode::Left)}},
      {"Up in application mode", "\x1bOA", {Key::of(KeyCode::Up)}},
      {"Home", "\x1b[H", {Key::of(KeyCode::Home)}},
      {"End", "\x1b[F", {Key::of(KeyCode::End)}},
      {"Home by number", "\x1b[1~", {Key::of(KeyCode::Home)}},
      {"End by number", "\x1b[4~", {Key::of(KeyCode::End)}},
      {"Insert", "\x1b[2~", {Key::of(KeyCode::Insert)}},
      {"Delete", "\x1b[3~", {Key::of(KeyCode::Delete)}},
      {"PageUp", "\x1b[5~", {Key::of(KeyCode::PageUp)}},
      {"PageDown", "\x1b[6~", {Key::of(KeyCode::PageDown)}},
      {"F1", "\x1bOP", {Key::function(1)}},
      {"F5", "\x1b[15~", {Key::function(5)}},
      {"F12", "\x1b[24~", {Key::function(12)}},
      {"Ctrl-Up", "\x1b[1;5A", {Key::of(KeyCode::Up, kControl)}},
      {"Shift-Down", "\x1b[1;2B", {Key::of(KeyCode::Down, kShift)}},
      {"Ctrl-A", "\x01", {Key::character(U'a', kControl)}},
      {"Ctrl-C", "\x03", {Key::character(U'c', kControl)}},
      {"Ctrl-D", "\x04", {Key::character(U'd', kControl)}},
      {"Ctrl-E", "\x05", {Key::character(U'e', kControl)}},
      {"Ctrl-K", "\x0b", {Key::character(U'k', kControl)}},
      {"Ctrl-U", "\x15", {Key::character(U'u', kControl)}},
      {"Ctrl-W", "\x17", {Key::character(U'w', kControl)}},
      {"Alt-x", "\x1bx", {Key::character(U'x', kAlt)}},
      {"two-byte character", "é", {Key::character(U'é')}},
      {"wide character", "世", {Key::character(U'世')}},
      {"emoji", "🙂", {Key::character(U'🙂')}},
      {"ill-formed byte", "\xff", {Key::character(U'\uFFFD')}},
      {"digits", "12", {Key::character(U'1'), Key::character(U'2')}},
      {"focus", "\x1b[I\x1b[O", {FocusChange{true}, FocusChange{false}}},
      {"mouse reports are dropped", "\x1b[<0;10;5Mq", {Key::character(U'q')}},
      {"unknown sequence dropped", "\x1b[99Xq", {Key::character(U'q')}},
      {"key by code with Control", "\x1b[99;5u", {Key::character(U'c', kControl)}},
      {"key release", "\x1b[97;1:3u", {release(Key::character(U'a'))}},
      {"Esc then arrow", "\x1b\x1b[A", {Key::of(KeyCode::Esc), Key::of(KeyCode::Up)}},
      {"paste", "\x1b[200~one\r\ntwo\x1b[201~", {Paste{"one\r\ntwo"}}},
      {"paste keeps escapes in its body",
       "\x1b[200~a\x1b[Ab\x1b[201~x",
       {Paste{"a\x1b[Ab"}, Key::character(U'x')}},
      {"paste of an almost end marker", "\x1b[200~\x1b[201\x1b[201~", {Paste{"\x1b[201"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode(c.bytes, false), c.events) << c.name;
    EXPECT_EQ(decode(c.bytes, true), c.events) << c.name << " (byte by byte)";
  }
}

TEST(KeyDecoder, LoneEscWaitsForTheTimeOut) {
  KeyDecoder d;
  d.feed("\x1b");
  EXPECT_FALSE(d.next().has_value());
  EXPECT_TRUE(d.pending());
  d.flush();
  EXPECT_EQ(d.next(), TerminalEvent(Key::of(KeyCode::Esc)));
  EXPECT_FALSE(d.pending());
  // A cut sequence completed by the next read is one key, not Esc and text.
  d.feed("\x1b[");
  EXPECT_FALSE(d.next().has_value());
  d.feed("B");
  EXPECT_EQ(d.next(), TerminalEvent(Key::of(KeyCode::Down)));
}

TEST(KeyDecoder, PasteIsBoundedAndWhatFollowsItStillDecodes) {
  KeyDecoder d(/*max_paste=*/4);
  d.feed("\x1b[200~abcdefgh");
  EXPECT_FALSE(d.next().has_value());
  d.feed("ijk\x1b[201~\r");
  EXPECT_EQ(d.next(), TerminalEvent(Paste{"abcd", PasteCut{4, 11}}));
  EXPECT_EQ(d.next(), TerminalEvent(Key::of(KeyCode::Enter)));
}

// A paste over the cap is cut where a character begins, never inside one, so its text is the
// beginning of what the whole paste reads as and ends in no U+FFFD that was not pasted; the
// Paste says how much was kept of how much. Ill-formed bytes read as U+FFFD all the same, cut
// or not. Whether the terminal delivers the paste whole or byte by byte makes no difference.
TEST(KeyDecoder, APasteOverTheCapIsCutOnACharacterBoundaryAndSaysWhere) {
  struct Case {
    const char* name;
    std::string body;
    Paste want;
  };
  const std::vector<Case> cases = {
      {"under the cap", "abc", {"abc"}},
      {"at the cap", "abcde\xe2\x82\xac", {"abcde€"}},
      {"ASCII", "abcdefghij", {"abcdefgh", PasteCut{8, 10}}},
      {"a character ending at the cap", "abcde€x", {"abcde€", PasteCut{8, 9}}},
      {"a 2-byte character across the cap", "abcdefgéx", {"abcdefg", PasteCut{7, 10}}},
      {"a 3-byte character, one byte before the cap", "abcdefg€", {"abcdefg", PasteCut{7, 10}}},
      {"a 3-byte character, two bytes before the cap", "abcdef€x", {"abcdef", PasteCut{6, 10}}},
      {"a 4-byte character, one byte before the cap", "abcdefg😀", {"abcdefg", PasteCut{7, 11}}},
      {"a 4-byte character, three bytes before the cap", "abcde😀", {"abcde", PasteCut{5, 9}}},
      {"a 4-byte character, two bytes before the cap", "abcdef😀", {"abcdef", PasteCut{6, 10}}},
      {"a character's first byte alone before the cap",
       "abcdefg\xe2x",
       {"abcdefg\uFFFD", PasteCut{8, 9}}},
      {"stray continuation bytes before the cap",
       "abcdef\x80\x80\x80x",
       {"abcdef\uFFFD\uFFFD", PasteCut{8, 10}}},
      {"an ill-formed sequence across the cap", "abcdef\xf0\x9f\x98x", {"abcdef", PasteCut{6, 10}}},
      {"bytes that never begin a character", "abcdefg\xff\xfe", {"abcdefg\uFFFD", PasteCut{8, 9}}},
  };
  for (const Case& c : cases) {
    for (const bool byte_by_byte : {false, true}) {
      KeyDecoder d(/*max_paste=*/8);
      const std::string bytes = std::string(kPasteStart) + c.body + std::string(kPasteEnd) + "q";
      if (byte_by_byte) {
        for (const char b : bytes) d.feed(std::string_view(&b, 1));
      } else {
        d.feed(bytes);
      }
      EXPECT_EQ(d.next(), TerminalEvent(c.want))
          << c.name << (byte_by_byte ? ", byte by byte" : "");
      EXPECT_EQ(d.next(), TerminalEvent(Key::character(U'q'))) << c.name;
    }
  }
}

TEST(PasteCutNote, SaysHowMuchOfThePasteWasKept) {
  EXPECT_EQ(paste_cut_note(PasteCut{4194303, 5242880}),
            "Paste cut to its first 4194303 of 5242880 bytes.");
}

TEST(KeyDecoder, EndlessSequenceIsDroppedAtItsBound) {
  KeyDecoder d;
  d.feed("\x1b[" + std::string(500, '1'));
  d.feed(std::string(500, ';') + "~q");
  std::vector<TerminalEvent> got;
  while (auto e = d.next()) got.push_back(*e);
  EXPECT_EQ(got, std::vector<TerminalEvent>{Key::character(U'q')}) << "nothing of it is typed";
  EXPECT_FALSE(d.pending());
}

TEST(KeyDecoder, FeedingAPasteTakesNothingPastItsEndMarker) {
  KeyDecoder d;
  EXPECT_EQ(d.feed_paste("text"), 0u) << "no paste in progress";
  d.feed(kPasteStart);
  EXPECT_EQ(d.feed_paste("one\x03\r\x1b[20"), 9u);
  EXPECT_FALSE(d.next().has_value());
  EXPECT_EQ(d.feed_paste("1~\x03rest"), 2u);
  EXPECT_EQ(d.next(), TerminalEvent(Paste{"one\x03\r"}));
  EXPECT_FALSE(d.next().has_value());
  EXPECT_EQ(d.feed_paste("\x03"), 0u) << "the paste is over";
}

TEST(PasteText, KeepsLineBreaksAndTabsAndDropsEverySequenceWhole) {
  struct Case {
    const char* name;
    std::string pasted;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"text", "plain é 世", "plain é 世"},
      {"line breaks", "a\r\nb\rc\nd\r\r\ne\n\rf", "a\nb\nc\nd\n\ne\n\nf"},
      {"tabs", "\ta\tb\t", "\ta\tb\t"},
      {"C0 controls and DEL", std::string("a\x00\x03\x04\x07\x08\x0c\x1c\x7f", 9) + "b", "ab"},
      {"C1 controls", "a\u0080\u0085\u009cb", "ab"},
      {"CSI", "x\x1b[2Jy\x1b[38;2;1;2;3mz\x1b[?25l!", "xyz!"},
      {"CSI with intermediates", "a\x1b[1 qb", "ab"},
      {"8-bit CSI", "a\u009b31mb", "ab"},
      {"OSC ended by BEL", "x\x1b]0;T\x07z", "xz"},
      {"OSC ended by ST", "x\x1b]8;;http://e.example/\x1b\\link\x1b]8;;\x1b\\z", "xlinkz"},
      {"8-bit OSC and ST", "a\u009d52;c;cGFzdGU=\u009cb", "ab"},
      {"DCS", "a\x1bP1$r0m\x1b\\b", "ab"},
      {"APC, PM and SOS", "a\x1b_x\x1b\\b\x1b^y\x1b\\c\x1bXz\x1b\\d", "abcd"},
      {"BEL ends only an OSC", "a\x1bPq\x07still\x1b\\b", "ab"},
      {"a control string stopped by another sequence", "a\x1b]0;T\x1b[1mb", "ab"},
      {"charset designation", "a\x1b(Bb\x1b#8c", "abc"},
      {"two-byte sequences", "a\u001b7b\u001bcc\x1b=d", "abcd"},
      {"ESC before a control", "a\x1b\nb\x1b\x1b[Ac", "a\nbc"},
      {"a line break inside a CSI ends it", "a\x1b[1\nb", "a\nb"},
      {"unfinished at the end", "a\x1b]0;title never ended", "a"},
      {"a lone ESC at the end", "a\x1b", "a"},
      {"ill-formed UTF-8", "a\xffz", "a\uFFFDz"},
  };
  for (const Case& c : cases) EXPECT_EQ(paste_text(c.pasted), c.text) << c.name;
}

// Whatever was fed before `take_all` is gone: what was whole is answered, and what only
// completes the rest is dropped: the rest of a sequence it cut, and the rest of a paste up to its
// end marker (a line break in it is no Enter). A cut sequence that turns out to be Ctrl-C stays
// that key. What comes after those decodes afresh. The time-out's `flush` comes last, then a "z"
// that must come out as itself.
TEST(KeyDecoder, TakingAllAnswersWhatWasWholeAndDropsTheRestOfWhatItCut) {
  struct Case {
    std::string name;
    std::string before;
    std::vector<std::string> after;  // fed one read at a time
    std::vector<TerminalEvent> want;
    std::vector<TerminalEvent> taken = {};
  };
  const Key x = Key::character(U'x');
  const std::vector<Case> cases = {
      {"decoded keys not yet taken",
       "12\r",
       {"x~"},
       {x, Key::character(U'~')},
       {Key::character(U'1'), Key::character(U'2'), Key::of(KeyCode::Enter)}},
      {"nothing under way", "", {"x\r"}, {x, Key::of(KeyCode::Enter)}},
      {"a paste that ended",
       "\x1b[200~one\x1b[201~",
       {"x\x1b[200~two\x1b[201~"},
       {x, Paste{"two"}},
       {Paste{"one"}}},
      {"an unfinished sequence", "\x1b[1;", {"5Ax"}, {x}},
      {"an ESC, then Ctrl-C", "\x1b", {"\x03x"}, {Key::character(U'c', kAlt | kControl), x}},
      {"a Ctrl-C of the extended keyboard protocol cut in two",
       "\x1b[99;",
       {"5ux"},
       {Key::character(U'c', kControl), x}},
      {"a lone ESC, then the time-out", "\x1b", {}, {}},
      {"a character cut in two", "\xc3", {"\xa9x"}, {x}},
      {"an overlong sequence", "\x1b[" + std::string(100, '1'), {"1;2~x"}, {x}},
      {"a paste", "\x1b[200~first line\r", {"second line\r", "third\x1b[201~x"}, {x}},
      {"a paste, its end marker cut", "\x1b[200~half\x1b[20", {"1~x"}, {x}},
      {"a paste, its end marker cut after", "\x1b[200~half", {"\r\x1b[2", "01~x"}, {x}},
      {"a paste, its start marker cut", "\x1b[20", {"0~text\r\x1b[201~x"}, {x}},
      {"a paste, then another",
       "\x1b[200~one",
       {"\r\x1b[201~\x1b[200~two\x1b[201~"},
       {Paste{"two"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeyDecoder d;
    d.feed(c.before);
    EXPECT_EQ(d.take_all(TypedCtrlC::Take), c.taken);
    for (const std::string& bytes : c.after) d.feed(bytes);
    d.flush();
    d.feed("z");
    std::vector<TerminalEvent> got;
    while (auto e = d.next()) got.push_back(*e);
    std::vector<TerminalEvent> want = c.want;
    want.push_back(Key::character(U'z'));
    EXPECT_EQ(got, want);
    EXPECT_FALSE(d.pending());
  }
}

// Ctrl-C typed ahead is taken out wherever it stands among the keys not yet taken, and only Ctrl-C:
// the other keys stay in order, a Ctrl-C byte inside a paste is text, and Ctrl-C held with Alt is
// still Ctrl-C.
TEST(KeyDecoder, TakesTheCtrlCOutOfTheKeysNotYetTaken) {
  KeyDecoder d;
  d.feed("\x03x\x1b[200~a\x03b\x1b[201~\x1b\x03y\x03");
  EXPECT_EQ(d.take_ctrl_c(), 3u);
  std::vector<TerminalEvent> rest;
  while (auto e = d.next()) rest.push_back(*e);
  EXPECT_EQ(rest, (std::vector<TerminalEvent>{Key::character(U'x'), Paste{"a\x03b"},
                                              Key::character(U'y')}));
  EXPECT_EQ(d.take_ctrl_c(), 0u);
}

// Taking all the keys fed takes each Ctrl-C in its place among them, or leaves every Ctrl-C to be
// read, in order, when asked to; a Ctrl-C byte inside a paste is text either way.
TEST(KeyDecoder, TakingAllTakesOrLeavesTheCtrlC) {
  const Key ctrl_c = Key::character(U'c', kControl);
  const std::string fed =
      "a\x03"
      "b\x1b[200~c\x03\x1b[201~\x03";
  KeyDecoder take;
  take.feed(fed);
  EXPECT_EQ(take.take_all(TypedCtrlC::Take),
            (std::vector<TerminalEvent>{Key::character(U'a'), ctrl_c, Key::character(U'b'),
                                        Paste{"c\x03"}, ctrl_c}));
  EXPECT_EQ(take.next(), std::nullopt);

  KeyDecoder leave;
  leave.feed(fed);
  EXPECT_EQ(
      leave.take_all(TypedCtrlC::Leave),
      (std::vector<TerminalEvent>{Key::character(U'a'), Key::character(U'b'), Paste{"c\x03"}}));
  leave.feed("z");
  std::vector<TerminalEvent> rest;
  while (auto e = leave.next()) rest.push_back(*e);
  EXPECT_EQ(rest, (std::vector<TerminalEvent>{ctrl_c, ctrl_c, Key::character(U'z')}));
}

// The person's own line ends are Enter where they come as keys, and only there: inside a paste
// or a sequence they are what they are, and so are they right after Ctrl-V or in the text of a
// line the terminal's own mode ended. Bytes that cannot be keys of their own (ESC, bytes of UTF-8
// characters) end no line.
TEST(KeyDecoder, ThePersonsLineEndsAreEnterAsKeys) {
  struct Case {
    std::string name;
    std::string ends;
    std::string bytes;
    std::vector<TerminalEvent> want;
    std::string as_text = {};  // fed as a line's text before `bytes`
  };
  const Key enter = Key::of(KeyCode::Enter);
  const Key a = Key::character(U'a');
  const Key ctrl_v = Key::character(U'v', kControl);
  const Key at = Key::character(U'@');
  const std::vector<Case> cases = {
      {"after Ctrl-V", "@", "\x16@a@", {ctrl_v, at, a, enter}},
      {"after a Ctrl-V quoted", "@", "\x16\x16@", {ctrl_v, Key::character(U'\x16'), enter}},
      {"after Ctrl-V and a key",
       "@",
       "\x16"
       "a@",
       {ctrl_v, a, enter}},
      {"in a line's text", "@", "@", {a, at, ctrl_v, enter}, "a@\x16"},
      {"eol", "@", "a@", {a, enter}},
      {"eol and eol2", "@#", "#a@", {enter, a, enter}},
      {"a control key", "\x18", "a\x18", {a, enter}},
      {"in a paste", "@", "\x1b[200~a@\x1b[201~", {Paste{"a@"}}},
      {"with Alt", "@", "\x1b@", {Key::character(U'@', kAlt)}},
      {"ESC and a character's bytes",
       "\x1b\xc3",
       "\xc3\xa9\x1b",
       {Key::character(U'\u00e9'), Key::of(KeyCode::Esc)}},
      {"none", "", "a@", {a, Key::character(U'@')}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeyDecoder d;
    d.set_line_ends(c.ends);
    d.feed_as_text(c.as_text, "");
    d.feed(c.bytes);
    d.flush();
    std::vector<TerminalEvent> got;
    while (auto e = d.next()) got.push_back(*e);
    EXPECT_EQ(got, c.want);
  }
}

// The character after Ctrl-V is text whatever it is: typed as a key (a line end, Enter, Ctrl-D,
// Ctrl-C, Ctrl-V itself), and in the text of a line the terminal's own mode kept, where the
// terminal dropped the Ctrl-V and kept the character as text: there each byte that mode acts on
// is text. ESC too: an arrow key after Ctrl-V is an ESC and the characters after it. Only the one
// character after Ctrl-V is quoted.
TEST(KeyDecoder, TheCharacterAfterCtrlVIsTextWhateverItIs) {
  struct Case {
    std::string name;
    std::string bytes;
    std::vector<TerminalEvent> want;
    std::optional<std::string> quoted = std::nullopt;  // fed as a line's text, these quoted
  };
  const Key ctrl_v = Key::character(U'v', kControl);
  const Key enter = Key::of(KeyCode::Enter);
  const auto text = [](char c) { return Key::character(static_cast<unsigned char>(c)); };
  const std::vector<Case> cases = {
      {"Enter", "\x16\r\r", {ctrl_v, text('\r'), enter}},
      {"a line feed", "\x16\n\n", {ctrl_v, text('\n'), Key::character(U'j', kControl)}},
      {"the person's eol", "\x16@@", {ctrl_v, text('@'), enter}},
      {"Ctrl-C",
       "a\x16\x03\x03",
       {Key::character(U'a'), ctrl_v, text('\x03'), Key::character(U'c', kControl)}},
      {"Ctrl-D", "\x16\x04\x04", {ctrl_v, text('\x04'), Key::character(U'd', kControl)}},
      {"Backspace", "\x16\x7f", {ctrl_v, text('\x7f')}},
      {"Ctrl-V", "\x16\x16\x16\r", {ctrl_v, text('\x16'), ctrl_v, text('\r')}},
      {"ESC", "\x16\x1bzz", {ctrl_v, text('\x1b'), Key::character(U'z'), Key::character(U'z')}},
      {"an arrow key",
       "\x16\x1b[A\x1b[A",
       {ctrl_v, text('\x1b'), Key::character(U'['), Key::character(U'A'), Key::of(KeyCode::Up)}},
      {"a line's text",
       "a\rb\x03"
       "c\x04\x7f@\n\t\x01",
       {Key::character(U'a'), text('\r'), Key::character(U'b'), text('\x03'), Key::character(U'c'),
        text('\x04'), text('\x7f'), text('@'), text('\n'), Key::of(KeyCode::Tab),
        Key::character(U'a', kControl)},
       "\n@\x04\x7f\x03\r"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeyDecoder d;
    d.set_line_ends("@");
    if (c.quoted) {
      d.feed_as_text(c.bytes, *c.quoted);
    } else {
      d.feed(c.bytes);
    }
    d.flush();
    std::vector<TerminalEvent> got;
    while (auto e = d.next()) got.push_back(*e);
    EXPECT_EQ(got, c.want);
  }
}

// Lines typed in the terminal's own mode are fed whole, megabytes of them after a long paste:
// the keys decoded and not yet taken cost about the bytes they were typed in, and come out in
// order.
TEST(KeyDecoder, KeysDecodedAndNotYetTakenCostTheBytesTheyWereTypedIn) {
  KeyDecoder d;
  std::string typed;
  for (std::size_t i = 0; typed.size() < (1u << 20); ++i) typed += "w" + std::to_string(i) + " ";
  d.feed_as_text(typed, "");
  d.feed("\r");
  EXPECT_LE(d.held_bytes(), typed.size() + 16);
  std::string back;
  while (std::optional<TerminalEvent> e = d.next()) {
    const Key* key = std::get_if<Key>(&*e);
    ASSERT_NE(key, nullptr);
    if (key->code == KeyCode::Enter) break;
    back += static_cast<char>(key->ch);
  }
  EXPECT_EQ(back, typed);
  EXPECT_EQ(d.held_bytes(), 0u);
}

// A cut line is marked once, where it was cut, with the bytes kept of it. Nothing fed after the
// mark is dropped: the terminal dropped what it did not keep, and what comes after is typed
// since.
TEST(KeyDecoder, ACutLineIsMarkedWhereItWasCutAndWhatFollowsIsKept) {
  struct Case {
    std::string name;
    std::string after;
    std::vector<TerminalEvent> want;
  };
  const Key a = Key::character(U'a');
  const Key b = Key::character(U'b');
  const std::vector<Case> cases = {
      {"its end",
       "b\tc\r",
       {b, Key::of(KeyCode::Tab), Key::character(U'c'), Key::of(KeyCode::Enter)}},
      {"a control key", "bb\x03", {b, b, Key::character(U'c', kControl)}},
      {"a paste", "b\x1b[200~b\x1b[201~", {b, Paste{"b"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeyDecoder d;
    d.feed("a");
    d.cut_line(1);
    d.feed(c.after);
    d.flush();
    std::vector<TerminalEvent> got;
    while (auto e = d.next()) got.push_back(*e);
    std::vector<TerminalEvent> want = {a, LineCut{1}};
    want.insert(want.end(), c.want.begin(), c.want.end());
    EXPECT_EQ(got, want);
  }
}

TEST(AppendMoveTo, IsOneBasedAndCapped) {
  std::string out;
  append_move_to(out, 0, 0);
  append_move_to(out, 100000, 3);
  EXPECT_EQ(out, "\x1b[1;1H\x1b[4;65536H");
}

// --- A real terminal -----------------------------------------------------------------------------

TEST(PosixTerminal, ReadsKeysFromATerminalAndTimesOutALoneEsc) {
  testkit::PseudoTerminal pty;
  pty.make_raw();  // keys arrive as typed, not a line at a time
  auto terminal = make_posix_terminal(pty.fd(), pty.fd(), {.escape_timeout = 5ms});
  pty.type("x\x1b");
  std::vector<TerminalEvent> got;
  for (int i = 0; i < 200 && got.size() < 2; ++i) {
    auto e = terminal->poll_event(50ms);
    ASSERT_TRUE(e.has_value());
    if (*e) got.push_back(**e);
  }
  EXPECT_EQ(got, (std::vector<TerminalEvent>{Key::character(U'x'), Key::of(KeyCode::Esc)}));
  EXPECT_TRUE(terminal->write("shown").has_value());
  EXPECT_NE(pty.shown().find("shown"), std::string::npos);
}

// A screen takes the keys that arrived together before it draws: with no time to wait, what waits
// at the console is read and handed out key by key, and then nothing.
TEST(PosixTerminal, WithoutWaitingItTakesTheKeysThatWaitAtTheConsole) {
  testkit::PseudoTerminal pty;
  auto terminal = make_posix_terminal(pty.fd(), pty.fd());
  ASSERT_TRUE(pty.type_ahead("ab\x1b[Dc\r"));
  std::vector<TerminalEvent> got;
  while (true) {
    auto e = terminal->poll_event(0ms);
    ASSERT_TRUE(e.has_value());
    if (!*e) break;
    got.push_back(**e);
  }
  EXPECT_EQ(got, (std::vector<TerminalEvent>{Key::character(U'a'), Key::character(U'b'),
                                             Key::of(KeyCode::Left), Key::character(U'c'),
                                             Key::of(KeyCode::Enter)}));
}

// The keys of `text`, one character key each (ASCII).
std::vector<TerminalEvent> keys_of(std::string_view text) {
  std::vector<TerminalEvent> keys;
  for (const char c : text) keys.push_back(Key::character(static_cast<unsigned char>(c)));
  return keys;
}

// Types `text` (printable ASCII, line feeds) at `pty` in the terminal's own mode, in pieces, as a
// terminal takes no more than it has room for at once; true once the terminal has echoed all of
// it, so that it holds what it keeps of it (what it drops is echoed too). Nothing may follow a
// line the terminal holds full: that waits unechoed until the line is read. Its echo is `echo`
// bytes when given (control keys echo otherwise).
bool typed_in_own_mode(const testkit::PseudoTerminal& pty, std::string_view text,
                       std::optional<std::size_t> echo = std::nullopt) {
  std::size_t echoed = 0;
  for (std::size_t at = 0; at < text.size(); at += 512) {
    const std::string_view piece = text.substr(at, 512);
    pty.type(piece);
    const bool last = at + piece.size() == text.size();
    const std::size_t want = last && echo ? *echo : at + piece.size();
    for (int i = 0; i < 400 && echoed < want; ++i) echoed += pty.shown().size();
    if (echoed < want) return false;
  }
  return true;
}

// Raw mode comes on (a screen takes the terminal) after keys were typed in the terminal's own
// mode, which keeps 4095 bytes of a line and drops the rest of it. What it held is read as it
// ended its lines: a cut line says so where it was cut, with whole characters only and the bytes
// it kept; nothing typed after is dropped, raw or in the terminal's own mode again; the person's
// eol ends a line typed either way, as a line feed does, but not where the terminal kept it as
// text (after Ctrl-V); a Ctrl-D on an empty line is that key, one after half a line ends nothing.
TEST(PosixTerminal, LinesTypedInTheTerminalsOwnModeAreReadAsItCutThem) {
  struct Typed {
    std::string text;
    std::optional<std::size_t> echo = std::nullopt;
  };
  struct Case {
    std::string name;
    std::vector<Typed> own_mode;  // typed in the terminal's own mode, each taken raw after
    std::string raw;              // typed raw then
    std::vector<TerminalEvent> want;
    cc_t eol = _POSIX_VDISABLE;
    // Typed raw after the switch, before what the terminal held is read (the prompt showing).
    std::string raw_first = {};
    // Typed as the switch has read the lines the terminal ended, before it counts the rest.
    std::string during_switch = {};
    // Typed raw once the part of a cut line that the terminal kept was read, before the rest of
    // that line is dropped: it still arrives.
    std::string arriving_after_cut = {};
    // `raw` is typed only once the terminal has been watched sending nothing for longer than the
    // pause that ends a cut line's rest.
    bool pause_before_raw = false;
  };
  const std::string kept(kTerminalLineLimit, 'x');
  const auto then = [](std::vector<TerminalEvent> first, const std::vector<TerminalEvent>& rest) {
    first.insert(first.end(), rest.begin(), rest.end());
    return first;
  };
  const Key enter = Key::of(KeyCode::Enter);
  const Key line_feed = Key::character(U'j', kControl);
  const Key ctrl_d = Key::character(U'd', kControl);
  const LineCut cut{kTerminalLineLimit};
  const std::vector<Case> cases = {
      {"a whole line cut",
       {{kept + std::string(900, 'y') + "\n"}},
       "ab\r",
       then(keys_of(kept), {cut, line_feed, Key::character(U'a'), Key::character(U'b'), enter})},
      {"a line at the limit but one",
       {{kept.substr(1) + "\n"}},
       "",
       then(keys_of(kept.substr(1)), {line_feed})},
      {"an unfinished line cut, what is typed raw after a pause kept",
       {{kept + std::string(900, 'y')}},
       "zz\r",
       then(keys_of(kept), {cut, Key::character(U'z'), Key::character(U'z'), enter}),
       _POSIX_VDISABLE,
       "",
       "",
       "",
       true},
      {"an unfinished line cut, what is typed raw with no pause dropped up to its end",
       {{kept + std::string(900, 'y')}},
       "zz\rab\r",
       then(keys_of(kept), {cut, enter, Key::character(U'a'), Key::character(U'b'), enter})},
      {"an unfinished line cut, what still arrives of it dropped up to its end",
       {{kept + std::string(900, 'y')}},
       "ab\r",
       then(keys_of(kept), {cut, enter, Key::character(U'a'), Key::character(U'b'), enter}),
       _POSIX_VDISABLE,
       "",
       "",
       std::string(3000, 'z') + "\r"},
      {"an unfinished line cut, what the terminal's own mode takes of its rest dropped up to its "
       "end",
       {{kept + "y"}, {std::string(5000, 'y') + "\n"}},
       "ab\r",
       then(keys_of(kept), {cut, line_feed, Key::character(U'a'), Key::character(U'b'), enter})},
      {"a line the terminal ends after raw mode read its start: the cut counts that start",
       {{"ab"}, {kept + "\n"}},
       "",
       then(keys_of("ab" + kept), {LineCut{2 + kTerminalLineLimit}, line_feed})},
      {"a character the limit cuts",
       {{kept.substr(1) + "\u00e9" + "\n"}},
       "",
       then(keys_of(kept.substr(1)), {LineCut{kTerminalLineLimit - 1}, line_feed})},
      {"the person's eol",
       {{"ab@c"}},
       "d@",
       {Key::character(U'a'), Key::character(U'b'), enter, Key::character(U'c'),
        Key::character(U'd'), enter},
       '@'},
      {"keys typed raw as the lines are read are no line of the terminal's",
       {{"ab"}},
       "\r",
       then(keys_of("ab" + std::string(6000, 'z')), {enter}),
       _POSIX_VDISABLE,
       std::string(6000, 'z')},
      {"a line the person's eol ended cut",
       {{kept + "yy@"}},
       "c\r",
       then(keys_of(kept), {cut, enter, Key::character(U'c'), enter}),
       '@'},
      {"the person's eol typed after Ctrl-V",
       {{"ab\x16@c@d", std::string_view("ab^\b@c@d").size()}},
       "e@",
       then(keys_of("ab@c"), {enter, Key::character(U'd'), Key::character(U'e'), enter}),
       '@'},
      {"characters typed after Ctrl-V in an ended line",
       {{"a\x16\rb\x16\x03"
         "c\x16\x04\x16\n\n",
         21}},
       "d\r",
       {Key::character(U'a'), Key::character(U'\r'), Key::character(U'b'), Key::character(U'\x03'),
        Key::character(U'c'), Key::character(U'\x04'), Key::character(U'\n'), line_feed,
        Key::character(U'd'), enter}},
      {"line ends typed after Ctrl-V in the line not yet ended",
       {{"ab\x16\ncd\x16@e", 12}},
       "\r",
       {Key::character(U'a'), Key::character(U'b'), Key::character(U'\n'), Key::character(U'c'),
        Key::character(U'd'), Key::character(U'@'), Key::character(U'e'), enter},
       '@'},
      {"Ctrl-D typed after Ctrl-V on an empty line",
       {{"\x16\x04\n", 6}},
       "",
       {Key::character(U'\x04'), line_feed}},
      {"Ctrl-D after half a line and on an empty one",
       {{"ab\x04\x04", 2}},
       "c\r",
       then(keys_of("ab"), {ctrl_d, Key::character(U'c'), enter})},
      {"the keys that make signals typed after Ctrl-V in the line not yet ended",
       {{"a\x16\x03\x16\x1c\x16\x1a"
         "b",
         14}},
       "\r",
       {Key::character(U'a'), Key::character(U'\x03'), Key::character(U'\x1c'),
        Key::character(U'\x1a'), Key::character(U'b'), enter}},
      {"an Enter and an ESC typed after Ctrl-V in the line not yet ended",
       {{"ab\x16\rc\x16\x1bz", 12}},
       "\r",
       {Key::character(U'a'), Key::character(U'b'), Key::character(U'\r'), Key::character(U'c'),
        Key::character(U'\x1b'), Key::character(U'z'), enter}},
      {"an ESC typed after Ctrl-V in an ended line",
       {{"ab\x16\x1bz\n", 9}},
       "",
       {Key::character(U'a'), Key::character(U'b'), Key::character(U'\x1b'), Key::character(U'z'),
        line_feed}},
      {"an Enter typed as the switch reads the lines",
       {{"ab"}},
       "c\r",
       {Key::character(U'a'), Key::character(U'b'), enter, Key::character(U'c'), enter},
       _POSIX_VDISABLE,
       "",
       "\r"},
  };
  // Generous beside the reads of one test, short for the case that waits for it to pass.
  constexpr auto kQuiet = 100ms;
  static const Case* typing = nullptr;
  static testkit::PseudoTerminal* typing_at = nullptr;
  posix::cut_line_rest_arriving.store([] {
    if (typing == nullptr || typing->arriving_after_cut.empty()) return;
    // The terminal holds nothing else now: all of it is there once it holds as much.
    typing_at->type(typing->arriving_after_cut);
    ASSERT_TRUE(typing_at->wait_holding(typing->arriving_after_cut.size()));
  });
  posix::lines_read_in_switch.store([] {
    if (typing == nullptr || typing->during_switch.empty()) return;
    // Echoed once the terminal has taken it: an Enter as "^M", which ends no line then.
    typing_at->type(typing->during_switch);
    std::string echo;
    for (int i = 0; i < 400 && echo.find_first_of("^\n") == std::string::npos; ++i) {
      echo += typing_at->shown();
    }
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::PseudoTerminal pty;
    typing_at = &pty;
    termios own{};
    ASSERT_EQ(::tcgetattr(pty.fd(), &own), 0);
    own.c_cc[VEOL] = c.eol;
    ASSERT_EQ(::tcsetattr(pty.fd(), TCSANOW, &own), 0);
    auto terminal = make_posix_terminal(pty.fd(), pty.fd(), {.cut_rest_quiet = kQuiet});
    std::unique_ptr<TerminalGuard> guard;
    for (const Typed& typed : c.own_mode) {
      guard.reset();
      (void)pty.shown();  // what giving the terminal back wrote is no echo
      ASSERT_TRUE(typed_in_own_mode(pty, typed.text, typed.echo));
      const Case* last = &typed == &c.own_mode.back() ? &c : nullptr;
      typing = last;
      auto taken = TerminalGuard::take(pty.fd(), pty.fd(), TerminalModes{});
      typing = nullptr;
      ASSERT_TRUE(taken.has_value()) << taken.error().message();
      guard = std::move(*taken);
      if (!c.raw_first.empty()) {
        pty.type(c.raw_first);
        // Read only once the terminal holds all of it, or more than a line's worth: all of it
        // looks like one.
        ASSERT_TRUE(
            pty.wait_holding(std::min<std::size_t>(c.raw_first.size(), kTerminalLineLimit)));
      }
      typing = last;
      terminal->read_typed_lines(guard->take_typed_in_own_mode());
      typing = nullptr;
    }
    std::vector<TerminalEvent> got;
    if (c.pause_before_raw) {
      while (auto e = terminal->poll_event(3 * kQuiet).value_or(std::nullopt)) got.push_back(*e);
    }
    pty.type(c.raw);
    while (got.size() < c.want.size()) {
      auto e = terminal->poll_event(5s);
      ASSERT_TRUE(e.has_value()) << e.error().message();
      if (!*e) break;
      got.push_back(**e);
    }
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(terminal->poll_event(0ms).value_or(std::nullopt), std::nullopt);
  }
  posix::lines_read_in_switch.store(nullptr);
  posix::cut_line_rest_arriving.store(nullptr);
}

// Numbered words, "w0 w1 w2 …", at least `size` bytes of them: each stretch of it is told apart.
std::string numbered_words(std::size_t size) {
  std::string words;
  for (std::size_t i = 0; words.size() < size; ++i) words += "w" + std::to_string(i) + " ";
  return words;
}

// Lines typed in the terminal's own mode while nothing reads it (a turn on the inline screen) are
// taken out of it as they end, so that it holds no more than the line being typed: a line typed
// after one that filled it keeps its leading part, as the terminal kept it, never a later stretch
// of it. As raw mode comes on they are read first, cut where the terminal cut them, then what the
// terminal held besides, then the keys typed raw.
TEST(PosixTerminal, ALineTypedAfterOneTheTerminalCutKeepsItsLeadingPart) {
  testkit::PseudoTerminal pty;
  auto terminal = make_posix_terminal(pty.fd(), pty.fd());
  auto ahead = LinesTypedAhead::start(pty.fd());
  ASSERT_TRUE(ahead.has_value()) << ahead.error().message();
  const std::string first = std::string(6000, 'a') + "\n";
  const std::string second = numbered_words(6000);
  ASSERT_TRUE(typed_in_own_mode(pty, first));
  // Echoed once the terminal has room for it.
  ASSERT_TRUE(typed_in_own_mode(pty, second)) << "the line after a full one waits unread";
  TypedInOwnMode taken = (*ahead)->take();
  auto guard = TerminalGuard::take(pty.fd(), pty.fd(), TerminalModes{});
  ASSERT_TRUE(guard.has_value()) << guard.error().message();
  TypedInOwnMode typed = (*guard)->take_typed_in_own_mode();
  typed.lines.insert(typed.lines.begin(), taken.lines.begin(), taken.lines.end());
  terminal->read_typed_lines(std::move(typed));
  pty.type("\r");
  std::vector<TerminalEvent> want = keys_of(std::string(kTerminalLineLimit, 'a'));
  want.insert(want.end(), {LineCut{kTerminalLineLimit}, Key::character(U'j', kControl)});
  const std::string_view second_kept = std::string_view(second).substr(0, kTerminalLineLimit);
  const std::vector<TerminalEvent> leading = keys_of(second_kept);
  want.insert(want.end(), leading.begin(), leading.end());
  // The space it may end in is in the line, not in what is said to be kept of it: a request
  // leaves it out.
  want.insert(want.end(),
              {LineCut{second_kept.find_last_not_of(' ') + 1}, Key::of(KeyCode::Enter)});
  std::vector<TerminalEvent> got;
  while (got.size() < want.size()) {
    auto e = terminal->poll_event(5s);
    ASSERT_TRUE(e.has_value()) << e.error().message();
    if (!*e) break;
    got.push_back(**e);
  }
  EXPECT_EQ(got, want);
}

// The events as they read: the text of character keys, "<Enter>", "<^J>", "<cut N>".
std::string shown(const std::vector<TerminalEvent>& events) {
  std::string out;
  for (const TerminalEvent& e : events) {
    if (const LineCut* cut = std::get_if<LineCut>(&e)) {
      out += "<cut " + std::to_string(cut->kept) + ">";
    } else if (const Key* key = std::get_if<Key>(&e); key == nullptr) {
      out += "<other>";
    } else if (key->code == KeyCode::Enter) {
      out += "<Enter>";
    } else if (key->ctrl()) {
      out += "<^" + std::string(1, static_cast<char>(key->ch - U'a' + U'A')) + ">";
    } else if (key->code == KeyCode::Char && key->ch < 0x80) {
      out += static_cast<char>(key->ch);
    } else {
      out += "<key>";
    }
  }
  return out;
}

// What is said to be kept of a line cut to `kept`: the space it may end in is in the line, but no
// request holds it.
std::string cut_of(std::string_view kept) {
  return "<cut " + std::to_string(kept.find_last_not_of(' ') + 1) + ">";
}

// The rest of a cut line is dropped up to its line end, which stays, as does a Ctrl-C among it;
// where none comes, up to a pause: the console seen sending nothing for as long as asked, over the
// waits since its last byte. Taken with the keys typed ahead, the line goes with its end.
TEST(KeyDecoder, TheRestOfACutLineEndsAtItsLineEndOrAPause) {
  struct Step {
    std::string fed;
    std::chrono::milliseconds quiet{0};  // seen after it
    bool take_all = false;               // before it
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"its line end", {{"xx\x03yy\rab"}}, "<^C><Enter>ab"},
      {"a pause", {{"xx", 60ms}, {"", 50ms}, {"ab"}}, "ab"},
      {"pauses broken by bytes", {{"xx", 60ms}, {"yy", 60ms}, {"zz\rab"}}, "<Enter>ab"},
      {"taken with the keys typed ahead", {{"xx"}, {"yy\rab", 0ms, true}}, "ab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeyDecoder d;
    d.drop_to_line_end(100ms);
    for (const Step& step : c.steps) {
      if (step.take_all) (void)d.take_all(TypedCtrlC::Take);
      d.feed(step.fed);
      d.quiet_for(step.quiet);
    }
    std::vector<TerminalEvent> got;
    while (auto e = d.next()) got.push_back(*e);
    EXPECT_EQ(shown(got), c.want);
  }
}

// A long line pasted as the terminal is in its own mode (a turn on the inline screen) goes on
// arriving once raw mode is on, in pieces of 4 to 32 KiB with pauses of 1 to 20 ms between them,
// as a terminal hands a large paste over. The terminal kept its first 4095 bytes; all that comes
// of it after is dropped up to its end, however its pieces arrive, and what is typed after that
// end is kept. Where the line has no end (a paste's last line), a pause as long as the terminal's
// own (here a few hundred ms, seen by the reader with nothing arriving) ends it.
TEST(PosixTerminal, TheRestOfACutLineIsDroppedHoweverItsPiecesArrive) {
  constexpr auto kQuiet = 300ms;
  struct Case {
    std::string name;
    std::string line_end;  // typed after the last piece, none for a line without one
    std::string after;     // typed once the rest has ended
    std::string want_after;
  };
  const std::vector<Case> cases = {
      {"its end comes", "\r", "ok\r", "<Enter>ok<Enter>"},
      {"no end comes: a pause ends it", "", "ok\r", "ok<Enter>"},
  };
  const std::string line = numbered_words(200000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::PseudoTerminal pty;
    auto terminal = make_posix_terminal(pty.fd(), pty.fd(), {.cut_rest_quiet = kQuiet});
    constexpr std::size_t kTypedInOwnMode = 6000;
    ASSERT_TRUE(typed_in_own_mode(pty, std::string_view(line).substr(0, kTypedInOwnMode)));
    auto guard = TerminalGuard::take(pty.fd(), pty.fd(), TerminalModes{});
    ASSERT_TRUE(guard.has_value()) << guard.error().message();
    terminal->read_typed_lines((*guard)->take_typed_in_own_mode());
    std::vector<TerminalEvent> got;
    // Each piece is read as it comes, typed no faster than the terminal takes it; the pause after
    // it is the reader's wait with nothing arriving, so the reader sees every pause in full, and
    // no longer.
    const auto read_for = [&](std::chrono::milliseconds wait) {
      while (auto e = terminal->poll_event(wait).value_or(std::nullopt)) got.push_back(*e);
    };
    std::size_t at = kTypedInOwnMode;
    for (std::size_t i = 0; at < line.size(); ++i) {
      const std::size_t end = std::min(line.size(), at + 4096 + (i * 9973) % (28 * 1024));
      for (; at < end; at += 4000) {
        pty.type(std::string_view(line).substr(at, std::min<std::size_t>(4000, end - at)));
        read_for(1ms);
      }
      at = end;
      read_for(std::chrono::milliseconds(1 + (i * 7) % 20));
    }
    pty.type(c.line_end);
    if (c.line_end.empty()) read_for(kQuiet + 200ms);
    pty.type(c.after);
    read_for(200ms);
    const std::string kept = line.substr(0, kTerminalLineLimit);
    EXPECT_EQ(shown(got), kept + cut_of(kept) + c.want_after);
  }
}

// Keys read raw at a prompt begin a long line, which goes on arriving as the prompt closes (the
// Enter of a pasted line before it started a turn): what the terminal received raw and still
// holds as its own mode comes back is one line to that mode, whatever it holds. It is read as the
// raw keys it is, never as a line that mode cut, so the line gets one note, counting all that
// reached it: what the prompt read, what the terminal held raw, and what its own mode kept of the
// rest.
TEST(PosixTerminal, KeysTheTerminalHeldRawAsItsOwnModeCameBackAreNoLineOfItsOwn) {
  testkit::PseudoTerminal pty;
  auto terminal = make_posix_terminal(pty.fd(), pty.fd(), {.cut_rest_quiet = 300ms});
  const std::string line = numbered_words(40000);
  constexpr std::size_t kReadRaw = 1000;
  constexpr std::size_t kHeldRaw = kTerminalLineLimit;  // all a terminal holds raw
  auto guard = TerminalGuard::take(pty.fd(), pty.fd(), TerminalModes{});
  ASSERT_TRUE(guard.has_value()) << guard.error().message();
  terminal->read_typed_lines((*guard)->take_typed_in_own_mode());
  pty.type("go\r" + line.substr(0, kReadRaw));
  std::vector<TerminalEvent> got;
  while (got.size() < 3 + kReadRaw) {
    auto e = terminal->poll_event(5s);
    ASSERT_TRUE(e.has_value() && e->has_value());
    got.push_back(**e);
  }
  pty.type(std::string_view(line).substr(kReadRaw, kHeldRaw));
  ASSERT_TRUE(pty.wait_holding(kHeldRaw));
  guard->reset();  // the terminal in its own mode again, the keys still held
  auto ahead = LinesTypedAhead::start(pty.fd());
  ASSERT_TRUE(ahead.has_value()) << ahead.error().message();
  // Echoed once the terminal has room for it: once what it held raw was taken.
  ASSERT_TRUE(typed_in_own_mode(pty, std::string_view(line).substr(kReadRaw + kHeldRaw, 6000)));
  TypedInOwnMode taken = (*ahead)->take();
  guard = TerminalGuard::take(pty.fd(), pty.fd(), TerminalModes{});
  ASSERT_TRUE(guard.has_value()) << guard.error().message();
  TypedInOwnMode typed = (*guard)->take_typed_in_own_mode();
  typed.lines.insert(typed.lines.begin(), taken.lines.begin(), taken.lines.end());
  terminal->read_typed_lines(std::move(typed));
  pty.type("\r");
  while (auto e = terminal->poll_event(200ms).value_or(std::nullopt)) got.push_back(*e);
  const std::string kept = line.substr(0, kReadRaw + kHeldRaw + kTerminalLineLimit);
  EXPECT_EQ(shown(got), "go<Enter>" + kept + cut_of(kept) + "<Enter>");
}

// A Ctrl-C typed as raw mode comes on, once the terminal's line not yet ended was counted and
// before the keys that make signals are keys, drops that line: what the terminal holds after it is
// keys typed raw, a Ctrl-C among them that key, never text of the line it dropped.
TEST(PosixTerminal, ACtrlCAsTheRestIsCountedLeavesNothingOfIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testkit::PseudoTerminal pty;
  static testkit::PseudoTerminal* typing_at = &pty;
  EXPECT_EXIT(
      {
        ::setsid();
        if (::ioctl(pty.fd(), TIOCSCTTY, 0) != 0) ::_exit(90);
        InterruptWatch watch;
        if (!typed_in_own_mode(pty, "abc")) ::_exit(91);
        posix::rest_counted_in_switch.store([] {
          typing_at->type("\x03");
          if (!typing_at->wait_taken()) ::_exit(92);  // dropped by the terminal
        });
        auto guard = TerminalGuard::take(pty.fd(), pty.fd(), TerminalModes{});
        posix::rest_counted_in_switch.store(nullptr);
        if (!guard) ::_exit(93);
        auto terminal = make_posix_terminal(pty.fd(), pty.fd());
        pty.type("x\x03");
        if (!pty.wait_holding(2)) ::_exit(94);
        terminal->read_typed_lines((*guard)->take_typed_in_own_mode());
        std::vector<TerminalEvent> got;
        while (auto e = terminal->poll_event(100ms).value_or(std::nullopt)) got.push_back(*e);
        if (shown(got) != "x<^C>") ::_exit(95);
        ::_exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(PosixTerminal, ResizeSignalBecomesAnEventNotAFailure) {
  testkit::PseudoTerminal pty;
  winsize ws{};
  ws.ws_col = 91;
  ws.ws_row = 33;
  ASSERT_EQ(ioctl(pty.fd(), TIOCSWINSZ, &ws), 0);
  auto terminal = make_posix_terminal(pty.fd(), pty.fd());
  ::raise(SIGWINCH);
  std::optional<TerminalEvent> got;
  for (int i = 0; i < 200 && !got; ++i) {
    auto e = terminal->poll_event(50ms);
    ASSERT_TRUE(e.has_value()) << e.error().message();
    got = *e;
  }
  EXPECT_EQ(got, TerminalEvent(Resize{{91, 33}}));
}

// Keys typed before a question opens never answer it: the terminal takes what it read and has not
// handed out, what waits in the console, and a line being typed in the console's normal mode (as
// on the inline screen while the agent works). Keys typed after are kept.
TEST(PosixTerminal, TakingTypedAheadKeysKeepsWhatIsTypedAfter) {
  for (const bool line_mode : {false, true}) {
    SCOPED_TRACE(line_mode ? "line mode" : "raw mode");
    testkit::PseudoTerminal pty;
    auto terminal = make_posix_terminal(pty.fd(), pty.fd());
    if (line_mode) {
      pty.type("2 more things");
      std::string echoed;  // the echo says the console holds the line
      for (int i = 0; i < 200 && echoed.find("things") == std::string::npos; ++i) {
        echoed += pty.shown();
      }
      ASSERT_NE(echoed.find("things"), std::string::npos) << echoed;
      std::vector<TerminalEvent> want;
      for (const char c : std::string_view("2 more things")) want.push_back(Key::character(c));
      EXPECT_EQ(terminal->take_typed_ahead(TypedCtrlC::Take), want);
      pty.make_raw();
    } else {
      pty.make_raw();
      pty.type("12");
      std::optional<TerminalEvent> first;
      for (int i = 0; i < 200 && !first; ++i)
        first = terminal->poll_event(50ms).value_or(std::nullopt);
      ASSERT_EQ(first, TerminalEvent(Key::character(U'1')));
      pty.type("3");
      pollfd waiting{pty.fd(), POLLIN, 0};
      ASSERT_EQ(::poll(&waiting, 1, 5000), 1) << "the key waits in the console";
      EXPECT_EQ(terminal->take_typed_ahead(TypedCtrlC::Take),
                (std::vector<TerminalEvent>{Key::character(U'2'), Key::character(U'3')}));
    }
    pty.type("x");
    std::optional<TerminalEvent> next;
    for (int i = 0; i < 200 && !next; ++i) next = terminal->poll_event(50ms).value_or(std::nullopt);
    EXPECT_EQ(next, TerminalEvent(Key::character(U'x')));
  }
}

// A terminal delivers a long paste in pieces. When the keys typed ahead are taken between two
// of them, the rest of the paste is dropped up to its end marker when it comes later; when it
// already waits in the console, raw or in its normal mode (keys read raw, then the console given
// back while the paste went on, as the inline screen does between reads), the paste was typed
// ahead whole and is taken as one. None of it is taken as keys (its line break is no Enter).
TEST(PosixTerminal, TakingTypedAheadKeysTakesAPasteWholeOrDropsItsRest) {
  enum class Rest { ComesAfter, WaitsRaw, WaitsInLineMode };
  const std::vector<std::pair<Rest, std::string>> cases = {
      {Rest::ComesAfter, "the rest comes after"},
      {Rest::WaitsRaw, "the rest waits, raw"},
      {Rest::WaitsInLineMode, "the rest waits in the console's normal mode"},
  };
  for (const auto& [rest, name] : cases) {
    SCOPED_TRACE(name);
    testkit::PseudoTerminal pty;
    termios line_mode{};
    ASSERT_EQ(::tcgetattr(pty.fd(), &line_mode), 0);
    auto terminal = make_posix_terminal(pty.fd(), pty.fd());
    ASSERT_TRUE(pty.type_ahead("\x1b[200~first line\r"));
    // The terminal reads the paste's beginning; nothing of it is handed out yet.
    ASSERT_EQ(terminal->poll_event(10ms).value_or(std::nullopt), std::nullopt);
    int waiting = -1;
    ASSERT_EQ(::ioctl(pty.fd(), FIONREAD, &waiting), 0);
    ASSERT_EQ(waiting, 0) << "the beginning was read";
    const std::string second = "second line\r\x1b[201~";
    switch (rest) {
      case Rest::ComesAfter:
        EXPECT_EQ(terminal->take_typed_ahead(TypedCtrlC::Take), std::vector<TerminalEvent>{});
        pty.type(second);
        break;
      case Rest::WaitsRaw:
        ASSERT_TRUE(pty.type_ahead(second));
        EXPECT_EQ(terminal->take_typed_ahead(TypedCtrlC::Take),
                  std::vector<TerminalEvent>{Paste{"first line\rsecond line\r"}});
        break;
      case Rest::WaitsInLineMode: {
        ASSERT_EQ(::tcsetattr(pty.fd(), TCSANOW, &line_mode), 0);
        pty.type(second);
        std::string echoed;  // the echo says the console holds it, the end marker on a line
        for (int i = 0; i < 200 && echoed.find("[201~") == std::string::npos; ++i) {
          echoed += pty.shown();
        }
        ASSERT_NE(echoed.find("[201~"), std::string::npos) << echoed;
        // The console's normal mode turned the second line's CR into LF.
        EXPECT_EQ(terminal->take_typed_ahead(TypedCtrlC::Take),
                  std::vector<TerminalEvent>{Paste{"first line\rsecond line\n"}});
        termios now{};
        ASSERT_EQ(::tcgetattr(pty.fd(), &now), 0);
        EXPECT_NE(now.c_lflag & ICANON, 0u) << "the console is back in its normal mode";
        pty.make_raw();
        break;
      }
    }
    pty.type("x");
    std::optional<TerminalEvent> next;
    for (int i = 0; i < 200 && !next; ++i) next = terminal->poll_event(50ms).value_or(std::nullopt);
    EXPECT_EQ(next, TerminalEvent(Key::character(U'x')));
  }
}

// A Ctrl-C typed in the terminal's own mode just before raw mode comes on, a key typed after it:
// the terminal sends SIGINT, which here no thread takes until raw mode is on (every thread blocks
// it: a handler that runs late, as on a loaded machine). It is counted as raw mode comes on,
// before any key is read, so the key after it is never taken as typed before it (a Ctrl-C that
// clears it).
TEST(PosixTerminal, ASigintTheTerminalSentBeforeRawModeCountsBeforeTheKeysAfterIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testkit::PseudoTerminal pty;
  EXPECT_EXIT(
      {
        ::setsid();
        if (::ioctl(pty.fd(), TIOCSCTTY, 0) != 0) ::_exit(90);
        sigset_t interrupt_only;
        sigemptyset(&interrupt_only);
        sigaddset(&interrupt_only, SIGINT);
        pthread_sigmask(SIG_BLOCK, &interrupt_only, nullptr);  // the watch's thread too
        InterruptWatch watch;
        if (!pty.type_until_pending("half typed\x03", SIGINT)) ::_exit(94);
        pty.type("x");
        auto guard = TerminalGuard::take(pty.fd(), pty.fd(), TerminalModes{});
        if (!guard) ::_exit(91);
        if (watch.count() != 1) ::_exit(92);
        const TypedInOwnMode typed = (*guard)->take_typed_in_own_mode();
        if (!typed.lines.empty() || typed.unfinished != 1) ::_exit(93);
        ::_exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// A Ctrl-C typed while the console is raw is a key, not a signal. Those not yet taken are taken out
// together, whether a read already took them with the last key handed out or they still wait in
// the console; the other keys stay for the next read, in the order they were typed.
TEST(PosixTerminal, TakingTheCtrlCTypedAheadLeavesTheOtherKeys) {
  testkit::PseudoTerminal pty;
  auto terminal = make_posix_terminal(pty.fd(), pty.fd());
  ASSERT_TRUE(
      pty.type_ahead("go\r\x03"
                     "a\x03"));  // one read takes all of it
  std::vector<TerminalEvent> taken;
  for (int i = 0; i < 200 && taken.size() < 3; ++i) {
    if (auto e = terminal->poll_event(50ms).value_or(std::nullopt)) taken.push_back(*e);
  }
  ASSERT_EQ(taken, (std::vector<TerminalEvent>{Key::character(U'g'), Key::character(U'o'),
                                               Key::of(KeyCode::Enter)}));
  ASSERT_TRUE(
      pty.type_ahead("\x03"
                     "b"));  // waits in the console
  EXPECT_EQ(terminal->take_typed_ahead_ctrl_c(), 3u);
  std::vector<TerminalEvent> rest;
  while (auto e = terminal->poll_event(20ms).value_or(std::nullopt)) rest.push_back(*e);
  EXPECT_EQ(rest, (std::vector<TerminalEvent>{Key::character(U'a'), Key::character(U'b')}));
  EXPECT_EQ(terminal->take_typed_ahead_ctrl_c(), 0u) << "nothing waits: no wait either";
}

// A read of keys looks for the Ctrl-C among the keys held as it ends, and the inline screen ends
// one at every request: with megabytes of lines typed during a turn held, each look must cost
// neither a copy of them nor a pass through them when none is a Ctrl-C.
TEST(PosixTerminal, TakingTheCtrlCOutOfTheKeysHeldHoldsNoneOfThemAnew) {
  testkit::PseudoTerminal pty;
  auto terminal = make_posix_terminal(pty.fd(), pty.fd());
  const std::string line = std::string(49, 'x') + "\n";
  constexpr std::size_t kLines = 8000;  // 400 000 bytes
  const auto typed_lines = [&] {
    TypedInOwnMode typed;
    typed.lines.assign(kLines / 2, line);
    terminal->read_typed_lines(std::move(typed));
  };
  typed_lines();
  ASSERT_TRUE(pty.type_ahead("\x03"));
  // Hands out the first key and reads the Ctrl-C behind the keys held.
  ASSERT_EQ(terminal->poll_event(0ms).value_or(std::nullopt), TerminalEvent(Key::character(U'x')));
  typed_lines();
  for (const std::size_t ctrl_c : {1u, 0u}) {
    SCOPED_TRACE(ctrl_c);
    const std::size_t before = allocated_here;
    EXPECT_EQ(terminal->take_typed_ahead_ctrl_c(), ctrl_c);
    EXPECT_LT(allocated_here - before, kLines * line.size() / 16);
  }
  std::size_t keys = 1;
  while (auto e = terminal->poll_event(0ms).value_or(std::nullopt)) {
    ASSERT_FALSE(is_ctrl_c(*e));
    ++keys;
  }
  EXPECT_EQ(keys, kLines * line.size());
}

// The keys typed before a question come out in the order typed, whether a read took them with
// the last key handed out or they still wait in the console: each Ctrl-C in its place, or left to
// be read when asked to. One whose sequence the taking cut comes out as the key once its end
// comes.
TEST(PosixTerminal, TakingTypedAheadKeysKeepsTheirOrderAndTheCtrlC) {
  const Key ctrl_c = Key::character(U'c', kControl);
  const Key left = Key::of(KeyCode::Left);
  const Key b = Key::character(U'b');
  const Key x = Key::character(U'x');
  struct Case {
    TypedCtrlC ctrl_c;
    std::vector<TerminalEvent> taken;
    std::vector<TerminalEvent> after;  // read after the taking, "5uy" typed last
  };
  const std::vector<Case> cases = {
      {TypedCtrlC::Take, {left, ctrl_c, b, ctrl_c, x}, {ctrl_c, Key::character(U'y')}},
      {TypedCtrlC::Leave, {left, b, x}, {ctrl_c, ctrl_c, ctrl_c, Key::character(U'y')}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ctrl_c == TypedCtrlC::Take ? "taken" : "left");
    testkit::PseudoTerminal pty;
    // The cut sequence waits for its end however late that comes.
    auto terminal = make_posix_terminal(pty.fd(), pty.fd(), {.escape_timeout = 1min});
    ASSERT_TRUE(
        pty.type_ahead("a\x1b[D\x03"
                       "b"));  // one read takes all of it
    std::optional<TerminalEvent> first;
    for (int i = 0; i < 200 && !first; ++i) {
      first = terminal->poll_event(50ms).value_or(std::nullopt);
    }
    ASSERT_EQ(first, TerminalEvent(Key::character(U'a')));
    ASSERT_TRUE(pty.type_ahead("\x03x\x1b[99;"));  // waits in the console
    EXPECT_EQ(terminal->take_typed_ahead(c.ctrl_c), c.taken);
    pty.type("5uy");
    std::vector<TerminalEvent> after;
    for (int i = 0; i < 200 && after.size() < c.after.size(); ++i) {
      if (auto e = terminal->poll_event(50ms).value_or(std::nullopt)) after.push_back(*e);
    }
    EXPECT_EQ(after, c.after);
  }
}

extern "C" void ignore_signal(int) {}

// A signal that lands while the screen waits for a key interrupts the wait; that is no failure.
TEST(PosixTerminal, InterruptedWaitIsNotAFailure) {
  testkit::PseudoTerminal pty;
  struct sigaction action {
  }, previous{};
  action.sa_handler = ignore_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no restart: poll sees EINTR
  sigaction(SIGUSR1, &action, &previous);
  auto terminal = make_posix_terminal(pty.fd(), pty.fd());
  const pthread_t waiter = pthread_self();
  std::atomic<bool> done{false};
  std::thread interrupter([&] {
    while (!done) {
      pthread_kill(waiter, SIGUSR1);
      std::this_thread::sleep_for(1ms);
    }
  });
  auto e = terminal->poll_event(50ms);
  done = true;
  interrupter.join();
  sigaction(SIGUSR1, &previous, nullptr);
  ASSERT_TRUE(e.has_value()) << e.error().message();
  EXPECT_FALSE(e->has_value());
}

// --- Giving the console back -------------------------------------------------------------------

// Forks a child that takes the pseudo-terminal and then runs `body`.
template <class Body>
pid_t child_holding_console(testkit::PseudoTerminal& pty, Body body) {
  const pid_t child = ::fork();
  if (child == 0) {
    auto guard = TerminalGuard::take(pty.fd(), pty.fd(), TerminalModes{});
    if (!guard) ::_exit(90);
    body(guard->release());  // from here on only the way out of the process restores
    ::_exit(91);
  }
  return child;
}

int wait_child(pid_t child) {
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  return status;
}

bool canonical_with_echo(int fd) {
  termios t{};
  tcgetattr(fd, &t);
  return (t.c_lflag & ICANON) && (t.c_lflag & ECHO) && (t.c_iflag & ICRNL);
}

TEST(TerminalGuard, RestoresOnDestruction) {
  testkit::PseudoTerminal pty;
  {
    auto guard = TerminalGuard::take(pty.fd(), pty.fd(), TerminalModes{.line_wrap_off = true});
    ASSERT_TRUE(guard.has_value());
    EXPECT_TRUE(terminal_taken());
    termios t{};
    tcgetattr(pty.fd(), &t);
    EXPECT_FALSE(t.c_lflag & (ICANON | ECHO | ISIG));
    EXPECT_TRUE(t.c_oflag & ONLCR) << "output newline translation is kept";
  }
  EXPECT_FALSE(terminal_taken());
  EXPECT_TRUE(canonical_with_echo(pty.fd()));
  const std::string shown = pty.shown();
  EXPECT_NE(shown.find(kLineWrapOff), std::string::npos);
  EXPECT_NE(shown.find(kLineWrapOn), std::string::npos);
  EXPECT_NE(shown.find(kEnterAlternateScreen), std::string::npos);
  EXPECT_NE(shown.find(kLeaveAlternateScreen), std::string::npos);
  EXPECT_NE(shown.find(kBracketedPasteOff), std::string::npos);
  EXPECT_NE(shown.find(kShowCursor), std::string::npos);
}

// The last step of raw mode: Ctrl-C is a signal again and a read waits for no key, while the rest
// of raw mode stays until the guard ends.
TEST(TerminalGuard, HandsTheSignalKeysBackBeforeItEnds) {
  testkit::PseudoTerminal pty;
  auto guard = TerminalGuard::take(pty.fd(), pty.fd(), TerminalModes{});
  ASSERT_TRUE(guard.has_value());
  (*guard)->hand_back_signal_keys();
  termios t{};
  tcgetattr(pty.fd(), &t);
  EXPECT_TRUE(t.c_lflag & ISIG);
  EXPECT_FALSE(t.c_lflag & (ICANON | ECHO));
  EXPECT_EQ(t.c_cc[VMIN], 0);
  EXPECT_TRUE(terminal_taken());
  guard->reset();
  EXPECT_TRUE(canonical_with_echo(pty.fd()));
}

TEST(TerminalGuard, RestoresWhenSigtermEndsTheProcess) {
  testkit::PseudoTerminal pty;
  const pid_t child = child_holding_console(pty, [](TerminalGuard*) {
    for (;;) ::pause();
  });
  ASSERT_TRUE(pty.wait_echo(false)) << "the child took the console";
  ::kill(child, SIGTERM);
  const int status = wait_child(child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM) << "the signal still ends the process";
  EXPECT_TRUE(canonical_with_echo(pty.fd()));
  EXPECT_NE(pty.shown().find(kLeaveAlternateScreen), std::string::npos);
}

// The pipes through which the hooks of a child's console switch and its SIGTERM handler meet.
struct SwitchRace {
  int to_parent[2] = {-1, -1};     // the console is held, not yet changed
  int from_handler[2] = {-1, -1};  // the handler left the ending to the switch, or put it back
  int switched[2] = {-1, -1};      // the holder's change is done
  std::atomic<pid_t> holder{0};    // the thread that changes the console
};
SwitchRace switch_race;

// Waits for a byte on `fd`; the limit only ends a run that has gone wrong. Async-signal-safe.
void wait_byte(int fd) {
  pollfd p{fd, POLLIN, 0};
  (void)::poll(&p, 1, 10'000);
}

void expect_settings(int fd, const termios& before) {
  termios after{};
  ASSERT_EQ(tcgetattr(fd, &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_oflag, before.c_oflag);
  EXPECT_EQ(after.c_cflag, before.c_cflag);
  EXPECT_EQ(after.c_cc[VMIN], before.c_cc[VMIN]);
}

// A SIGTERM handled on another thread while a holder has registered the console and not yet
// switched it to raw: the program ends once the switch is done, and with the settings it found.
// Each side is held at its point of the race until the other has come to its own, whichever
// order the code lets them meet in: a handler that put the console back at once waits there
// until the switch has landed.
TEST(TerminalGuard, AnEndingSignalDuringTheSwitchToRawLeavesTheSettingsAsTheyWere) {
  testkit::PseudoTerminal pty;
  termios before{};
  ASSERT_EQ(tcgetattr(pty.fd(), &before), 0);
  ASSERT_EQ(::pipe(switch_race.to_parent), 0);
  ASSERT_EQ(::pipe(switch_race.from_handler), 0);
  ASSERT_EQ(::pipe(switch_race.switched), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    posix::ending_signal_hooks.in_switch = [] {
      testkit::send_byte(switch_race.to_parent[1]);
      wait_byte(switch_race.from_handler[0]);
    };
    posix::ending_signal_hooks.defers_ending = [] {
      testkit::send_byte(switch_race.from_handler[1]);
    };
    posix::ending_signal_hooks.after_put_back = [] {
      testkit::send_byte(switch_race.from_handler[1]);
      // Where the switch itself ends the program, it is done.
      if (::gettid() != switch_race.holder.load()) wait_byte(switch_race.switched[0]);
    };
    // The switch on a thread of its own; the signal comes to this one.
    std::thread holder([&pty] {
      switch_race.holder.store(::gettid());
      auto guard = TerminalGuard::take(pty.fd(), pty.fd(), TerminalModes{});
      if (!guard) ::_exit(90);
      testkit::send_byte(switch_race.switched[1]);
      (void)guard->release();
      for (;;) ::pause();
    });
    for (;;) ::pause();
  }
  wait_byte(switch_race.to_parent[0]);
  ::kill(child, SIGTERM);
  const int status = wait_child(child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  expect_settings(pty.fd(), before);
  for (int* p : {switch_race.to_parent, switch_race.from_handler, switch_race.switched}) {
    ::close(p[0]);
    ::close(p[1]);
  }
}

// A switch of the console that cannot go on until the thread an ending signal interrupted does:
// that thread held what the switch needs (the allocator's lock, say) when the signal came, and
// lets go of it only once the handler returns. Or a switch that never ends at all.
struct StuckSwitch {
  const char* name;
  bool released_after_the_handler;
  friend void PrintTo(const StuckSwitch& stuck, std::ostream* out) { *out << stuck.name; }
};

class EndingDuringAStuckSwitch : public ::testing::TestWithParam<StuckSwitch> {};

int switch_held[2] = {-1, -1};     // the switch waits in its window
int handler_passed[2] = {-1, -1};  // the signalled thread goes on: what it held is free

// As a program: takes the console `terminal` names on a thread of its own, and gets SIGTERM on
// this one while the switch waits for it.
void end_by_a_signal_during_a_stuck_switch(const char* terminal, bool released) {
  testkit::end_if_hung(20s, 4);
  const int fd = ::open(terminal, O_RDWR | O_NOCTTY);
  if (fd < 0 || ::pipe(switch_held) != 0 || ::pipe(handler_passed) != 0) std::_Exit(5);
  posix::ending_signal_hooks.most_deferred = 20ms;
  posix::ending_signal_hooks.in_switch = [] {
    testkit::send_byte(switch_held[1]);
    testkit::await_byte(handler_passed[0]);  // none comes to a switch that never ends
  };
  std::thread holder([fd] {
    auto guard = TerminalGuard::take(fd, fd, TerminalModes{});
    if (!guard) std::_Exit(6);
    (void)guard->release();
    for (;;) ::pause();
  });
  testkit::await_byte(switch_held[0]);
  // Taken on this thread, now: it holds what the switch waits for until its handler returns.
  ::pthread_kill(::pthread_self(), SIGTERM);
  if (released) testkit::send_byte(handler_passed[1]);
  for (;;) ::pause();
}

// The program ends all the same, soon, with the console as it found it.
TEST_P(EndingDuringAStuckSwitch, EndsTheProgramWithTheConsolePutBack) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testkit::PseudoTerminal pty;
  termios before{};
  ASSERT_EQ(tcgetattr(pty.fd(), &before), 0);
  // The program is this test run again: it takes the console of the run that checks it.
  ::setenv("ZORVI_TEST_CONSOLE", ::ttyname(pty.fd()), 0);
  const bool released = GetParam().released_after_the_handler;
  EXPECT_EXIT(end_by_a_signal_during_a_stuck_switch(::getenv("ZORVI_TEST_CONSOLE"), released),
              ::testing::KilledBySignal(SIGTERM), "");
  ::unsetenv("ZORVI_TEST_CONSOLE");
  expect_settings(pty.fd(), before);
  if (released) {
    EXPECT_NE(pty.shown().find(kLeaveAlternateScreen), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(TerminalGuard, EndingDuringAStuckSwitch,
                         ::testing::Values(StuckSwitch{"ReleasedOnceTheHandlerReturns", true},
                                           StuckSwitch{"NeverEnding", false}),
                         [](const ::testing::TestParamInfo<StuckSwitch>& info) {
                           return info.param.name;
                         });

TEST(TerminalGuard, RestoresWhenTheProcessCallsExit) {
  testkit::PseudoTerminal pty;
  const pid_t child = child_holding_console(pty, [](TerminalGuard*) { std::exit(3); });
  const int status = wait_child(child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
  EXPECT_TRUE(canonical_with_echo(pty.fd()));
  EXPECT_NE(pty.shown().find(kLeaveAlternateScreen), std::string::npos);
}

TEST(TerminalGuard, RestoresBeforeThePanicReportOfAnEscapedException) {
  testkit::PseudoTerminal pty;
  const pid_t child = child_holding_console(pty, [](TerminalGuard*) {
    install_terminate_handler();
    std::thread([] { throw std::runtime_error("boom"); }).join();
  });
  const int status = wait_child(child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), kPanicExitCode);
  EXPECT_TRUE(canonical_with_echo(pty.fd()));
  EXPECT_NE(pty.shown().find(kLeaveAlternateScreen), std::string::npos);
}

TEST(TerminalGuard, OneAtATime) {
  testkit::PseudoTerminal pty;
  auto first = TerminalGuard::take(pty.fd(), pty.fd(), TerminalModes{});
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(TerminalGuard::take(pty.fd(), pty.fd(), TerminalModes{}).has_value());
  first->reset();
  EXPECT_TRUE(canonical_with_echo(pty.fd()));
}

}  // namespace
}  // namespace zorvi::os
