/*
 * Decodes UTF-8 one character at a time and builds validation, lossy copying, counting and cutting
 * on that. decode_char is the one place that judges multi-byte sequences; its callers advance by
 * the length it returns, which is at least 1, so their loops end on malformed input too.
 * ascii_prefix lets validation skip plain runs quickly.
 */
#include "base/text/utf8.h"

#include <cstdint>
#include <cstring>

namespace zorvi::base::text {
namespace {

bool in_range(unsigned char b, unsigned char lo, unsigned char hi) { return b >= lo && b <= hi; }

}  // namespace

// Reads text[pos] without a bounds check, so the caller must keep pos below the size. Bytes after
// the lead are checked against the end first.
DecodedChar decode_char(std::string_view text, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, 1, true};

  // How many continuation bytes follow the lead, and the allowed range of the first one (the
  // later ones are always 80..BF). The narrowed first ranges exclude overlongs and surrogates.
  std::size_t needed;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t value;
  if (in_range(lead, 0xC2, 0xDF)) {
    needed = 1;
    value = lead & 0x1F;
  } else if (in_range(lead, 0xE0, 0xEF)) {
    needed = 2;
    value = lead & 0x0F;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (in_range(lead, 0xF0, 0xF4)) {
    needed = 3;
    value = lead & 0x07;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    // Stray continuation bytes, C0, C1 and F5 to FF cannot start a character, so each is consumed
    // alone.
    return {kReplacementChar, 1, false};
  }

  std::size_t length = 1;
  for (std::size_t i = 0; i < needed; ++i) {
    // A sequence cut off by the end of the text is consumed as one ill-formed piece.
    if (pos + length >= text.size()) return {kReplacementChar, length, false};
    const unsigned char b = byte(length);
    // The byte that does not fit is left out of the length, so it is decoded afresh: E2 82 41
    // gives one U+FFFD of length 2, then "A".
    if (!in_range(b, i == 0 ? lo : 0x80, i == 0 ? hi : 0xBF))
      return {kReplacementChar, length, false};
    value = (value << 6) | (b & 0x3F);
    ++length;
  }
  return {value, length, true};
}

std::size_t ascii_prefix(std::string_view text) {
  const char* p = text.data();
  const char* const end = p + text.size();
  constexpr std::uint64_t kHigh = 0x8080808080808080;
  while (end - p >= 8) {
    std::uint64_t word;
    // memcpy reads the word without needing p to be aligned. The mask is the same in every byte,
    // so byte order does not matter.
    std::memcpy(&word, p, sizeof word);
    // The word only tells that some byte is not ASCII; the byte loop below finds which one, and
    // also handles a tail under eight bytes.
    if (word & kHigh) break;
    p += 8;
  }
  while (p != end && static_cast<unsigned char>(*p) < 0x80) ++p;
  return static_cast<std::size_t>(p - text.data());
}

bool is_valid_utf8(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      pos += ascii_prefix(text.substr(pos));
      continue;
    }
    const DecodedChar c = decode_char(text, pos);
    if (!c.valid) return false;
    pos += c.length;
  }
  return true;
}

std::string decode_lossy(std::string_view text) {
  if (is_valid_utf8(text)) return std::string(text);
  std::string out;
  // U+FFFD takes three bytes and may replace a single one, so the result can outgrow the input.
  out.reserve(text.size() + 8);
  std::size_t pos = 0;
  while (pos < text.size()) {
    const DecodedChar c = decode_char(text, pos);
    if (!c.valid) {
      append_utf8(out, kReplacementChar);
    } else {
      out.append(text.substr(pos, c.length));
    }
    pos += c.length;
  }
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  // Replacing these first keeps the branches below to values that have a well-formed encoding of
  // one to four bytes.
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = kReplacementChar;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size(); ++count) pos += decode_char(text, pos).length;
  return count;
}

std::size_t floor_char_boundary(std::string_view text, std::size_t n) {
  // Returning here also keeps text[n] in range below. For "é" (C3 A9) and n = 1, text[1] is a
  // continuation byte, so the answer is 0.
  if (n >= text.size()) return text.size();
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return n;
}

}  // namespace zorvi::base::text
