// The console as a full-screen program sees it: keys in, escape sequences out.
//
// Three pieces:
// - `KeyDecoder` turns the bytes a terminal sends into events (keys with their modifiers,
//   bracketed pastes, focus changes). It is pure and keeps partial sequences across reads.
// - `Terminal` is what a screen needs of a console: its size, writing bytes, and waiting a
//   bounded time for the next event. `make_posix_terminal` gives one over two descriptors; tests
//   use testkit's fake terminal.
// - `TerminalGuard` takes the console for a full screen (raw mode, alternate screen, bracketed
//   paste) and gives it back on every way out of the program: its destructor (a normal return or
//   an exception unwinding), a signal that ends the process, `exit`, and a panic (an exception
//   that escaped a thread). A process-wide flag makes the restoration run once.
//
// Output sequences are ECMA-48; the helpers at the end append them to a buffer so a whole frame
// goes out in one write.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

namespace zorvi::os {

class ConsoleHold;
class HeldKeys;

// --- Events --------------------------------------------------------------------------------------

enum class KeyCode : std::uint8_t {
  Null,  // Ctrl-Space / Ctrl-@ (byte 0)
  Char,  // a character key; `Key::ch` holds the character
  Enter,
  Backspace,
  Tab,
  BackTab,  // Shift-Tab
  Esc,
  Up,
  Down,
  Left,
  Right,
  Home,
  End,
  PageUp,
  PageDown,
  Delete,
  Insert,
  F,  // a function key; `Key::f` holds its number (1..24)
};

// Modifier bits of `Key::modifiers`.
inline constexpr std::uint8_t kShift = 1;
inline constexpr std::uint8_t kAlt = 2;
inline constexpr std::uint8_t kControl = 4;

enum class KeyKind : std::uint8_t { Press, Repeat, Release };

struct Key {
  KeyCode code = KeyCode::Null;
  char32_t ch = 0;  // for KeyCode::Char; a control letter is its lower-case letter with kControl
  std::uint8_t f = 0;
  std::uint8_t modifiers = 0;
  KeyKind kind = KeyKind::Press;

  static Key of(KeyCode code, std::uint8_t modifiers = 0) {
    return Key{code, 0, 0, modifiers, KeyKind::Press};
  }
  static Key character(char32_t c, std::uint8_t modifiers = 0) {
    return Key{KeyCode::Char, c, 0, modifiers, KeyKind::Press};
  }
  static Key function(std::uint8_t n, std::uint8_t modifiers = 0) {
    return Key{KeyCode::F, 0, n, modifiers, KeyKind::Press};
  }
  bool ctrl() const { return (modifiers & kControl) != 0; }
  // True for the character key `c` held with Control (Ctrl-C is ctrl_char(U'c')).
  bool ctrl_char(char32_t c) const { return code == KeyCode::Char && ch == c && ctrl(); }
  bool operator==(const Key&) const = default;
};

// Where a paste longer than a reader keeps was cut: the bytes kept of it, on a character
// boundary, and the bytes pasted in all.
struct PasteCut {
  std::size_t kept = 0;
  std::size_t pasted = 0;
  bool operator==(const PasteCut&) const = default;
};

// A bracketed paste: the text between the paste markers, as it came (invalid UTF-8 replaced),
// and where it was cut when it was longer than the reader keeps.
struct Paste {
  std::string text;
  std::optional<PasteCut> cut{};
  bool operator==(const Paste&) const = default;
};

// What tells the person that a paste was cut and where. Every reader of pastes shows it, so a
// message never loses its end unseen.
std::string paste_cut_note(const PasteCut& cut);

// The markers a terminal with bracketed paste on puts around what is pasted.
inline constexpr std::string_view kPasteStart = "\x1b[200~";
inline constexpr std::string_view kPasteEnd = "\x1b[201~";

// The text a paste puts into a line of typed text. Line breaks (CR LF, a lone CR, LF) become LF
// and tabs stay; an escape sequence is dropped whole, the text it carries included: CSI
// sequences, the control strings (OSC, ended by BEL or ST; DCS, SOS, PM and APC, ended by ST),
// the other ESC sequences, and the 8-bit forms of the introducers. Every other control
// character (C0, DEL, C1) is dropped. A sequence the paste ends inside is dropped up to the end.
// Linear in the length of `pasted`.
std::string paste_text(std::string_view pasted);

struct TerminalSize {
  std::uint16_t columns = 0;
  std::uint16_t rows = 0;
  bool operator==(const TerminalSize&) const = default;
};

// The console changed size (the new size, or 0×0 when it could not be read).
struct Resize {
  TerminalSize size;
  bool operator==(const Resize&) const = default;
};

struct FocusChange {
  bool gained = false;
  bool operator==(const FocusChange&) const = default;
};

// A line typed in the console's own mode reached the most it holds of a line
// (kTerminalLineLimit of os/console.h): what was typed past that is lost. It comes after the
// keys of what was kept, before the key that ends the line; `kept` counts their bytes, those of
// that line alone (what the reader held before it is no part of it), but the white space at its
// end, which no request keeps.
struct LineCut {
  std::size_t kept = 0;
  bool operator==(const LineCut&) const = default;
};

using TerminalEvent = std::variant<Key, Paste, Resize, FocusChange, LineCut>;

// True for Ctrl-C pressed (or repeated while held), whatever else is held with it.
bool is_ctrl_c(const TerminalEvent& event);

// What a taker of the keys typed ahead does with the Ctrl-C among them.
enum class TypedCtrlC : std::uint8_t {
  Take,   // taken with the other keys, each in its place
  Leave,  // left to be read as keys, in the order typed
};

// --- Decoding ------------------------------------------------------------------------------------

// Bytes from a terminal in raw mode, turned into events.
//
// Enter is CR; LF is Ctrl-J, a different key. DEL and BS are Backspace. Control bytes 1..26 are
// Ctrl with their letter. ESC starts a sequence (CSI "ESC [", SS3 "ESC O") or, followed by a
// character, gives that character with Alt. A lone ESC stays pending until more bytes come or
// the caller's time-out runs out and it calls `flush`. The byte after Ctrl-V (below 0x80) is the
// character it is, text whatever it is: a line end, Enter, Ctrl-D, Ctrl-C or ESC included.
// Sequences are bounded: one longer than kMaxSequence bytes is dropped, and a paste keeps at most
// `max_paste` bytes: a longer one is cut on a character boundary (never inside a UTF-8 sequence, so
// its text ends in no U+FFFD that was not pasted), the rest of it read and dropped, and its Paste
// says where it was cut. Unknown and mouse sequences are consumed and dropped.
class KeyDecoder {
 public:
  static constexpr std::size_t kMaxSequence = 64;
  static constexpr std::size_t kDefaultMaxPaste = 4 * 1024 * 1024;

