// UTF-8 reading for text that comes from outside (files, pipes, servers).
//
// Bytes are decoded lossily the way the WHATWG Encoding Standard and the Unicode Standard's
// recommended practice do it: every maximal subpart of an ill-formed sequence becomes one
// U+FFFD REPLACEMENT CHARACTER, and decoding resumes at the first byte that did not fit.
// Surrogates (ED A0..BF) and overlong forms (C0, C1, E0 80..9F, F0 80..8F) are ill-formed.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zorvi::base::text {

inline constexpr char32_t kReplacementChar = U'\uFFFD';

// U+FEFF in UTF-8, which a text file may start with to mark its encoding.
inline constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// One decoded character: the scalar value (U+FFFD for an ill-formed subpart), how many bytes of
// the input it took (at least 1), and whether those bytes were well-formed.
struct DecodedChar {
  char32_t value;
  std::size_t length;
  bool valid;
};

// Decodes the character starting at byte `pos` of `text` (pos < text.size()).
DecodedChar decode_char(std::string_view text, std::size_t pos);

bool is_valid_utf8(std::string_view text);

// The length of the run of ASCII bytes (below 0x80) that `text` starts with; checked eight bytes
// at a time.
std::size_t ascii_prefix(std::string_view text);

// The text with every ill-formed subpart replaced by U+FFFD; a copy of `text` when it is valid.
std::string decode_lossy(std::string_view text);

// Appends the UTF-8 form of `c` (a surrogate or a value above U+10FFFF appends U+FFFD).
void append_utf8(std::string& out, char32_t c);

// The number of characters of `text` decoded lossily (valid text: its Unicode scalar values).
std::size_t char_count(std::string_view text);

// The largest byte offset <= n that is a character boundary: text.size() when n >= text.size();
// otherwise n moved down past continuation bytes (0x80..0xBF); 0 when none is found.
std::size_t floor_char_boundary(std::string_view text, std::size_t n);

}  // namespace zorvi::base::text
