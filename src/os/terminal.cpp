// The key decoder and the output sequences: pure code, the same on every system.
#include "os/terminal.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <string>
#include <utility>

#include "base/text/terminal_safe.h"
#include "base/text/utf8.h"
#include "base/text/white_space.h"
#include "os/held_keys.h"

namespace zorvi::os {

namespace {

// The modifier bits of an xterm modifier parameter (1 + bits: 1 Shift, 2 Alt, 4 Control).
std::uint8_t xterm_modifiers(unsigned param) {
  if (param < 2) return 0;
  const unsigned bits = param - 1;
  std::uint8_t m = 0;
  if (bits & 1) m |= kShift;
  if (bits & 2) m |= kAlt;
  if (bits & 4) m |= kControl;
  return m;
}

// The key of a lone byte below 0x80 (not ESC).
Key byte_key(unsigned char b, std::uint8_t extra) {
  switch (b) {
    case 0x0D:
      return Key::of(KeyCode::Enter, extra);
    case 0x0A:
      return Key::character(U'j', extra | kControl);
    case 0x09:
      return Key::of(KeyCode::Tab, extra);
    case 0x7F:
    case 0x08:
      return Key::of(KeyCode::Backspace, extra);
    case 0x00:
      return Key::of(KeyCode::Null, extra);
    default:
      break;
  }
  if (b >= 0x01 && b <= 0x1A) return Key::character(U'a' + (b - 1), extra | kControl);
  if (b >= 0x1C && b <= 0x1F) {
    static constexpr char32_t kRest[] = {U'\\', U']', U'^', U'_'};
    return Key::character(kRest[b - 0x1C], extra | kControl);
  }
  return Key::character(b, extra);
}

Key with_kind(Key k, unsigned kind_param) {
  if (kind_param == 2) k.kind = KeyKind::Repeat;
  if (kind_param == 3) k.kind = KeyKind::Release;
  return k;
}

// A paste keeps this many bytes past its cap: enough to tell whether the character the cap
// falls in is whole before it.
constexpr std::size_t kCutLookahead = 3;

// The largest offset <= `cap` at which `bytes`, decoded lossily, has a character boundary, so
// that what is kept decodes to a prefix of what all of them decode to. `bytes` holds
// kCutLookahead bytes past `cap`, or ends where the paste ends.
std::size_t cut_boundary(std::string_view bytes, std::size_t cap) {
  if (cap >= bytes.size()) return bytes.size();
  // A decoded character (an ill-formed subpart's U+FFFD too) is a first byte followed only by
  // continuation bytes, four bytes at most: one that straddles `cap` begins at the last byte
  // before it, at most three back, that is no continuation byte.
  for (std::size_t back = 1; back <= std::min<std::size_t>(kCutLookahead, cap); ++back) {
    const std::size_t start = cap - back;
    if ((static_cast<unsigned char>(bytes[start]) & 0xC0) == 0x80) continue;
    return start + base::text::decode_char(bytes, start).length > cap ? start : cap;
  }
  return cap;
}

}  // namespace

std::string paste_cut_note(const PasteCut& cut) {
  return "Paste cut to its first " + std::to_string(cut.kept) + " of " +
         std::to_string(cut.pasted) + " bytes.";
}

bool is_ctrl_c(const TerminalEvent& event) {
  const Key* key = std::get_if<Key>(&event);
  return key != nullptr && key->ctrl_char(U'c') && key->kind != KeyKind::Release;
}

KeyDecoder::KeyDecoder(std::size_t max_paste)
    : max_paste_(max_paste), events_(std::make_unique<HeldKeys>()) {}
KeyDecoder::~KeyDecoder() = default;
KeyDecoder::KeyDecoder(KeyDecoder&&) noexcept = default;
KeyDecoder& KeyDecoder::operator=(KeyDecoder&&) noexcept = default;

void KeyDecoder::feed(std::string_view bytes) {
  if (!bytes.empty()) quiet_seen_ = std::chrono::nanoseconds(0);
  held_.append(bytes);
  decode();
}

void KeyDecoder::drop_to_line_end(std::chrono::milliseconds quiet) {
  to_line_end_ = true;
  rest_taken_ = false;
  rest_quiet_ = quiet;
  quiet_seen_ = std::chrono::nanoseconds(0);
}

std::optional<std::chrono::nanoseconds> KeyDecoder::rest_quiet_left() const {
  if (!to_line_end_) return std::nullopt;
  return quiet_seen_ >= rest_quiet_ ? std::chrono::nanoseconds(0) : rest_quiet_ - quiet_seen_;
}

void KeyDecoder::quiet_for(std::chrono::nanoseconds span) {
  if (!to_line_end_) return;
  quiet_seen_ += span;
  if (quiet_seen_ >= rest_quiet_) to_line_end_ = false;
}

std::optional<TerminalEvent> KeyDecoder::next() { return events_->take(); }

std::size_t KeyDecoder::held_bytes() const { return events_->bytes(); }

std::size_t KeyDecoder::bytes_within_next_event() const {
  return in_paste_ ? kPasteEnd.size() - marker_ : 1;
}

std::size_t KeyDecoder::feed_paste(std::string_view bytes) {
  // While a paste is in progress every byte fed is taken by it, so nothing is held.
  if (!in_paste_) return 0;
  return paste_bytes(bytes);
}

void KeyDecoder::flush() {
  if (in_paste_ || held_.empty()) return;
  const std::string held = std::exchange(held_, std::string());
  if (std::exchange(cleared_, 0) > 0) return;  // begun before `take_all`: dropped
  if (held == "\x1b") {
    emit(Key::of(KeyCode::Esc));
  } else if (held.size() == 2 && held[0] == '\x1b') {
    // ESC [ or ESC O with nothing after: Alt and that character.
    emit(Key::character(static_cast<unsigned char>(held[1]), kAlt));
  } else if (held[0] != '\x1b') {
    // A cut UTF-8 sequence that never completed.
    emit(Key::character(base::text::kReplacementChar));
  }
}

std::vector<TerminalEvent> KeyDecoder::take_all(TypedCtrlC ctrl_c) {
  std::vector<TerminalEvent> taken;
  auto left = std::make_unique<HeldKeys>();
  while (std::optional<TerminalEvent> e = events_->take()) {
    if (ctrl_c == TypedCtrlC::Leave && is_ctrl_c(*e)) {
      left->push(*e);
    } else {
      taken.push_back(std::move(*e));
    }
  }
  events_ = std::move(left);
  line_bytes_ = 0;
  line_blank_end_ = 0;
  // The rest of a cut line still to come was typed before: dropped up to its end, that included.
  rest_taken_ = to_line_end_;
  // A paste under way keeps being read, so that its end is found; its text is never handed out.
  // An overlong sequence being skipped is skipped to its end as before.
  if (in_paste_) {
    dropping_paste_ = true;
    paste_.clear();
  }
  cleared_ = held_.size();
  return taken;
}

std::size_t KeyDecoder::take_ctrl_c() { return events_->take_ctrl_c(); }

void KeyDecoder::set_line_ends(std::string ends) {
  std::erase_if(ends,
                [](char c) { return (static_cast<unsigned char>(c) & 0x80) != 0 || c == '\x1b'; });
  line_ends_ = std::move(ends);
}

void KeyDecoder::feed_as_text(std::string_view bytes, std::string_view quoted) {
  line_before_text_ = line_bytes_;
  const std::string ends = std::exchange(line_ends_, std::string());
  text_bytes_ = quoted;
  as_text_ = true;
  feed(bytes);
  as_text_ = false;
  text_bytes_ = {};
  line_ends_ = ends;
  // The line's end comes next, as that mode ended it: nothing quotes it.
  quoted_ = false;
}

void KeyDecoder::cut_line(std::size_t kept) {
  // A line whose rest is being dropped was said to be cut already.
  if (to_line_end_) return;
  // White space at its end reaches no request (a request is trimmed): it is not counted as kept.
  const std::size_t line = line_before_text_ + kept;
  events_->push(LineCut{line - std::min(line, line_blank_end_)});
  line_before_text_ = 0;
}

void KeyDecoder::emit(TerminalEvent e) {
  if (Key* key = std::get_if<Key>(&e)) key->modifiers |= alt_;
  if (dropping_ && !is_ctrl_c(e)) return;
  if (const Key* key = std::get_if<Key>(&e)) {
    if (key->code == KeyCode::Enter || key->ctrl_char(U'j') || key->ctrl_char(U'c')) {
      line_bytes_ = 0;
      line_blank_end_ = 0;
    } else if (key->code == KeyCode::Char && key->modifiers == 0) {
      const char32_t c = key->ch;
      const std::size_t size = c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
      line_bytes_ += size;
      line_blank_end_ = base::text::is_white_space(c) ? line_blank_end_ + size : 0;
    }
  } else if (const Paste* paste = std::get_if<Paste>(&e)) {
    line_bytes_ += paste->text.size();
    const std::size_t blank = paste->text.size() - base::text::trim_end(paste->text).size();
    line_blank_end_ = blank == paste->text.size() ? line_blank_end_ + blank : blank;
  }
  events_->push(e);
}

void KeyDecoder::decode() {
  std::size_t pos = 0;
  while (pos < held_.size()) {
    if (in_paste_) {
      pos += paste_bytes(std::string_view(held_).substr(pos));
      continue;
    }
    if (skipping_) {
      // The rest of an overlong sequence, up to and including its final byte.
      const auto c = static_cast<unsigned char>(held_[pos++]);
      if (c >= 0x40 && c <= 0x7E) skipping_ = false;
      continue;
    }
    if (to_line_end_) {
      const char c = held_[pos];
      if (c == '\r' || c == '\n' || line_ends_.find(c) != std::string::npos) {
        to_line_end_ = false;
        // The line was taken (take_all): its end goes with it.
        if (std::exchange(rest_taken_, false)) {
          ++pos;
          continue;
        }
      } else if (c != '\x03') {
        ++pos;
        continue;
      }
    }
    // Its first byte came before `take_all`: whatever it turns out to be is dropped, a paste it
    // begins included, except a Ctrl-C, whose last byte came after.
    dropping_ = pos < cleared_;
    const std::size_t used = decode_one(std::string_view(held_).substr(pos));
    dropping_ = false;
    if (used == 0) break;
    if (pos < cleared_ && in_paste_) dropping_paste_ = true;
    pos += used;
  }
  held_.erase(0, pos);
  cleared_ -= std::min(cleared_, pos);
}

std::size_t KeyDecoder::paste_bytes(std::string_view s) {
  // The end marker has no prefix that is also its suffix, so a mismatch can only restart the
  // match at the mismatching byte itself.
  const std::size_t limit =
      max_paste_ + std::min(kCutLookahead, std::numeric_limits<std::size_t>::max() - max_paste_);
  auto keep = [this, limit](std::string_view bytes) {
    pasted_ += bytes.size();
    if (!dropping_paste_ && paste_.size() < limit) {
      paste_.append(bytes.substr(0, std::min(bytes.size(), limit - paste_.size())));
    }
  };
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == kPasteEnd[marker_]) {
      if (++marker_ == kPasteEnd.size()) {
        marker_ = 0;
        in_paste_ = false;
        if (!std::exchange(dropping_paste_, false)) {
          Paste paste;
          if (pasted_ > max_paste_) {
            paste_.resize(cut_boundary(paste_, max_paste_));
            paste.cut = PasteCut{paste_.size(), pasted_};
          }
          paste.text = base::text::decode_lossy(paste_);
          emit(std::move(paste));
        }
        paste_.clear();
        pasted_ = 0;
        return i + 1;
      }
      continue;
    }
    keep(kPasteEnd.substr(0, marker_));
    marker_ = 0;
    if (c == kPasteEnd[0]) {
      marker_ = 1;
    } else {
      keep(std::string_view(&c, 1));
    }
  }
  return s.size();
}

