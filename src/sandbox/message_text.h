// Text helpers shared by the policy validators, readers and writers.
//
// Policy texts arrive from files and servers as bytes; the messages quote them as given and the
// writers must always emit valid UTF-8, so both go through the helpers below.
#pragma once

#include <string>
#include <string_view>

namespace zorvi::sandbox {

// `text` as a quoted string for a message: in double quotes, with a backslash before a backslash
// or a double quote, line feed, carriage return, tab and NUL as \n \r \t \0, and every other
// control character (C0, DEL, C1) as \u{hex} with lower-case digits. Bytes that are not valid
// UTF-8 are shown as U+FFFD.
std::string quote_text(std::string_view text);

// `text` with every maximal invalid UTF-8 subpart replaced by one U+FFFD.
std::string to_valid_utf8(std::string_view text);

}  // namespace zorvi::sandbox
