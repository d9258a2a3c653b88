#include "chat/line_editor.h"

#include <errno.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <variant>
#include <vector>

#include "base/text/char_class.h"
#include "base/text/terminal_safe.h"
#include "base/text/utf8.h"
#include "chat/output.h"
#include "os/console.h"
#include "os/console_out.h"
#include "os/signals.h"
#include "os/terminal.h"

namespace zorvi::chat {

namespace {

constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

LineEditorError system_error(int error) {
  return LineEditorError{std::error_code(error, std::generic_category()).message()};
}

// ---- Raw mode ---------------------------------------------------------------------------------
//
// While a line is edited the terminal is raw and marks what is pasted (bracketed paste), and
// nothing else may find it so: both are undone before every return, and a signal that ends the
// process undoes them too (the console is held: os::ConsoleHold). The mutex makes one raw read at
// a time hold it.

std::mutex raw_mutex;

// Writes the program's own mode sequence `bytes` to the terminal `fd` whole; 0, or the errno of
// the write that failed.
int write_mode(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return n < 0 ? errno : EIO;
    }
  }
  return 0;
}

class RawMode {
 public:
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;

  // Raw mode for the terminal `fd`, with bracketed paste on for the terminal `out_fd` shows.
  static std::expected<std::unique_ptr<RawMode>, LineEditorError> begin(int fd, int out_fd) {
    termios saved{};
    if (tcgetattr(fd, &saved) != 0) return std::unexpected(system_error(errno));
    // The paste marks go off whatever ends the read; written straight to the terminal, as they
    // come on.
    os::ConsoleHold::Undo undo;
    undo.out_fd = out_fd;
    undo.leave = os::kBracketedPasteOff;
    // An ending signal meanwhile ends the program once the change is done, so the console is put
    // back after it, never before.
    const os::EndingWindow switching;
    auto guard = std::make_unique<RawMode>(fd, saved, undo);
    termios raw = saved;
    raw.c_iflag &= ~static_cast<tcflag_t>(BRKINT | ICRNL | INPCK | ISTRIP | IXON);
    raw.c_cflag |= CS8;
    raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | IEXTEN | ISIG);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(fd, TCSANOW, &raw) != 0) return std::unexpected(system_error(errno));
    if (const int error = write_mode(out_fd, os::kBracketedPasteOn); error != 0) {
      return std::unexpected(system_error(error));
    }
    return guard;
  }

  RawMode(int fd, const termios& saved, const os::ConsoleHold::Undo& undo)
      : hold_(os::ConsoleHolder::Editor, fd, saved, undo) {}

 private:
  os::ConsoleHold hold_;
};

// ---- Keys -------------------------------------------------------------------------------------

enum class Key {
  Text,
  Enter,
  Interrupt,
  EndOrDelete,
  Backspace,
  Delete,
  Left,
  Right,
  Home,
  End,
  Up,
  Down,
  KillToStart,
  KillToEnd,
  DeleteWord,
  ClearScreen,
  Ignored,
};

struct KeyPress {
  Key key = Key::Ignored;
  std::u32string text{};              // for Key::Text: the characters typed, one or a pasted run
  std::optional<os::PasteCut> cut{};  // a paste that was longer than the line takes
};

// The console's input, taken in as it was delivered: one read takes all the console holds (up to
// kReadSize bytes), and keys are decoded from those bytes before the next read. Bytes left when
// a line ends stay in `unread` for the next line. `before_waiting` runs whenever every delivered
// byte is taken and the next must be waited for, so whatever the bytes changed is shown once.
class ConsoleInput {
 public:
  static constexpr std::size_t kReadSize = 64 * 1024;

  ConsoleInput(int fd, std::string& unread, std::function<void()> before_waiting)
      : fd_(fd), bytes_(unread), before_waiting_(std::move(before_waiting)) {}
  ~ConsoleInput() { bytes_.erase(0, next_); }
  ConsoleInput(const ConsoleInput&) = delete;
  ConsoleInput& operator=(const ConsoleInput&) = delete;

