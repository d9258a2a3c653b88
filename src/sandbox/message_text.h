// Quoting outside text inside the policy's messages.
#pragma once

#include <string>
#include <string_view>

namespace zorvi::sandbox {

// `text` as a quoted string for a message, shown as it was given: in double quotes, with a
// backslash before a backslash or a double quote, line feed, carriage return, tab and NUL as
// \n \r \t \0, and every other control character (C0, DEL, C1) as \u{hex} with lower-case digits.
// Bytes that are not valid UTF-8 are shown as U+FFFD.
std::string quote_text(std::string_view text);

}  // namespace zorvi::sandbox
