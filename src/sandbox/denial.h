// Refused accesses, as the sandbox of a session records them in the workspace's denials log
// (".zorvi/denials.jsonl"; written by the sandbox, only read here).
//
// Each line holds one JSON value: an object with "kind" ("web" or "connect") and the variant's
// fields in any order (other keys ignored), or the array form [kind, fields...].
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/error.h"
#include "sandbox/socket_address.h"

namespace zorvi::sandbox {

struct Denial {
  // An HTTP(S) request to `host` (as the sandbox named it: not validated) and `port`.
  struct Web {
    std::string host;
    std::uint16_t port;  // no initializer here, or the variant would not be default-constructible
    bool operator==(const Web&) const = default;
  };
  // A plain TCP connection.
  struct Connect {
    SocketAddressV4 address;
    bool operator==(const Connect&) const = default;
  };

  std::variant<Web, Connect> access;
  bool operator==(const Denial&) const = default;

  // Reads one line; the whole line must be one JSON value, white space around it allowed.
  static base::json::Result<Denial> from_json_str(std::string_view line);
};

// The readable denials of a whole log text, one by one in file order. Lines end at a line feed
// (a carriage return before it belongs to the line end); lines that do not read, blank ones
// included, are skipped without a message. The text must outlive the reader.
class DenialLog {
 public:
  explicit DenialLog(std::string_view text);

  // The next readable denial, or nothing at the end of the text.
  std::optional<Denial> next_denial();

 private:
  std::vector<std::string_view> lines_;
  std::size_t next_ = 0;
};

}  // namespace zorvi::sandbox
