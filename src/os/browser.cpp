/*
 * Tests the scheme first, then each byte of the address.
 */
#include "os/browser.h"

#include "base/text/ascii.h"

namespace zorvi::os {
bool is_web_url(std::string_view url) {
  if (!base::text::starts_with_ignore_ascii_case(url, "http://") &&
      !base::text::starts_with_ignore_ascii_case(url, "https://")) {
    return false;
  }
  for (const char c : url) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and be refused as <= 0x20.
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7F) return false;
  }
  return true;
}

}  // namespace zorvi::os
