// The audit of an MCP server's tool definitions: a fingerprint that changes whenever a tool's
// name, description or input schema changes, a scan of the definition's texts for signs of prompt
// injection or data theft, and the report `mcp inspect` prints.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zorvi::mcp {

// One tool as the audit sees it.
struct AuditedTool {
  std::string name;
  std::string description;  // empty when the server gave none
  nlohmann::json input_schema;
};

enum class FindingKind { HiddenCharacters, Instruction, SensitivePath, EncodedPayload, OtherTool };

struct Finding {
  FindingKind kind;
  std::string text;
  bool operator==(const Finding&) const = default;
};

// The word the report prints: "hidden_characters", "instruction", "sensitive_path",
// "encoded_payload", "other_tool".
std::string_view finding_word(FindingKind kind);

// {"name", "description", "input_schema"} as a JSON object.
nlohmann::json fingerprint_object(const AuditedTool& tool);
// The value with every object's keys in ascending byte order at every depth.
nlohmann::json canonical_json(const nlohmann::json& value);
// Appends the strings of `value`, depth first: each object key (ascending) followed by the
// strings of its value, array elements in order, string values themselves.
void json_strings(const nlohmann::json& value, std::vector<std::string>& out);

// SHA-256 of the compact canonical JSON of the fingerprint object: 64 lower-case hex digits.
std::string tool_fingerprint(const AuditedTool& tool);

// The findings for the tool's name, description and schema strings, in the order found.
std::vector<Finding> scan_tool(const AuditedTool& tool, std::span<const std::string> other_names);

// The report of `mcp inspect`. `label` is the server's "name version" when a stdio handshake
// gave one. The server's texts can neither add lines of their own nor act on the terminal the
// report (or a saved copy of it) is shown on: in the one-line fields (server, label, tool name,
// description lines, findings) the backslash is shown as "\\", tab, line feed, carriage return,
// vertical tab and form feed as "\t", "\n", "\r", "\v" and "\f", every other C0 control, DEL,
// every C1 control, LINE SEPARATOR, PARAGRAPH SEPARATOR and the bidirectional controls as
// "\uXXXX" (ESC as "\u001B", NEL as "\u0085", RIGHT-TO-LEFT OVERRIDE as "\u202E"), and
// ill-formed UTF-8 as U+FFFD. The report is the same on a pipe as on a terminal.
std::string audit_report(std::string_view server, const std::optional<std::string>& label,
                         std::span<const AuditedTool> tools);

}  // namespace zorvi::mcp