  explicit KeyDecoder(std::size_t max_paste = kDefaultMaxPaste);
  ~KeyDecoder();
  KeyDecoder(KeyDecoder&&) noexcept;
  KeyDecoder& operator=(KeyDecoder&&) noexcept;

  void feed(std::string_view bytes);
  // The oldest decoded event, if any.
  std::optional<TerminalEvent> next();
  // The memory the decoded events not yet taken cost: about the bytes they were typed in.
  std::size_t held_bytes() const;
  // True while bytes of an unfinished sequence (a lone ESC among them) wait for more input.
  bool pending() const { return !in_paste_ && !skipping_ && !held_.empty(); }
  // The time-out passed with a sequence unfinished: a lone ESC becomes the Esc key, ESC and one
  // more byte become that key with Alt, anything else held is dropped. An unfinished paste is
  // kept waiting for its end marker.
  void flush();
  // Feeds the body of a paste whose start marker was fed, no further than its end: answers how
  // many of `bytes` it took, which is all of them until the end marker comes, and those up to
  // and including the marker once it has come (the Paste is then ready). What follows the
  // marker is left to the caller. Takes nothing when no paste is in progress.
  std::size_t feed_paste(std::string_view bytes);
  // Takes everything fed so far: answers the decoded events not yet taken, in order (with
  // TypedCtrlC::Leave the Ctrl-C keys among them stay for `next`, in order), and drops what is
  // unfinished and what completes it: an unfinished sequence (dropped whole once the bytes that
  // end it come, or at `flush`) and an unfinished paste (the rest of it is dropped up to its end
  // marker, however the marker is cut between reads) and the rest of a cut line still to come
  // (dropped up to its end, that included). Bytes after those decode afresh. A sequence
  // that turns out to be Ctrl-C (ESC and Ctrl-C's byte, or Ctrl-C in the extended keyboard
  // protocol) is kept as that key for `next`: its end was typed after the call, and a Ctrl-C is
  // never dropped with the keys typed ahead.
  std::vector<TerminalEvent> take_all(TypedCtrlC ctrl_c);
  // Takes every Ctrl-C key out of the decoded events not yet taken and answers how many there
  // were; the other events stay, in order.
  std::size_t take_ctrl_c();
  // The bytes (below 0x80, ESC aside) that the person has end a line (`stty eol`): each is Enter
  // when it comes as a key, as it ends a line in the console's own mode.
  void set_line_ends(std::string ends);
  // As `feed`, for the text of a line the console's own mode kept: each of `quoted` in it (bytes
  // that mode acts on, which it keeps in a line only when typed after Ctrl-V: a line end, Ctrl-D,
  // Ctrl-C) is a character of the text, and so is the person's line end. So is ESC, which that
  // mode keeps as it keeps any key it does not act on: the line cannot tell one typed after Ctrl-V
  // from another, and one begins no sequence there, but a paste's start marker (a paste under way
  // as raw mode ended goes on arriving with its marks).
  void feed_as_text(std::string_view bytes, std::string_view quoted);
  // The line fed so far was cut where the console's own mode stops keeping a line, `kept` bytes
  // of it fed: a LineCut event follows the keys decoded so far, which counts the text keys of the
  // line decoded before (a line the terminal took up after raw mode read its start goes on it).
  // What is fed after is kept.
  void cut_line(std::size_t kept);
  // What is fed next goes on a line that the console's own mode cut (cut_line): a paste goes on
  // arriving, in pieces with pauses between them. It is dropped up to the key that ends that line
  // (Enter, Ctrl-J, a line end of the person's own), which stays, as does a Ctrl-C among it; where
  // no line end comes (a paste's last line), up to a pause: once the console has been seen to
  // send nothing for `quiet` (quiet_for), what comes is the person's. This is the one place that
  // says where such a rest ends.
  void drop_to_line_end(std::chrono::milliseconds quiet);
  // While the rest of a cut line is dropped: how much longer the console must send nothing for it
  // to end. None otherwise.
  std::optional<std::chrono::nanoseconds> rest_quiet_left() const;
  // The console was watched for `span` and sent nothing. Bytes fed start the count again.
  void quiet_for(std::chrono::nanoseconds span);
  // The most bytes that can follow without any of them going past the end of the event being
  // decoded: inside a paste, those its end marker still needs; else one.
  std::size_t bytes_within_next_event() const;