std::size_t KeyDecoder::decode_one(std::string_view s) {
  const auto b = static_cast<unsigned char>(s[0]);
  const bool quoted = std::exchange(quoted_, false);
  // In a line's text ESC is a character, but where it begins a paste's start marker: a paste
  // that began as the console left raw mode goes on arriving, marked as it began.
  const bool text_escape =
      as_text_ && !kPasteStart.starts_with(s.substr(0, std::min(s.size(), kPasteStart.size())));
  if (b == 0x1B && !quoted && !text_escape) return decode_escape(s);
  if (b < 0x80) {
    if (quoted || (text_escape && b == 0x1B) ||
        text_bytes_.find(static_cast<char>(b)) != std::string_view::npos) {
      emit(Key::character(b));
      return 1;
    }
    const bool line_end = line_ends_.find(static_cast<char>(b)) != std::string::npos;
    quoted_ = b == 0x16;
    emit(line_end ? Key::of(KeyCode::Enter) : byte_key(b, 0));
    return 1;
  }
  // UTF-8: wait for the whole character unless the bytes already show it is ill-formed.
  const auto d = base::text::decode_char(s, 0);
  if (!d.valid && d.length == s.size()) {
    // Possibly a character cut between reads: wait unless it cannot be completed.
    const std::size_t need = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    if (need > s.size() && b >= 0xC2 && b <= 0xF4) return 0;
  }
  emit(Key::character(d.value));
  return d.length;
}

