/*
 * Encodes byte by byte, so a character of several bytes needs no decoding first. A whole path is
 * built by `encode_path`, which hands its segments to `encode_path_segment`; that refuses what
 * cannot be a segment and leaves the rest to `encode_component`. Decoding is a separate single
 * pass. No function keeps state between calls.
 */
#include "base/text/percent.h"

namespace zorvi::base::text {
namespace {

bool is_unreserved(unsigned char b) {
  return (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' ||
         b == '.' || b == '_' || b == '~';
}

}  // namespace

std::string encode_component(std::string_view text) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // Unsigned, because a negative `char` would index outside `kDigits`: byte 0xC3 gives digits 12
    // and 3, so "%C3".
    const auto b = static_cast<unsigned char>(ch);
    if (is_unreserved(b)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kDigits[b >> 4]);
      out.push_back(kDigits[b & 0x0F]);
    }
  }
  return out;
}

std::expected<std::string, std::string> encode_path_segment(std::string_view text) {
  if (text.empty()) {
    return std::unexpected(std::string("an empty name cannot go into a request path"));
  }
  // Checked here because dots are unreserved and `encode_component` would pass them unchanged.
  if (text == "." || text == "..") {
    return std::unexpected("the name \"" + std::string(text) + "\" cannot go into a request path");
  }
  return encode_component(text);
}

std::expected<std::string, std::string> encode_path(
    std::initializer_list<std::string_view> segments) {
  std::string path;
  for (const std::string_view segment : segments) {
    auto encoded = encode_path_segment(segment);
    if (!encoded) return std::unexpected(std::move(encoded.error()));
    path += '/';
    path += *encoded;
  }
  return path;
}

std::string decode_percent(std::string_view text) {
  auto hex_digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 &&
        hex_digit(text[i + 2]) >= 0) {
      // Decoded output is not scanned again: "%2541" gives "%41", not "A".
      out.push_back(static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace zorvi::base::text
