// The compact JSON form of a policy: keys in declaration order, every list written (also when
// empty), optional members only when set.
#include <fmt/format.h>

#include <string>
#include <string_view>

#include "base/text/utf8.h"
#include "sandbox/policy.h"

namespace zorvi::sandbox {
namespace {

// Appends raw as a quoted JSON string. Invalid UTF-8 is replaced first, so the loop can go byte by
// byte: the bytes of a multi-byte character are all 0x80 or above and are copied unchanged.
void append_json_string(std::string& out, std::string_view raw) {
  const std::string text = base::text::decode_lossy(raw);
  out += '"';
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

template <class Range, class ToText>
void append_string_array(std::string& out, const Range& items, ToText to_text) {
  out += '[';
  bool first = true;
  for (const auto& item : items) {
    // The comma goes before every item but the first, so an empty range gives plain [].
    if (!first) out += ',';
    first = false;
    append_json_string(out, to_text(item));
  }
  out += ']';
}

// Port and path are written even at their defaults.
void append_rule(std::string& out, const HttpRule& rule) {
  out += "{\"host\":";
  append_json_string(out, host_pattern_to_string(rule.host));
  out += fmt::format(",\"port\":{}", rule.port);
  // Unset methods mean every method. They must be left out, since the reader refuses an empty
  // list.
  if (rule.methods) {
    out += ",\"methods\":";
    append_string_array(out, *rule.methods, [](const std::string& m) { return m; });
  }
  out += ",\"path\":";
  append_json_string(out, rule.path);
  if (rule.credential) {
    out += ",\"credential\":";
    append_json_string(out, *rule.credential);
  }
  out += '}';
}

}  // namespace

std::string Policy::to_json() const {
  std::string out = "{\"files\":{\"read\":";
  append_string_array(out, files.read, folder_to_string);
  out += ",\"write\":";
  append_string_array(out, files.write, folder_to_string);
  out += "},\"network\":{\"direct\":";
  append_string_array(out, network.direct, socket_address_to_string);
  out += ",\"http\":[";
  for (std::size_t i = 0; i < network.http.size(); ++i) {
    if (i > 0) out += ',';
    append_rule(out, network.http[i]);
  }
  // In a fmt string a doubled brace stands for one, so this starts with ]} to close http and
  // network, then opens process.
  out += fmt::format("]}},\"process\":{{\"max_processes\":{},\"max_open_files\":{}",
                     process.max_processes, process.max_open_files);
  // Tests whether a value is set, not whether it is nonzero; a limit of 0 is written.
  if (process.memory_bytes) out += fmt::format(",\"memory_bytes\":{}", *process.memory_bytes);
  // The first pair of braces takes the flag, printed as true or false; the four after it print
  // two, closing process and the policy.
  out += fmt::format(",\"gpu\":{}}}}}", process.gpu);
  return out;
}

}  // namespace zorvi::sandbox