  // The next byte; nullopt at the end of input.
  std::expected<std::optional<unsigned char>, LineEditorError> byte() {
    auto more = delivered_or_wait();
    if (!more) return std::unexpected(more.error());
    if (!*more) return std::nullopt;
    return static_cast<unsigned char>(bytes_[next_++]);
  }

  // True when delivered bytes are left to take, or, once all are taken, when the next read
  // delivers more; false at the end of input.
  std::expected<bool, LineEditorError> delivered_or_wait() {
    if (next_ < bytes_.size()) return true;
    return fill();
  }

  // True when a byte is delivered already or arrives within `wait`.
  bool byte_arrives(std::chrono::milliseconds wait) {
    if (next_ < bytes_.size()) return true;
    before_waiting_();
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(wait.count())) == 1;
  }

  // The delivered bytes not taken yet, and taking `n` of them.
  std::string_view delivered() const { return std::string_view(bytes_).substr(next_); }
  void take(std::size_t n) { next_ += n; }

 private:
  // One read into the emptied buffer; false at the end of input.
  std::expected<bool, LineEditorError> fill() {
    before_waiting_();
    bytes_.clear();
    next_ = 0;
    for (;;) {
      ssize_t n = 0;
      bytes_.resize_and_overwrite(kReadSize, [&](char* data, std::size_t size) {
        n = ::read(fd_, data, size);
        return n > 0 ? static_cast<std::size_t>(n) : 0;
      });
      if (n > 0) return true;
      if (n == 0) return false;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd p{fd_, POLLIN, 0};
        ::poll(&p, 1, -1);
        continue;
      }
      return std::unexpected(system_error(errno));
    }
  }

  int fd_;
  std::string& bytes_;
  std::size_t next_ = 0;
  std::function<void()> before_waiting_;
};

std::u32string decode(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto d = base::text::decode_char(text, i);
    out.push_back(d.value);
    i += d.length;
  }
  return out;
}

// The rest of a bracketed paste after its start marker, taken up to its end marker however many
// reads it spans: the text it puts into the line (os::paste_text), and where it was cut when it
// was longer than a line takes. Nothing in it is a key. A paste cut off by the end of input is
// dropped.
std::expected<KeyPress, LineEditorError> read_paste(ConsoleInput& input, std::size_t max_paste) {
  os::KeyDecoder paste(max_paste);
  paste.feed(os::kPasteStart);
  for (;;) {
    input.take(paste.feed_paste(input.delivered()));
    if (auto event = paste.next()) {
      const os::Paste& pasted = std::get<os::Paste>(*event);
      return KeyPress{Key::Text, decode(os::paste_text(pasted.text)), pasted.cut};
    }
    auto more = input.delivered_or_wait();
    if (!more) return std::unexpected(more.error());
    if (!*more) return KeyPress{};
  }
}

// The rest of an escape sequence after ESC.
std::expected<KeyPress, LineEditorError> read_escape(ConsoleInput& input,
                                                     const LineEditorOptions& options) {
  if (!input.byte_arrives(options.escape_wait)) return KeyPress{};  // a lone ESC
  auto next = input.byte();
  if (!next) return std::unexpected(next.error());
  if (!*next) return KeyPress{};
  if (**next != '[' && **next != 'O') return KeyPress{};  // Alt with a key: not bound
  std::string params;
  for (;;) {
    auto b = input.byte();
    if (!b) return std::unexpected(b.error());
    if (!*b) return KeyPress{};
    const unsigned char c = **b;
    if (c >= 0x40 && c <= 0x7E) {
      switch (c) {
        case 'A':
          return KeyPress{Key::Up};
        case 'B':
          return KeyPress{Key::Down};
        case 'C':
          return KeyPress{Key::Right};
        case 'D':
          return KeyPress{Key::Left};
        case 'H':
          return KeyPress{Key::Home};
        case 'F':
          return KeyPress{Key::End};
        case '~':
          if (params == "1" || params == "7") return KeyPress{Key::Home};
          if (params == "4" || params == "8") return KeyPress{Key::End};
          if (params == "3") return KeyPress{Key::Delete};
          if (params == "200") return read_paste(input, options.max_paste);
          return KeyPress{};
        default:
          return KeyPress{};
      }
    }
    if (params.size() > 16) return KeyPress{};  // not a key we know; drop it
    params.push_back(static_cast<char>(c));
  }
}

