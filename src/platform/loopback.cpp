/*
 * Formats an HTTP answer as one string and writes it to the stream against one deadline.
 */
#include "platform/loopback.h"

#include <fmt/format.h>

namespace zorvi::platform::loopback {

bool respond(os::TcpStream& connection, int status, std::string_view reason, std::string_view body,
             std::chrono::milliseconds write_limit) {
  // `body.size()` counts bytes, as Content-Length requires: a UTF-8 "é" counts 2.
  const std::string answer = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: {}; charset=utf-8\r\nContent-Length: {}\r\n"
      "Access-Control-Allow-Origin: *\r\nConnection: close\r\n\r\n{}",
      status, reason, "text/plain", body.size(), body);
  return connection.write_all(answer, std::chrono::steady_clock::now() + write_limit).has_value();
}

}  // namespace zorvi::platform::loopback
