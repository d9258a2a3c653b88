// Base64 (the standard alphabet with "=" padding, RFC 4648 section 4), for bytes sent as JSON text.
#pragma once

#include <string>
#include <string_view>

namespace zorvi::base::text {

// "hello" gives "aGVsbG8="; the empty text gives the empty text. No line breaks are inserted.
std::string base64_encode(std::string_view bytes);

}  // namespace zorvi::base::text