// The rest of a character whose first byte was `lead`.
std::expected<KeyPress, LineEditorError> read_character(ConsoleInput& input, unsigned char lead) {
  if (lead < 0xC2 || lead > 0xF4) {
    return std::unexpected(LineEditorError{std::string(kNotUtf8)});  // never starts a character
  }
  std::string bytes(1, static_cast<char>(lead));
  const std::size_t length = lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  while (bytes.size() < length) {
    auto b = input.byte();
    if (!b) return std::unexpected(b.error());
    if (!*b) break;
    bytes.push_back(static_cast<char>(**b));
    if ((**b & 0xC0) != 0x80) break;  // not a continuation: ill-formed
  }
  if (!base::text::is_valid_utf8(bytes))
    return std::unexpected(LineEditorError{std::string(kNotUtf8)});
  const char32_t c = base::text::decode_char(bytes, 0).value;
  if (base::text::is_control(c)) return KeyPress{};  // C1 controls never enter the line
  return KeyPress{Key::Text, std::u32string(1, c)};
}

// Adds to `text` the characters that follow in what the console delivered, up to the first byte
// that is not part of a whole character that enters the line (a key, a character cut off by the
// end of the read, ill-formed bytes): a paste becomes one edit, not one per character.
void take_delivered_text(ConsoleInput& input, std::u32string& text) {
  const std::string_view bytes = input.delivered();
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (b < 0x80) {
      if (b < 0x20 || b == 0x7F) break;
      text.push_back(b);
      ++i;
      continue;
    }
    const auto d = base::text::decode_char(bytes, i);
    if (!d.valid) break;
    if (!base::text::is_control(d.value)) text.push_back(d.value);
    i += d.length;
  }
  input.take(i);
}

std::expected<std::optional<KeyPress>, LineEditorError> read_key(ConsoleInput& input,
                                                                 const LineEditorOptions& options) {
  auto first = input.byte();
  if (!first) return std::unexpected(first.error());
  if (!*first) return std::nullopt;
  const unsigned char b = **first;
  switch (b) {
    case '\r':
    case '\n':
      return KeyPress{Key::Enter};
    case 0x01:
      return KeyPress{Key::Home};
    case 0x02:
      return KeyPress{Key::Left};
    case 0x03:
      return KeyPress{Key::Interrupt};
    case 0x04:
      return KeyPress{Key::EndOrDelete};
    case 0x05:
      return KeyPress{Key::End};
    case 0x06:
      return KeyPress{Key::Right};
    case 0x08:
    case 0x7F:
      return KeyPress{Key::Backspace};
    case 0x0B:
      return KeyPress{Key::KillToEnd};
    case 0x0C:
      return KeyPress{Key::ClearScreen};
    case 0x0E:
      return KeyPress{Key::Down};
    case 0x10:
      return KeyPress{Key::Up};
    case 0x15:
      return KeyPress{Key::KillToStart};
    case 0x17:
      return KeyPress{Key::DeleteWord};
    case 0x1B: {
      auto key = read_escape(input, options);
      if (!key) return std::unexpected(key.error());
      return *key;
    }
    default:
      break;
  }
  if (b < 0x20) return KeyPress{};
  KeyPress key{Key::Text, std::u32string(1, b)};
  if (b >= 0x80) {
    auto c = read_character(input, b);
    if (!c) return std::unexpected(c.error());
    key = std::move(*c);
  }
  if (key.key == Key::Text) take_delivered_text(input, key.text);
  return key;
}

// ---- The line being edited --------------------------------------------------------------------

// A pasted tab or line break is part of the line; the row shows a tab as four spaces and a
// line break as "↵", so that the row stays one row and the cursor where it is counted to be.
constexpr std::string_view kTabShown = "    ";
constexpr std::string_view kLineBreakShown = "↵";