std::size_t KeyDecoder::decode_escape(std::string_view s) {
  if (s.size() == 1) return 0;  // a lone ESC: wait for more or for the time-out
  const auto b = static_cast<unsigned char>(s[1]);
  if (b == '[') return decode_csi(s);
  if (b == 'O') {
    if (s.size() < 3) return 0;
    switch (s[2]) {
      case 'A':
        emit(Key::of(KeyCode::Up));
        break;
      case 'B':
        emit(Key::of(KeyCode::Down));
        break;
      case 'C':
        emit(Key::of(KeyCode::Right));
        break;
      case 'D':
        emit(Key::of(KeyCode::Left));
        break;
      case 'H':
        emit(Key::of(KeyCode::Home));
        break;
      case 'F':
        emit(Key::of(KeyCode::End));
        break;
      case 'M':
        emit(Key::of(KeyCode::Enter));
        break;
      case 'P':
        emit(Key::function(1));
        break;
      case 'Q':
        emit(Key::function(2));
        break;
      case 'R':
        emit(Key::function(3));
        break;
      case 'S':
        emit(Key::function(4));
        break;
      default:
        break;  // unknown: dropped
    }
    return 3;
  }
  if (b == 0x1B) {
    // ESC ESC: the first is the Esc key; the second starts over.
    emit(Key::of(KeyCode::Esc));
    return 1;
  }
  // ESC and a key: that key with Alt.
  if (b < 0x80) {
    emit(byte_key(b, kAlt));
    return 2;
  }
  alt_ = kAlt;
  const std::size_t used = decode_one(s.substr(1));
  alt_ = 0;
  if (used == 0) return 0;
  return 1 + used;
}

