// The passkey hand-off: after the passkey ceremony in the browser, the platform's page posts the
// new token to a one-shot HTTP server on a loopback port of this computer, together with the
// random state that ties the answer to this run.
//
// The caller binds the listener (os::TcpListener::bind_loopback()), makes the state with
// new_handoff_state, opens "{server}/login/cli?port={port}&state={state}" in the browser and then
// waits here. The server handles one connection at a time, in the order they arrive; each gets
// exactly one answer and is closed:
//   200 "OK" "ok"                            the body is a CliCallback with the right state
//   400 "Bad Request" "bad handoff request"  the request could not be read (closed early, read
//                                            error or time-out, its time spent, a head over
//                                            64 KiB, no method and target, a body over 64 KiB)
//   400 "Bad Request" "invalid JSON"         the body is not a CliCallback
//   403 "Forbidden" "state mismatch"         another state (compared in constant time)
// Any method and path are served alike. Only the right state ends the wait; the others go on
// waiting until the overall deadline.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/reader.h"
#include "os/tcp.h"
#include "platform/client_error.h"

namespace zorvi::platform {

// 16 bytes of the system's secure random source as 32 lower-case hexadecimal digits. A random
// source that fails is a broken invariant: throws std::system_error.
std::string new_handoff_state();

namespace handoff {

// What the browser posts: {"token": text, "email": text or null or absent, "state": text}, or
// the array of the three. Other keys are skipped; duplicates, missing keys and wrong types make
// the body invalid.
struct CliCallback {
  std::string token;  // secret
  std::optional<std::string> email;
  std::string state;

  friend bool operator==(const CliCallback&, const CliCallback&) = default;
};
bool read_json(base::json::Reader& r, CliCallback& x);

// The limits of one request; the defaults are the program's.
struct Limits {
  std::chrono::milliseconds request{20000};  // from acceptance to a complete request
  std::chrono::milliseconds read{5000};      // each wait for request bytes
  std::chrono::milliseconds write{5000};     // writing the answer
};

inline constexpr std::size_t kMaxHeadBytes = 65536;
inline constexpr std::size_t kMaxBodyBytes = 65536;

// How long the passkey sign-in waits for the browser.
inline constexpr std::chrono::seconds kPasskeyLimit{300};

inline constexpr std::string_view kTimedOut =
    "timed out waiting for the browser to complete the passkey login";

// Serves `listener` until a request carries `state` and returns its callback; a callback whose
// token check_token refuses (config.h) is answered 400 "invalid token" and ends the wait with that
// error, nothing saved. The wait ends with
// ClientError::Other kTimedOut once `limit` has passed, or ClientError::Io "accept: {reason}"
// when accepting fails. Blocks the calling task; a stop request throws base::Cancelled.
ClientResult<CliCallback> wait_for_callback(os::TcpListener& listener, std::string_view state,
                                            std::chrono::milliseconds limit,
                                            const Limits& limits = {});

}  // namespace handoff
}  // namespace zorvi::platform
