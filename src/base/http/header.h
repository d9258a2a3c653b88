// Byte-level checks of HTTP header names and values.
#pragma once

#include <string_view>

namespace zorvi::base::http {

// What may be sent as a header value: tabs and bytes 0x20..0xFF except 0x7F. CR and LF in
// particular are refused, so a value can never split the head.
bool is_valid_header_value(std::string_view value);

// Tabs and visible ASCII with space (0x20..0x7E) only: the stricter rule for values that are read
// as text or must be plain ASCII (tokens, session ids, retry counts).
bool is_visible_ascii(std::string_view value);

// Whether a header carries a credential: Authorization, Proxy-Authorization, Cookie and the
// platform's x-zorvi-user-token (names in any case). Such headers go only to the origin they were
// set for: a redirect elsewhere drops them.
bool is_credential_header(std::string_view name);

// An RFC 9110 token: what header names and methods are made of. Empty is no token.
bool is_token(std::string_view text);

}  // namespace zorvi::base::http
