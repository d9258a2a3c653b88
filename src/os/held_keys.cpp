/*
 * Packs terminal events into one string of bytes and takes them out again from the front. push
 * writes plain characters and Enter bare and puts a tag byte before the fields of other events;
 * decode reads the same layout, so the two must change together. Where an event starts is known
 * only by decoding those before it, so front_ must stand on the first byte of one. take and
 * take_ctrl_c both leave it to advance to give space back, and with push they keep ctrl_c_ equal
 * to the Ctrl-C keys held.
 */
#include "os/held_keys.h"

#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

#include "base/text/utf8.h"

namespace zorvi::os {

namespace {

// Bytes that start no UTF-8 character mark what is not a plain character or Enter.
constexpr char kKeyTag = '\xff';
constexpr char kPasteTag = '\xfe';
constexpr char kResizeTag = '\xfd';
constexpr char kFocusTag = '\xfc';
constexpr char kLineCutTag = '\xfb';

// A character typed on its own, kept as its UTF-8.
bool plain_character(const Key& key) {
  // Control characters are left out so that a typed '\r' is not read back as Enter. Surrogates and
  // values above 0x10ffff have no valid UTF-8, so they take the tagged form, which keeps the exact
  // number.
  const char32_t c = key.ch;
  return key.code == KeyCode::Char && key.modifiers == 0 && key.kind == KeyKind::Press &&
         c >= 0x20 && c != 0x7f && c <= 0x10ffff && (c < 0xd800 || c > 0xdfff);
}

bool plain_enter(const Key& key) {
  return key.code == KeyCode::Enter && key.modifiers == 0 && key.kind == KeyKind::Press;
}

// The bytes are in the machine's own order, and the width is that of T: the casts in push fix the
// layout.
template <class T>
void put(std::string& out, T value) {
  static_assert(std::is_trivially_copyable_v<T>);
  char raw[sizeof(T)];
  std::memcpy(raw, &value, sizeof(T));
  out.append(raw, sizeof(T));
}

// Copies because a field may stand at an unaligned address. Nothing is checked: the caller must
// know that sizeof(T) bytes follow.
template <class T>
T get(const std::string& in, std::size_t at) {
  T value;
  std::memcpy(&value, in.data() + at, sizeof(T));
  return value;
}

}  // namespace

void HeldKeys::push(const TerminalEvent& event) {
  static_assert(std::variant_size_v<TerminalEvent> == 5, "every kind of event needs its tag");
  const std::size_t before = bytes_.size();
  if (const auto* key = std::get_if<Key>(&event)) {
    if (plain_character(*key)) {
      base::text::append_utf8(bytes_, key->ch);
    } else if (plain_enter(*key)) {
      bytes_ += '\r';
    } else {
      bytes_ += kKeyTag;
      put(bytes_, static_cast<std::uint8_t>(key->code));
      // Put without a cast, as modifiers is: both must stay one byte wide, since decode reads them
      // at fixed offsets.
      put(bytes_, key->f);
      put(bytes_, key->modifiers);
      put(bytes_, static_cast<std::uint8_t>(key->kind));
      put(bytes_, static_cast<std::uint32_t>(key->ch));
    }
  } else if (const auto* paste = std::get_if<Paste>(&event)) {
    bytes_ += kPasteTag;
    // The length comes first, so the text may hold tag bytes or '\r' without being mistaken for
    // events.
    put(bytes_, static_cast<std::uint64_t>(paste->text.size()));
    bytes_ += paste->text;
    put(bytes_, static_cast<std::uint8_t>(paste->cut.has_value()));
    if (paste->cut) {
      put(bytes_, static_cast<std::uint64_t>(paste->cut->kept));
      put(bytes_, static_cast<std::uint64_t>(paste->cut->pasted));
    }
  } else if (const auto* resize = std::get_if<Resize>(&event)) {
    bytes_ += kResizeTag;
    put(bytes_, resize->size.columns);
    put(bytes_, resize->size.rows);
  } else if (const auto* focus = std::get_if<FocusChange>(&event)) {
    bytes_ += kFocusTag;
    put(bytes_, static_cast<std::uint8_t>(focus->gained));
  } else if (const auto* cut = std::get_if<LineCut>(&event)) {
    bytes_ += kLineCutTag;
    put(bytes_, static_cast<std::uint64_t>(cut->kept));
  }
  if (is_ctrl_c(event)) ++ctrl_c_;
  written_ += bytes_.size() - before;
}

std::pair<TerminalEvent, std::size_t> HeldKeys::decode(std::size_t at) const {
  const char tag = bytes_[at];
  std::size_t p = at + 1;
  if (tag == '\r') return {Key::of(KeyCode::Enter), 1};
  if (tag == kKeyTag) {
    Key key;
    key.code = static_cast<KeyCode>(get<std::uint8_t>(bytes_, p));
    key.f = get<std::uint8_t>(bytes_, p + 1);
    key.modifiers = get<std::uint8_t>(bytes_, p + 2);
    key.kind = static_cast<KeyKind>(get<std::uint8_t>(bytes_, p + 3));
    key.ch = static_cast<char32_t>(get<std::uint32_t>(bytes_, p + 4));
    // One tag byte, four fields of one byte and four bytes of ch.
    return {key, 9};
  }
  if (tag == kPasteTag) {
    Paste paste;
    const auto size = static_cast<std::size_t>(get<std::uint64_t>(bytes_, p));
    p += 8;
    paste.text.assign(bytes_, p, size);
    p += size;
    const bool cut = get<std::uint8_t>(bytes_, p) != 0;
    p += 1;
    if (cut) {
      paste.cut = PasteCut{static_cast<std::size_t>(get<std::uint64_t>(bytes_, p)),
                           static_cast<std::size_t>(get<std::uint64_t>(bytes_, p + 8))};
      p += 16;
    }
    // A 3-byte text takes 1 + 8 + 3 + 1 = 13 bytes, or 29 with the two counts of a cut.
    return {std::move(paste), p - at};
  }
  if (tag == kResizeTag) {
    return {Resize{{get<std::uint16_t>(bytes_, p), get<std::uint16_t>(bytes_, p + 2)}}, 5};
  }
  if (tag == kFocusTag) return {FocusChange{get<std::uint8_t>(bytes_, p) != 0}, 2};
  if (tag == kLineCutTag) {
    return {LineCut{static_cast<std::size_t>(get<std::uint64_t>(bytes_, p))}, 9};
  }
  // No tag matched, so a plain character starts here.
  const base::text::DecodedChar c = base::text::decode_char(bytes_, at);
  return {Key::character(c.value), c.length};
}

std::optional<TerminalEvent> HeldKeys::front() const {
  if (empty()) return std::nullopt;
  return decode(front_).first;
}

void HeldKeys::pop() { (void)take(); }

std::optional<TerminalEvent> HeldKeys::take() {
  if (empty()) return std::nullopt;
  auto [event, size] = decode(front_);
  if (is_ctrl_c(event)) --ctrl_c_;
  advance(size);
  // A structured binding is not moved on return by itself; without the move a long paste would be
  // copied.
  return std::move(event);
}

std::size_t HeldKeys::take_ctrl_c() {
  if (std::exchange(ctrl_c_, 0) == 0) return 0;
  // The events kept move towards the front over those taken, each once.
  std::size_t taken = 0;
  std::size_t kept_end = front_;
  for (std::size_t at = front_; at < bytes_.size();) {
    const auto [event, size] = decode(at);
    if (is_ctrl_c(event)) {
      ++taken;
    } else {
      // kept_end never passes at, so no event still to be decoded is overwritten. With "a", Ctrl-C
      // and "b" held, "b" moves from byte 10 to byte 1 and 2 bytes remain.
      if (kept_end != at) std::memmove(bytes_.data() + kept_end, bytes_.data() + at, size);
      kept_end += size;
    }
    at += size;
  }
  bytes_.resize(kept_end);
  // Takes nothing, but frees or compacts the string if the removal allows it.
  advance(0);
  return taken;
}

// The size must be the one decode gave for the event at front_, or 0. With 4096 bytes taken out of
// 10000 nothing moves yet; out of 8000, the 3904 left are moved to the start.
void HeldKeys::advance(std::size_t size) {
  front_ += size;
  if (empty()) {
    // Nothing waits: the space goes back at once.
    std::string().swap(bytes_);
    front_ = 0;
  } else if (front_ >= 4096 && front_ >= bytes_.size() / 2) {
    // Each byte left is moved once for at least as many bytes taken before it: linear in all.
    bytes_.erase(0, front_);
    front_ = 0;
  }
}

}  // namespace zorvi::os
