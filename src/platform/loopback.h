// The answers of the program's one-shot HTTP/1.1 servers on the loopback interface.
#pragma once

#include <chrono>
#include <string_view>

#include "os/tcp.h"

namespace zorvi::platform::loopback {

// How long writing one answer may take.
inline constexpr std::chrono::milliseconds kWriteLimit{5000};

// Writes one complete plain-text answer to `connection`:
//   "HTTP/1.1 {status} {reason}\r\nContent-Type: text/plain; charset=utf-8\r\n"
//   "Content-Length: {body bytes}\r\nAccess-Control-Allow-Origin: *\r\nConnection: close\r\n"
//   "\r\n{body}"
// in as many writes as it takes, within `write_limit`. Answers whether all of it was written.
bool respond(os::TcpStream& connection, int status, std::string_view reason, std::string_view body,
             std::chrono::milliseconds write_limit = kWriteLimit);

}  // namespace zorvi::platform::loopback