std::size_t KeyDecoder::decode_csi(std::string_view s) {
  // ESC [ parameters (0x30..0x3F) intermediates (0x20..0x2F) final (0x40..0x7E).
  std::size_t i = 2;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x40 && c <= 0x7E) break;
    if (c < 0x20 || c > 0x3F) {
      // Not a sequence after all: drop the introducer, decode the rest as keys.
      return 2;
    }
    ++i;
    if (i > kMaxSequence) {
      skipping_ = true;  // too long: dropped up to its final byte
      return i;
    }
  }
  if (i >= s.size()) return 0;  // wait for the rest
  const char final = s[i];
  const std::string_view params = s.substr(2, i - 2);
  const std::size_t used = i + 1;

  // Mouse reports carry their own bytes after "ESC [ M": three more.
  if (final == 'M' && params.empty()) {
    if (s.size() < used + 3) return 0;
    return used + 3;
  }
  if (!params.empty() && (params[0] == '<' || params[0] == '?' || params[0] == '>')) {
    return used;  // mouse (SGR), private replies: dropped
  }

  // Numbers separated by ';' (sub-parameters after ':' give the event kind).
  unsigned nums[4] = {0, 0, 0, 0};
  unsigned kind = 1;
  std::size_t n = 0;
  {
    std::size_t p = 0;
    while (p <= params.size() && n < 4) {
      std::size_t q = params.find(';', p);
      if (q == std::string_view::npos) q = params.size();
      std::string_view field = params.substr(p, q - p);
      const std::size_t colon = field.find(':');
      std::string_view main = field.substr(0, colon);
      unsigned v = 0;
      std::from_chars(main.data(), main.data() + main.size(), v);
      nums[n] = v;
      if (n == 1 && colon != std::string_view::npos) {
        std::string_view k = field.substr(colon + 1);
        std::from_chars(k.data(), k.data() + k.size(), kind);
      }
      ++n;
      p = q + 1;
    }
  }
  const std::uint8_t mods = xterm_modifiers(n >= 2 ? nums[1] : 1);
  auto key = [&](Key k) { emit(with_kind(k, kind)); };

  switch (final) {
    case 'A':
      key(Key::of(KeyCode::Up, mods));
      return used;
    case 'B':
      key(Key::of(KeyCode::Down, mods));
      return used;
    case 'C':
      key(Key::of(KeyCode::Right, mods));
      return used;
    case 'D':
      key(Key::of(KeyCode::Left, mods));
      return used;
    case 'H':
      key(Key::of(KeyCode::Home, mods));
      return used;
    case 'F':
      key(Key::of(KeyCode::End, mods));
      return used;
    case 'Z':
      key(Key::of(KeyCode::BackTab, mods | kShift));
      return used;
    case 'P':
      key(Key::function(1, mods));
      return used;
    case 'Q':
      key(Key::function(2, mods));
      return used;
    case 'S':
      key(Key::function(4, mods));
      return used;
    case 'I':
      emit(FocusChange{true});
      return used;
    case 'O':
      emit(FocusChange{false});
      return used;
    case 'u': {
      // A key by its code point (the extended keyboard protocol).
      const unsigned cp = nums[0];
      if (cp == 13)
        key(Key::of(KeyCode::Enter, mods));
      else if (cp == 9)
        key(Key::of(KeyCode::Tab, mods));
      else if (cp == 27)
        key(Key::of(KeyCode::Esc, mods));
      else if (cp == 127 || cp == 8)
        key(Key::of(KeyCode::Backspace, mods));
      else if (cp >= 0x20 && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF)) {
        key(Key::character(static_cast<char32_t>(cp), mods));
      }
      return used;
    }
    case '~':
      break;
    default:
      return used;  // unknown: dropped
  }
  switch (nums[0]) {
    case 1:
    case 7:
      key(Key::of(KeyCode::Home, mods));
      break;
    case 4:
    case 8:
      key(Key::of(KeyCode::End, mods));
      break;
    case 2:
      key(Key::of(KeyCode::Insert, mods));
      break;
    case 3:
      key(Key::of(KeyCode::Delete, mods));
      break;
    case 5:
      key(Key::of(KeyCode::PageUp, mods));
      break;
    case 6:
      key(Key::of(KeyCode::PageDown, mods));
      break;
    case 11:
    case 12:
    case 13:
    case 14:
    case 15:
      key(Key::function(static_cast<std::uint8_t>(nums[0] - 10), mods));
      break;
    case 17:
    case 18:
    case 19:
    case 20:
    case 21:
      key(Key::function(static_cast<std::uint8_t>(nums[0] - 11), mods));
      break;
    case 23:
    case 24:
    case 25:
    case 26:
      key(Key::function(static_cast<std::uint8_t>(nums[0] - 12), mods));
      break;
    case 200:
      in_paste_ = true;
      paste_.clear();
      pasted_ = 0;
      marker_ = 0;
      break;
    default:
      break;
  }
  return used;
}