 private:
  void decode();
  // Decodes one event at the start of held_; returns the bytes used, 0 when more are needed.
  std::size_t decode_one(std::string_view s);
  std::size_t decode_escape(std::string_view s);
  std::size_t decode_csi(std::string_view s);
  // Takes paste body bytes up to and including the end marker; returns the bytes used.
  std::size_t paste_bytes(std::string_view s);
  void emit(TerminalEvent e);

  std::size_t max_paste_;
  std::string held_;
  std::size_t cleared_ = 0;  // bytes at the start of held_ that were fed before `take_all`
  bool in_paste_ = false;
  bool dropping_paste_ = false;  // the paste under way began before `take_all`
  bool skipping_ = false;        // inside an overlong sequence
  std::string paste_;            // its first bytes: max_paste_, and a few more to cut it by
  std::size_t pasted_ = 0;       // bytes of the paste under way, kept or not
  std::size_t marker_ = 0;       // bytes of the paste end marker matched so far
  // Decoded and not yet taken, as compactly as typed: a line fed whole may be megabytes of keys.
  std::unique_ptr<HeldKeys> events_;
  // While bytes fed before `take_all` are decoded: what they turn out to be is dropped, but a
  // Ctrl-C.
  bool dropping_ = false;
  std::uint8_t alt_ = 0;  // kAlt while the character after an ESC is decoded
  std::string line_ends_;
  std::string_view text_bytes_;  // while a line's text is fed: the bytes that are text in it
  bool quoted_ = false;          // the byte before was Ctrl-V
  bool to_line_end_ = false;     // dropping the rest of a line cut (drop_to_line_end)
  bool rest_taken_ = false;      // and its end too: taken with the keys typed ahead (take_all)
  std::chrono::nanoseconds rest_quiet_{0};  // the pause that ends that rest
  std::chrono::nanoseconds quiet_seen_{0};  // the pause seen so far since its last byte
  // The bytes of text keys decoded since the last key that ends a line: a line fed as text goes
  // on the line they began, and a cut of it keeps them too.
  std::size_t line_bytes_ = 0;
  std::size_t line_before_text_ = 0;  // line_bytes_ as the line's text began (feed_as_text)
  std::size_t line_blank_end_ = 0;    // of line_bytes_, those of the white space at its end
  bool as_text_ = false;              // a line's text is fed (feed_as_text)
};

// --- The console ---------------------------------------------------------------------------------

// What the console held, typed in its normal mode, as raw mode came on (TerminalGuard).
struct TypedInOwnMode {
  // The lines it had ended, each as one read in that mode gave it: with its end (a line feed, or
  // the person's `eol` or `eol2`), without one when Ctrl-D handed over what was typed, and empty
  // for a Ctrl-D on an empty line.
  std::vector<std::string> lines;
  // The bytes it held besides (the line being typed, and the keys typed during the switch, whose
  // line ends ended no line: Enter held as a carriage return), read raw after the switch.
  std::size_t unfinished = 0;
  // The bytes its mode acts on (a line end, Ctrl-D, Ctrl-C, an erase), which it keeps in a line
  // only when typed after Ctrl-V: in the text of a line, ended or not, each is a character of it.
  std::string quoted;
  // Every line it had ended was read: the bytes it held besides are the line not yet ended, a
  // line feed there typed after Ctrl-V. Else lines were left among them, each ended where a line
  // end stands.
  bool rest_is_one_line = true;
  // The first of `lines`, when it holds this many bytes, is keys the console received in raw mode
  // and still held as its own mode came back (the last guard gave it back), which made one line of
  // them: raw keys, their Enter an Enter, never a line cut. 0: none.
  std::size_t raw_first = 0;
};

class Terminal {
 public:
  virtual ~Terminal() = default;
  virtual std::expected<TerminalSize, std::error_code> size() = 0;
  // Writes all of `bytes`; an error when that could not be done.
  virtual std::expected<void, std::error_code> write(std::string_view bytes) = 0;
  // The next event, waiting at most `timeout`; none when nothing came in time. A time-out of 0
  // answers what the console holds already without waiting. Interruptions by signals are not
  // errors.
  virtual std::expected<std::optional<TerminalEvent>, std::error_code> poll_event(
      std::chrono::milliseconds timeout) = 0;
  // Takes every key typed and not yet taken by `poll_event`: what waits in the console (a line
  // typed in its normal mode included) and what was read but not yet handed out. Answers those
  // that are whole, in the order typed; the rest of a paste under way is dropped up to its end
  // marker, wherever the terminal cut it, and a sequence cut short is dropped once its end comes
  // (unless it turns out to be Ctrl-C: `poll_event` gives that key). Keys typed after the call
  // are kept. A question calls this as it opens, before it is drawn, so that nothing typed ahead
  // answers it; what it answers is the caller's to handle as typed before the question. With
  // TypedCtrlC::Leave the Ctrl-C among those keys are not taken but left for `poll_event` and
  // `take_typed_ahead_ctrl_c`, in order.
  virtual std::vector<TerminalEvent> take_typed_ahead(TypedCtrlC ctrl_c) = 0;
  // Takes every Ctrl-C out of the keys typed and not yet taken by `poll_event` (what was read
  // already, and what waits in the console now, read without waiting) and answers how many there
  // were; every other key stays for `poll_event`, in order. A console in raw mode sends Ctrl-C as
  // a key, not as SIGINT: whoever ends raw mode and must miss no Ctrl-C calls this once the
  // console sends SIGINT again (TerminalGuard::hand_back_signal_keys), so that each Ctrl-C typed
  // after the last key taken is either counted here or comes as a signal.
  virtual std::size_t take_typed_ahead_ctrl_c() = 0;
  // Takes what was typed in the console's normal mode before raw mode came on
  // (TerminalGuard::take_typed_in_own_mode), for `poll_event` to give out in order: the lines the
  // console ended, then the first `typed.unfinished` bytes it holds, read without waiting; what
  // was typed since is raw keys. Each line ends as the console ended it: a line feed, or a line
  // end of the person's own (`stty eol`, `eol2`), which is Enter from then on in raw mode too; a
  // character the console kept as text (typed after Ctrl-V) is text. A Ctrl-D on an empty line
  // is that key, and one that handed over a line half typed ends nothing. A line that filled the
  // most a terminal line holds comes with a LineCut event; nothing typed after it is dropped. A
  // console that holds no lines of its own reads nothing here.
  virtual void read_typed_lines(TypedInOwnMode /*typed*/) {}
  // Whether a read of the console may take more of what waits there than the key `poll_event` is
  // decoding (it may until this turns it off). Off, no byte past that key is read: what follows
  // an Enter stays in the console until the next event is asked for.
  virtual void read_ahead(bool /*on*/) {}
};

struct PosixTerminalOptions {
  // How long a lone ESC waits for the rest of a sequence before it counts as the Esc key.
  std::chrono::milliseconds escape_timeout{50};
  // How long the console sends nothing before the rest of a line its own mode cut, which has no
  // line end, is over (KeyDecoder::drop_to_line_end): a paste pauses between its pieces for less.
  std::chrono::milliseconds cut_rest_quiet{500};
  std::size_t max_paste = KeyDecoder::kDefaultMaxPaste;
};

// A terminal reading keys from `in_fd` and writing to `out_fd` (neither is closed). Resizes are
// reported as events: SIGWINCH is watched while the terminal exists (one at a time per process).
std::unique_ptr<Terminal> make_posix_terminal(int in_fd, int out_fd,
                                              PosixTerminalOptions options = {});

// The size of the terminal `fd`; an error when it is not a terminal or reports 0×0.
std::expected<TerminalSize, std::error_code> terminal_size(int fd);

// --- Taking the console ------------------------------------------------------------------------

struct TerminalModes {
  bool alternate_screen = true;
  bool bracketed_paste = true;
  bool hide_cursor = true;
  // A full screen writes whole rows; with wrap off, its last cell can never scroll the console.
  bool line_wrap_off = false;
};

// Holds the console in raw mode (no echo, no line editing, no signals from keys, CR not turned
// into LF) with output newline translation kept, plus the chosen modes. Restoration (the saved
// settings, then attributes reset, cursor shown, line wrap on, bracketed paste off and alternate
// screen left; at an ending signal, only as far as the console takes them without waiting) happens
// once, by whichever comes first: `restore_terminal`, the guard's destructor, a signal that ends
// the program (SIGINT, SIGTERM, SIGHUP, SIGQUIT: restored by the process-wide handlers, which the
// guard installs when they are not in place, then the program ends; os/signals.h), `exit`, or the
// panic hook the guard installs (restore first, then the hook that was there).
// One guard at a time per process.
class TerminalGuard {
 public:
  static std::expected<std::unique_ptr<TerminalGuard>, std::error_code> take(int in_fd, int out_fd,
                                                                             TerminalModes modes);
  ~TerminalGuard();
  TerminalGuard(const TerminalGuard&) = delete;
  TerminalGuard& operator=(const TerminalGuard&) = delete;

