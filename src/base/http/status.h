// Standard reason phrases of HTTP status codes, for messages that show a status line.
#pragma once

#include <string>
#include <string_view>

namespace zorvi::base::http {

// The phrase of `status` ("Service Unavailable" for 503), or "" when the code has none.
std::string_view reason_phrase(int status);

// "503 Service Unavailable"; a code without a phrase gives "599 <unknown status code>".
std::string status_line(int status);

}  // namespace zorvi::base::http