// The columns a character of the line is drawn in.
std::size_t char_width(char32_t c) {
  if (c == U'\t') return kTabShown.size();
  if (c == U'\n') return 1;
  const int w = utf8proc_charwidth(static_cast<utf8proc_int32_t>(c));
  return w > 0 ? static_cast<std::size_t>(w) : 0;
}

// Appends what the row shows of the characters `chars`.
void append_drawn(std::string& out, std::u32string_view chars) {
  for (const char32_t c : chars) {
    if (c == U'\t') {
      out += kTabShown;
    } else if (c == U'\n') {
      out += kLineBreakShown;
    } else {
      base::text::append_utf8(out, c);
    }
  }
}

std::size_t text_width(std::string_view text) {
  std::size_t width = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto d = base::text::decode_char(text, i);
    width += char_width(d.value);
    i += d.length;
  }
  return width;
}

std::string encode(std::u32string_view chars) {
  std::string out;
  for (const char32_t c : chars) base::text::append_utf8(out, c);
  return out;
}

std::size_t terminal_columns(int fd) {
  winsize size{};
  if (ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

bool is_word_char(char32_t c) { return c != U' ' && c != U'\t' && c != U'\n'; }

// The line being edited and what the terminal shows of it. Every edit leaves the shown row out of
// date until `show` draws it again, so any number of edits cost one draw.
class EditedLine {
 public:
  EditedLine(std::ostream& out, int out_fd, std::string_view prompt)
      : out_(out), out_fd_(out_fd), prompt_(prompt) {}

  const std::u32string& chars() const { return chars_; }
  bool empty() const { return chars_.empty(); }

  void insert(std::u32string_view text) {
    chars_.insert(cursor_, text);
    cursor_ += text.size();
    stale_ = true;
  }
  void backspace() {
    if (cursor_ > 0) chars_.erase(--cursor_, 1);
    stale_ = true;
  }
  void remove() {
    if (cursor_ < chars_.size()) chars_.erase(cursor_, 1);
    stale_ = true;
  }
  void left() {
    cursor_ -= cursor_ > 0 ? 1 : 0;
    stale_ = true;
  }
  void right() {
    cursor_ += cursor_ < chars_.size() ? 1 : 0;
    stale_ = true;
  }
  void home() {
    cursor_ = 0;
    stale_ = true;
  }
  void end() {
    cursor_ = chars_.size();
    stale_ = true;
  }
  void kill_to_start() {
    chars_.erase(0, cursor_);
    cursor_ = 0;
    stale_ = true;
  }
  void kill_to_end() {
    chars_.erase(cursor_);
    stale_ = true;
  }
  void delete_word() {
    std::size_t from = cursor_;
    while (from > 0 && !is_word_char(chars_[from - 1])) --from;
    while (from > 0 && is_word_char(chars_[from - 1])) --from;
    chars_.erase(from, cursor_ - from);
    cursor_ = from;
    stale_ = true;
  }
  void replace(std::u32string chars) {
    chars_ = std::move(chars);
    cursor_ = chars_.size();
    stale_ = true;
  }
  // Shows the program's own `note`, dimmed, on the row the line is on; the line is drawn again on
  // the row below.
  void note(std::string_view note) {
    std::string out = "\r\x1b[K";
    out += kDim;
    out += note;
    out += kReset;
    out += "\r\n";
    os::write_own(out_, out);
    stale_ = true;
  }
  // Clears the screen; the line is drawn again at its top.
  void clear_screen() {
    os::write_own(out_, "\x1b[H\x1b[2J");
    stale_ = true;
  }

  // Draws the prompt and as much of the line around the cursor as fits on one row, unless the
  // row shows that already.
  void show() {
    if (!stale_) return;
    stale_ = false;
    const std::size_t columns = terminal_columns(out_fd_);
    const std::size_t prompt_width = text_width(prompt_);
    const std::size_t room = columns > prompt_width + 1 ? columns - prompt_width - 1 : 1;
    const VisibleWindow window = visible_window(chars_, cursor_, start_, room);
    start_ = window.start;
    std::string frame = "\r";
    frame += prompt_;
    append_drawn(frame,
                 std::u32string_view(chars_).substr(window.start, window.stop - window.start));
    frame += "\x1b[K\r";
    const std::size_t column = prompt_width + window.cursor_column;
    if (column > 0) frame += "\x1b[" + std::to_string(column) + "C";
    os::write_own(out_, frame);
    out_.flush();
  }

 private:
  std::ostream& out_;
  int out_fd_;
  std::string prompt_;
  std::u32string chars_;
  std::size_t cursor_ = 0;
  std::size_t start_ = 0;  // first character shown
  bool stale_ = true;      // the row does not show the line as it is: nothing is drawn yet
};

bool unsupported_term(const std::optional<std::string>& term) {
  if (!term) return false;
  return *term == "dumb" || *term == "emacs" || *term == "cons25";
}

}  // namespace

VisibleWindow visible_window(std::u32string_view chars, std::size_t cursor, std::size_t first,
                             std::size_t room) {
  // Going back from the cursor, the window takes in what still fits and stops at `first`: a
  // window that held the cursor before keeps its start. What fits is bounded in characters too,
  // or a run of zero-width characters would put the whole line in the window.
  const std::size_t most_chars = base::text::most_chars_in_columns(room);
  VisibleWindow window{cursor, cursor, 0};
  const std::size_t floor =
      std::max(std::min(first, cursor), cursor - std::min(cursor, most_chars));
  while (window.start > floor &&
         window.cursor_column + char_width(chars[window.start - 1]) <= room) {
    window.cursor_column += char_width(chars[--window.start]);
  }
  window.stop = window.start;
  std::size_t used = 0;
  while (window.stop < chars.size() && window.stop - window.start < most_chars &&
         used + char_width(chars[window.stop]) <= room) {
    used += char_width(chars[window.stop++]);
  }
  return window;
}

LineEditor::LineEditor(LineEditorOptions options) : options_(std::move(options)) {
  // Editing needs a terminal on both sides; the sequences that redraw the line would only
  // litter a file that standard output goes to.
  if (!os::is_terminal(options_.input) || !os::is_terminal(options_.output_fd)) {
    mode_ = Mode::Plain;
  } else if (unsupported_term(options_.term)) {
    mode_ = Mode::Prompted;
  } else {
    mode_ = Mode::Edit;
  }
}

void LineEditor::add_history(std::string_view line) {
  if (options_.history_limit == 0) return;
  if (!history_.empty() && history_.back() == line) return;
  history_.emplace_back(line);
  while (history_.size() > options_.history_limit) history_.pop_front();
}

std::expected<LineRead, LineEditorError> LineEditor::read_line(std::string_view prompt) {
  switch (mode_) {
    case Mode::Edit:
      return read_edited(prompt);
    case Mode::Prompted:
      return read_plain(prompt);
    case Mode::Plain:
      break;
  }
  return read_plain({});
}

bool LineEditor::take_line_keys() {
  if (line_keys_failed_ || !os::is_terminal(options_.input)) return false;
  if (!line_keys_) {
    if (auto keys = os::LineKeys::take(options_.input)) line_keys_ = std::move(*keys);
  } else if (!line_keys_->take_again()) {
    line_keys_.reset();
  }
  line_keys_failed_ = !line_keys_;
  return !line_keys_failed_;
}

std::expected<LineRead, LineEditorError> LineEditor::read_plain(std::string_view prompt) {
  // Ctrl-C is a key before the prompt shows, and only while the line is read: during the exchange
  // that follows it ends the program, as it does on every terminal.
  const bool typed = take_line_keys();
  if (!prompt.empty()) {
    *options_.output << prompt;
    options_.output->flush();
  }
  std::string line;
  if (typed) {
    auto read = [keys = line_keys_.get()] {
      // Left however the read ends (a stopped one throws).
      const std::unique_ptr<os::LineKeys, void (*)(os::LineKeys*)> leaving(
          keys, [](os::LineKeys* k) { k->leave(); });
      return keys->read();
    }();
    if (!read) return std::unexpected(LineEditorError{read.error().message()});
    switch (read->end) {
      case os::TypedLine::End::EndOfInput:
        return LineRead{LineRead::Kind::EndOfInput};
      case os::TypedLine::End::CtrlC:
        return LineRead{LineRead::Kind::Interrupted};
      case os::TypedLine::End::Enter:
        line = std::move(read->text);
        line += '\n';  // as the terminal ended it, its own line end taken off
        break;
    }
  } else {
    auto read = os::read_line(options_.input);
    if (!read) return std::unexpected(LineEditorError{read.error().message()});
    if (read->empty()) return LineRead{LineRead::Kind::EndOfInput};
    line = std::move(*read);
  }
  if (!base::text::is_valid_utf8(line))
    return std::unexpected(LineEditorError{std::string(kNotUtf8)});
  if (line.ends_with('\n')) {
    line.pop_back();
    if (line.ends_with('\r')) line.pop_back();
  }
  // A backspace character takes the character before it away.
  std::string text;
  for (std::size_t i = 0; i < line.size();) {
    const auto d = base::text::decode_char(line, i);
    if (d.value == U'\b') {
      text.resize(base::text::floor_char_boundary(text, text.empty() ? 0 : text.size() - 1));
    } else {
      text.append(line, i, d.length);
    }
    i += d.length;
  }
  return LineRead{LineRead::Kind::Line, std::move(text)};
}

std::expected<LineRead, LineEditorError> LineEditor::read_edited(std::string_view prompt) {
  std::lock_guard one_at_a_time(raw_mutex);
  options_.output->flush();
  auto raw = RawMode::begin(options_.input, options_.output_fd);
  if (!raw) return std::unexpected(raw.error());
  auto read = edit(prompt);
  // Everything the editor showed goes out before the paste marks go off.
  options_.output->flush();
  return read;
}

std::expected<LineRead, LineEditorError> LineEditor::edit(std::string_view prompt) {
  EditedLine line(*options_.output, options_.output_fd, prompt);
  // What one read delivered is taken in whole before the line is drawn again.
  ConsoleInput input(options_.input, unread_, [&line] { line.show(); });
  // Browsing the history: the index of the line shown, history_.size() for the one being typed.
  std::size_t shown = history_.size();
  std::u32string typed;
  for (;;) {
    auto key = read_key(input, options_);
    if (!key) return std::unexpected(key.error());
    if (!*key) {
      // The terminal hung up: as the end of input, unless a line was typed.
      if (line.empty()) return LineRead{LineRead::Kind::EndOfInput};
      *options_.output << "\n";
      options_.output->flush();
      return LineRead{LineRead::Kind::Line, encode(line.chars())};
    }
    switch ((*key)->key) {
      case Key::Text:
        line.insert((*key)->text);
        if ((*key)->cut) line.note(os::paste_cut_note(*(*key)->cut));
        break;
      case Key::Enter:
        line.end();
        line.show();
        *options_.output << "\n";
        options_.output->flush();
        return LineRead{LineRead::Kind::Line, encode(line.chars())};
      // The loop's closing words start on a line of their own.
      case Key::Interrupt:
        return LineRead{LineRead::Kind::Interrupted};
      case Key::EndOrDelete:
        if (line.empty()) return LineRead{LineRead::Kind::EndOfInput};
        line.remove();
        break;
      case Key::Backspace:
        line.backspace();
        break;
      case Key::Delete:
        line.remove();
        break;
      case Key::Left:
        line.left();
        break;
      case Key::Right:
        line.right();
        break;
      case Key::Home:
        line.home();
        break;
      case Key::End:
        line.end();
        break;
      case Key::KillToStart:
        line.kill_to_start();
        break;
      case Key::KillToEnd:
        line.kill_to_end();
        break;
      case Key::DeleteWord:
        line.delete_word();
        break;
      case Key::ClearScreen:
        line.clear_screen();
        break;
      case Key::Up:
        if (shown == 0) break;
        if (shown == history_.size()) typed = line.chars();
        line.replace(decode(history_[--shown]));
        break;
      case Key::Down:
        if (shown == history_.size()) break;
        ++shown;
        line.replace(shown == history_.size() ? typed : decode(history_[shown]));
        break;
      case Key::Ignored:
        break;
    }
  }
}

}  // namespace zorvi::chat