  // The last step of raw mode before the guard ends, for a reader that must miss no Ctrl-C: the
  // console sends Ctrl-C as SIGINT again (as the settings it was taken with have it), and a read
  // no longer waits for a key (it answers what waits, or nothing). Keys typed before stay to be
  // read (Terminal::take_typed_ahead_ctrl_c); the rest of raw mode stays until the guard ends.
  void hand_back_signal_keys();

  // What the console held as raw mode came on, before anything told the person it had: it was
  // typed in its own mode (Terminal::read_typed_lines), whatever came after it. The lines it had
  // ended are read before the switch, as it ended them; the switch forgets where they ended.
  TypedInOwnMode take_typed_in_own_mode() { return std::move(typed_in_own_mode_); }

 private:
  TerminalGuard();
  std::unique_ptr<ConsoleHold> hold_;
  bool alive_ = false;  // taken whole
  TypedInOwnMode typed_in_own_mode_;
};

// True while the console is taken and not yet given back.
bool terminal_taken();
// Gives the console back if it is taken (safe to call any number of times, from any thread;
// the restoring writes are async-signal-safe).
void restore_terminal();

// --- Output sequences ----------------------------------------------------------------------------

inline constexpr std::string_view kHideCursor = "\x1b[?25l";
inline constexpr std::string_view kShowCursor = "\x1b[?25h";
inline constexpr std::string_view kClearScreen = "\x1b[2J";
inline constexpr std::string_view kClearToEnd = "\x1b[J";
inline constexpr std::string_view kEnterAlternateScreen = "\x1b[?1049h";
inline constexpr std::string_view kLeaveAlternateScreen = "\x1b[?1049l";
inline constexpr std::string_view kBracketedPasteOn = "\x1b[?2004h";
inline constexpr std::string_view kBracketedPasteOff = "\x1b[?2004l";
inline constexpr std::string_view kLineWrapOn = "\x1b[?7h";
inline constexpr std::string_view kLineWrapOff = "\x1b[?7l";
inline constexpr std::string_view kDefaultForeground = "\x1b[39m";
inline constexpr std::string_view kBold = "\x1b[1m";
inline constexpr std::string_view kNormalIntensity = "\x1b[22m";
inline constexpr std::string_view kResetAttributes = "\x1b[0m";

// Cursor to `column`, `row` (both from 0; each capped at 65535).
void append_move_to(std::string& out, std::size_t column, std::size_t row);
// Cursor up by `rows` (at most 65535; nothing for 0).
void append_move_up(std::string& out, std::size_t rows);
// Cursor to `column` of the current row (from 0; capped at 65535).
void append_move_to_column(std::string& out, std::size_t column);
void append_foreground(std::string& out, std::uint8_t red, std::uint8_t green, std::uint8_t blue);

}  // namespace zorvi::os
