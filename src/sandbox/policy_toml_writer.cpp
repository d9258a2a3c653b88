// The policy file layout: fixed tables and key order, arrays on one line, each string in the
// plainest TOML form that holds it.
#include <fmt/format.h>

#include <string>
#include <string_view>

#include "base/text/utf8.h"
#include "sandbox/policy.h"

namespace zorvi::sandbox {
namespace {

bool is_control(char c) {
  // Where char is signed, the bytes of a multi-byte UTF-8 character are negative and would pass
  // the `< 0x20` test; the cast keeps them from counting as controls.
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7F;
}

// The allowed list holds the controls that a string form can carry unescaped: a tab on one line, a
// tab and a line feed across several.
bool has_control_except(std::string_view text, std::string_view allowed) {
  for (char c : text) {
    if (is_control(c) && allowed.find(c) == std::string_view::npos) return true;
  }
  return false;
}

bool has(std::string_view text, std::string_view what) {
  return text.find(what) != std::string_view::npos;
}

// Works byte by byte; the bytes of multi-byte UTF-8 characters reach the default branch and are
// copied as they are.
std::string escaped_basic(std::string_view text, bool multi_line) {
  std::string out;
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
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += multi_line ? "\n" : "\\n";
        break;
      default:
        if (is_control(c)) {
          out += fmt::format("\\u{:04X}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  return out;
}

// Multi-line strings start with a line feed after the opening quotes, which TOML drops, so a
// text that itself starts with a line feed keeps it.
std::string toml_string(std::string_view raw) {
  // Runs before the form is chosen, so the tests below and the output see the same text. Invalid
  // bytes are replaced and do not survive a round trip.
  const std::string text = base::text::decode_lossy(raw);
  const bool line_feed = has(text, "\n");
  if (!has(text, "\"") && !has(text, "\\") && !line_feed && !has_control_except(text, "\t")) {
    return fmt::format("\"{}\"", text);
  }
  if (!has(text, "'") && !line_feed && !has_control_except(text, "\t")) {
    return fmt::format("'{}'", text);
  }
  // Only three quotes in a row rule this form out; one or two at the very end may touch the
  // closing quotes.
  if (!has_control_except(text, "\t\n") && !has(text, "\\") && !has(text, "\"\"\"")) {
    return fmt::format("\"\"\"\n{}\"\"\"", text);
  }
  // Literal strings have no escapes, so backslashes and `"""` can stand here as they are.
  if (!has_control_except(text, "\t\n") && !has(text, "'''")) {
    return fmt::format("'''\n{}'''", text);
  }
  // Reached when no form holds the text unescaped; line feeds stay real line breaks and the rest
  // is escaped.
  if (line_feed) return fmt::format("\"\"\"\n{}\"\"\"", escaped_basic(text, true));
  return fmt::format("\"{}\"", escaped_basic(text, false));
}

template <class Range, class ToText>
std::string toml_array(const Range& items, ToText to_text) {
  std::string out = "[";
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ", ";
    first = false;
    out += toml_string(to_text(item));
  }
  out += "]";
  return out;
}

}  // namespace

std::string Policy::to_toml() const {
  std::string out = "[files]\n";
  out += fmt::format("read = {}\n", toml_array(files.read, folder_to_string));
  out += fmt::format("write = {}\n", toml_array(files.write, folder_to_string));

  out += "\n[network]\n";
  out += fmt::format("direct = {}\n", toml_array(network.direct, socket_address_to_string));
  // TOML does not let `[[network.http]]` extend an array written inline, so the empty form appears
  // only when no rule follows.
  if (network.http.empty()) out += "http = []\n";
  for (const HttpRule& rule : network.http) {
    out += "\n[[network.http]]\n";
    out += fmt::format("host = {}\n", toml_string(host_pattern_to_string(rule.host)));
    out += fmt::format("port = {}\n", rule.port);
    // No methods line means every method; the reader refuses an empty list.
    if (rule.methods) {
      out += fmt::format("methods = {}\n", toml_array(method_set_to_strings(rule.methods),
                                                      [](const std::string& m) { return m; }));
    }
    out += fmt::format("path = {}\n", toml_string(rule.path));
    if (rule.credential) out += fmt::format("credential = {}\n", toml_string(*rule.credential));
  }

  out += "\n[process]\n";
  out += fmt::format("max_processes = {}\n", process.max_processes);
  out += fmt::format("max_open_files = {}\n", process.max_open_files);
  // TOML has no null, so an unset limit is expressed by leaving the key out.
  if (process.memory_bytes) out += fmt::format("memory_bytes = {}\n", *process.memory_bytes);
  out += fmt::format("gpu = {}\n", process.gpu);
  return out;
}

}  // namespace zorvi::sandbox
