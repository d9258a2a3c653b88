/*
 * Turns lines of the denials log into `Denial` values: `DenialLog` splits the text once and tries
 * its lines one after another through `Denial::from_json_str`, which lets `read_denial` fill the
 * variant that the kind word names.
 */
#include "sandbox/denial.h"

#include "base/json/json.h"
#include "base/text/lines.h"

namespace zorvi::sandbox {
namespace json = base::json;
namespace {

constexpr std::string_view kKinds[] = {"web", "connect"};

// Other keys are ignored: the sandbox may add fields (a time stamp) to its lines.
bool read_denial(json::Reader& in, Denial& out) {
  return json::read_tagged(in, "Denial", "kind", kKinds, [&](std::size_t kind, json::Reader& c) {
    if (kind == 0) {
      // The braces set `port` to 0; it has no initializer of its own.
      Denial::Web web{};
      if (!json::RecordReader::variant(c, "Denial", "Web")
               .field("host", web.host)
               .field("port", web.port)
               .read()) {
        return false;
      }
      out.access = std::move(web);
      return true;
    }
    Denial::Connect connect;
    if (!json::RecordReader::variant(c, "Denial", "Connect")
             .field("address", connect.address)
             .read()) {
      return false;
    }
    out.access = connect;
    return true;
  });
}

}  // namespace

json::Result<Denial> Denial::from_json_str(std::string_view line) {
  return json::parse_record<Denial>(line, read_denial);
}

DenialLog::DenialLog(std::string_view text) : lines_(base::text::lines(text)) {}

std::optional<Denial> DenialLog::next_denial() {
  while (next_ < lines_.size()) {
    // The position moves on before the outcome is judged, so an unreadable line is tried once and
    // the loop ends.
    auto denial = Denial::from_json_str(lines_[next_++]);
    if (denial) return std::move(*denial);
  }
  return std::nullopt;
}

}  // namespace zorvi::sandbox