std::string paste_text(std::string_view pasted) {
  // ECMA-48's sequences, one character at a time. A character that cannot continue the sequence
  // it stands in ends that sequence and is then taken for itself.
  enum class In {
    Text,
    Escape,        // after ESC
    Intermediate,  // ESC and intermediate bytes, before the final byte
    Csi,           // parameter and intermediate bytes, before the final byte
    String,        // the body of a control string
    StringEscape,  // ESC inside a control string: ST when "\\" follows
  };
  In in = In::Text;
  bool bell_ends = false;  // the control string is an OSC
  std::string out;
  out.reserve(pasted.size());
  std::size_t i = 0;
  while (i < pasted.size()) {
    const base::text::DecodedChar d = base::text::decode_char(pasted, i);
    const char32_t c = d.value;
    std::size_t used = d.length;
    switch (in) {
      case In::Text:
        if (c == 0x1B) {
          in = In::Escape;
        } else if (c == 0x9B) {
          in = In::Csi;
        } else if (c == 0x9D || c == 0x90 || c == 0x98 || c == 0x9E || c == 0x9F) {
          in = In::String;
          bell_ends = c == 0x9D;
        } else if (c == U'\r') {
          out.push_back('\n');
          if (i + 1 < pasted.size() && pasted[i + 1] == '\n') ++used;
        } else if (c == U'\n' || c == U'\t') {
          out.push_back(static_cast<char>(c));
        } else if (!base::text::is_control(c)) {
          base::text::append_utf8(out, c);
        }
        break;
      case In::Escape:
        if (c == U'[') {
          in = In::Csi;
        } else if (c == U']' || c == U'P' || c == U'X' || c == U'^' || c == U'_') {
          in = In::String;
          bell_ends = c == U']';
        } else if (c >= 0x20 && c <= 0x2F) {
          in = In::Intermediate;
        } else if (c >= 0x30 && c <= 0x7E) {
          in = In::Text;
        } else {
          in = In::Text;
          used = 0;
        }
        break;
      case In::Intermediate:
      case In::Csi: {
        const char32_t last_middle = in == In::Csi ? 0x3F : 0x2F;
        const char32_t first_final = in == In::Csi ? 0x40 : 0x30;
        if (c >= 0x20 && c <= last_middle) break;
        in = In::Text;
        if (c < first_final || c > 0x7E) used = 0;
        break;
      }
      case In::String:
        if (c == 0x1B) {
          in = In::StringEscape;
        } else if (c == 0x9C || (c == 0x07 && bell_ends)) {
          in = In::Text;
        }
        break;
      case In::StringEscape:
        // ST ends the string; any other ESC ends it too and starts a sequence of its own.
        if (c == U'\\') {
          in = In::Text;
        } else {
          in = In::Escape;
          used = 0;
        }
        break;
    }
    i += used;
  }
  return out;
}

void append_move_to(std::string& out, std::size_t column, std::size_t row) {
  out += "\x1b[";
  out += std::to_string(std::min<std::size_t>(row, 65535) + 1);
  out += ';';
  out += std::to_string(std::min<std::size_t>(column, 65535) + 1);
  out += 'H';
}

void append_move_up(std::string& out, std::size_t rows) {
  if (rows == 0) return;
  out += "\x1b[";
  out += std::to_string(std::min<std::size_t>(rows, 65535));
  out += 'A';
}

void append_move_to_column(std::string& out, std::size_t column) {
  out += "\x1b[";
  out += std::to_string(std::min<std::size_t>(column, 65535) + 1);
  out += 'G';
}

void append_foreground(std::string& out, std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
  out += "\x1b[38;2;";
  out += std::to_string(red);
  out += ';';
  out += std::to_string(green);
  out += ';';
  out += std::to_string(blue);
  out += 'm';
}

}  // namespace zorvi::os
