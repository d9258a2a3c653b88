// The JSON form of a policy, on the shared strict reader and writer.
#include <fmt/format.h>

#include <string>
#include <string_view>

#include "base/json/json.h"
#include "sandbox/policy.h"
#include "sandbox/policy_keys.h"

namespace zorvi::sandbox {
namespace json = base::json;

// Gives false on both paths, whether reading the null fails or `fail` records the message, so
// callers can return its result directly as their own failure.
bool keys::refuse_null(json::Reader& in, std::string_view expected) {
  return in.read_unit() && in.fail(fmt::format("invalid type: unit value, expected {}", expected));
}

namespace {

using keys::refuse_null;

bool refuse_struct_null(json::Reader& in, std::string_view name) {
  return refuse_null(in, fmt::format("struct {}", name));
}

// A value read by the shared reader, with a null refused in the policy's words.
template <class T, const std::string_view& kExpected>
bool read_non_null(json::Reader& in, T& out) {
  // `kExpected` is a template argument, so each use is a plain function taking a reader and a
  // target, the shape `RecordReader` accepts as a member's reader.
  if (in.at_null()) return refuse_null(in, kExpected);
  return json::read(in, out);
}

// A JSON text through one of the policy's validators; a refusal is the reading's error.
template <class T, std::expected<T, std::string> (*check)(std::string)>
bool read_checked(json::Reader& in, T& out) {
  // Tested before `read_string`, so that a null is reported in the policy's words and not in those
  // of the shared reader.
  if (in.at_null()) return refuse_null(in, keys::kString);
  std::string text;
  if (!in.read_string(text)) return false;
  auto value = check(std::move(text));
  if (!value) return in.fail(std::move(value.error()));
  // Assigned only once the check has passed, so a refused text leaves `out` as it was.
  out = std::move(*value);
  return true;
}

// Writes the array alone. Inside an object the caller has to write the key first.
void write_string_array(json::Writer& out, const auto& items, auto to_text) {
  out.begin_array();
  for (const auto& item : items) out.string(to_text(item));
  out.end_array();
}

void write_rule(json::Writer& out, const HttpRule& rule) {
  // `methods` is written only when the set is present. `method_set_to_strings` turns an absent set
  // into an empty list, which `methods_from_json` refuses, so writing that list would give output
  // that cannot be read back.
  json::RecordWriter(out)
      .field("host", host_pattern_to_string(rule.host))
      .field("port", rule.port)
      .field_if_set("methods", rule.methods ? std::optional(method_set_to_strings(rule.methods))
                                            : std::nullopt)
      .field("path", rule.path)
      .field_if_set("credential", rule.credential)
      .end();
}

}  // namespace

bool FileRules::folders_from_json(json::Reader& in, std::vector<Folder>& out) {
  if (in.at_null()) return refuse_null(in, keys::kSequence);
  // Each element passes `parse_folder`, so the list holds normalised paths ("/a/./b" arrives as
  // "/a/b"), and one refused folder fails the reading.
  return json::read_list_of<Folder, read_checked<Folder, parse_folder>>(in, out);
}

// Writes its own key, so it must be called while an object is open.
void FileRules::folders_to_json(json::Writer& out, std::string_view key,
                                const std::vector<Folder>& folders) {
  out.key(key);
  write_string_array(out, folders, folder_to_string);
}

bool NetworkRules::direct_from_json(json::Reader& in, std::vector<SocketAddressV4>& out) {
  if (in.at_null()) return refuse_null(in, keys::kSequence);
  return json::read_list(in, out);
}

bool HttpRule::list_from_json(json::Reader& in, std::vector<HttpRule>& out) {
  if (in.at_null()) return refuse_null(in, keys::kSequence);
  // The elements are read by the `read_json` hook for `HttpRule` below, so a fault in one rule
  // fails the reading of the list.
  return json::read_list(in, out);
}

// Works in two stages: each name is checked and upper-cased on its own, then the collected names
// become a set. ["get", "GET", "post"] gives GET and POST. `out` changes only after both stages
// succeed.
bool HttpRule::methods_from_json(json::Reader& in, std::optional<MethodSet>& out) {
  if (in.at_null()) return refuse_null(in, keys::kSequence);
  std::vector<std::string> names;
  if (!json::read_list_of<std::string, read_checked<std::string, parse_http_method>>(in, names)) {
    return false;
  }
  auto methods = parse_method_list(std::move(names));
  if (!methods) return in.fail(std::move(methods.error()));
  out = std::move(*methods);
  return true;
}

bool read_json(json::Reader& in, FileRules& out) {
  if (in.at_null()) return refuse_struct_null(in, keys::kFileRulesName);
  return json::RecordReader(in, keys::kFileRulesName)
      .defaulted("read", out.read, FileRules::folders_from_json)
      .defaulted("write", out.write, FileRules::folders_from_json)
      .deny_unknown_fields()
      .read();
}

bool read_json(json::Reader& in, NetworkRules& out) {
  if (in.at_null()) return refuse_struct_null(in, keys::kNetworkRulesName);
  return json::RecordReader(in, keys::kNetworkRulesName)
      .defaulted("direct", out.direct, NetworkRules::direct_from_json)
      .defaulted("http", out.http, HttpRule::list_from_json)
      .deny_unknown_fields()
      .read();
}

// `host` is the one member that is required. {"host":"a.test"} is a complete rule: port 443, every
// method, path "/", no credential.
bool read_json(json::Reader& in, HttpRule& out) {
  if (in.at_null()) return refuse_struct_null(in, keys::kHttpRuleName);
  return json::RecordReader(in, keys::kHttpRuleName)
      .field("host", out.host, read_checked<HostPattern, parse_host_pattern>)
      .defaulted("port", out.port, read_non_null<std::uint16_t, keys::kU16>)
      .defaulted("methods", out.methods, HttpRule::methods_from_json)
      .defaulted("path", out.path, read_checked<std::string, parse_rule_path>)
      .defaulted("credential", out.credential, read_checked<std::string, parse_credential_name>)
      .deny_unknown_fields()
      .read();
}

// `memory_bytes` is the one member given no null check here: it is optional, and a null is left to
// the shared reader's handling of optional values.
bool read_json(json::Reader& in, ProcessLimits& out) {
  if (in.at_null()) return refuse_struct_null(in, keys::kProcessLimitsName);
  return json::RecordReader(in, keys::kProcessLimitsName)
      .defaulted("max_processes", out.max_processes, read_non_null<std::uint64_t, keys::kU64>)
      .defaulted("max_open_files", out.max_open_files, read_non_null<std::uint64_t, keys::kU64>)
      .defaulted("memory_bytes", out.memory_bytes)
      .defaulted("gpu", out.gpu, read_non_null<bool, keys::kBoolean>)
      .deny_unknown_fields()
      .read();
}

// The three sections are read through their own hooks above, so a null section is refused under
// the name of that section's struct and not the policy's.
bool Policy::from_json(json::Reader& in, Policy& out) {
  if (in.at_null()) return refuse_struct_null(in, keys::kPolicyName);
  return json::RecordReader(in, keys::kPolicyName)
      .defaulted("files", out.files)
      .defaulted("network", out.network)
      .defaulted("process", out.process)
      .deny_unknown_fields()
      .read();
}

bool read_json(json::Reader& in, Policy& out) { return Policy::from_json(in, out); }

// The folder, address and rule lists are written even when empty. This matters most for `write`:
// its default is the workspace folder, so leaving out an empty list would read back as a policy
// that may change the workspace.
void write_json(json::Writer& out, const Policy& policy) {
  out.begin_object();
  out.key("files").begin_object();
  FileRules::folders_to_json(out, "read", policy.files.read);
  FileRules::folders_to_json(out, "write", policy.files.write);
  out.end_object();

  out.key("network").begin_object();
  out.key("direct");
  write_string_array(out, policy.network.direct, socket_address_to_string);
  out.key("http").begin_array();
  for (const HttpRule& rule : policy.network.http) write_rule(out, rule);
  out.end_array();
  out.end_object();

  const ProcessLimits& process = policy.process;
  // Unlimited memory has no number to stand for it, so the key is left out; a 0 would read back as
  // a limit of zero bytes.
  out.key("process");
  json::RecordWriter(out)
      .field("max_processes", process.max_processes)
      .field("max_open_files", process.max_open_files)
      .field_if_set("memory_bytes", process.memory_bytes)
      .field("gpu", process.gpu)
      .end();
  out.end_object();
}

std::string Policy::to_json() const {
  // Only an enumeration the writer cannot name fails a write; a policy holds none.
  return json::write_compact(*this).value();
}

}  // namespace zorvi::sandbox
