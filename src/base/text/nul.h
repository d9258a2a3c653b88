// Text bound for a system or library call that takes a C string (a path, an address, a host, an
// environment value): such a call reads only up to the first NUL character, so a text holding one
// would name something shorter, another file, folder or server, than the one given. Every such
// text is checked with `holds_nul` where it meets the call and refused whole, never cut.
#pragma once

#include <string_view>

namespace zorvi::base::text {

constexpr bool holds_nul(std::string_view text) {
  return text.find('\0') != std::string_view::npos;
}

}  // namespace zorvi::base::text
