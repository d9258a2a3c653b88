// The sandbox policy: which folders a session's sandbox may read and change, which network
// destinations it may reach, and its process limits.
//
// A policy is a plain value. It is only read, validated, compared, merged and written here; the
// sandbox that runs a session's processes applies it. Every text field that arrives from outside
// goes through the validators below, which return either the value or the complete message of
// the failure (quoting the input as given). Policies built through the validators hold:
//   - every `Path` folder is absolute, normalised, without NUL, "." or ".." components;
//   - every method set is non-empty, its names upper-case HTTP tokens;
//   - every rule path starts with "/" and holds no byte 0x00-0x20 or 0x7F;
//   - every credential name is 1 to 128 bytes of [0-9A-Za-z._-];
//   - every host pattern comes from `parse_host_pattern`.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "sandbox/host_pattern.h"
#include "sandbox/socket_address.h"

namespace zorvi::base::json {
class Reader;
class Writer;
}  // namespace zorvi::base::json

namespace zorvi::sandbox {

// A failed reading of a policy; `message` is the complete text shown to the user.
struct PolicyError {
  std::string message;
};

// One entry of a folder list: the workspace token or an absolute path.
struct Folder {
  enum class Kind { Workspace, Path };
  Kind kind = Kind::Workspace;
  std::string path;  // Path only

  static Folder workspace() { return {}; }
  static Folder at(std::string path) { return {Kind::Path, std::move(path)}; }
  bool is_workspace() const { return kind == Kind::Workspace; }
  bool operator==(const Folder&) const = default;
};

// The literal token that stands for the governed session's workspace folder.
inline constexpr std::string_view kWorkspaceToken = "{workspace}";

// Method names, ordered by their bytes, each once.
using MethodSet = std::set<std::string>;

struct FileRules {
  std::vector<Folder> read;
  std::vector<Folder> write = {Folder::workspace()};  // a write folder may also be read
  bool operator==(const FileRules&) const = default;

  // One folder list of the JSON form: an array of texts, each through `parse_folder`.
  static bool folders_from_json(base::json::Reader& in, std::vector<Folder>& out);
  // Writes one folder-list member: its key and the array of the folders' texts.
  static void folders_to_json(base::json::Writer& out, std::string_view key,
                              const std::vector<Folder>& folders);
};

struct HttpRule {
  HostPattern host;
  std::uint16_t port = 443;
  std::optional<MethodSet> methods;  // absent: every method
  std::string path = "/";            // the request path must begin with it
  std::optional<std::string> credential;
  bool operator==(const HttpRule&) const = default;

  // The `http` list of the JSON form.
  static bool list_from_json(base::json::Reader& in, std::vector<HttpRule>& out);
  // One `methods` list of the JSON form; null is refused (leaving the key out means every
  // method), and so is an empty list.
  static bool methods_from_json(base::json::Reader& in, std::optional<MethodSet>& out);
};

struct NetworkRules {
  std::vector<SocketAddressV4> direct;
  std::vector<HttpRule> http;
  bool operator==(const NetworkRules&) const = default;

  // The `direct` list of the JSON form: texts in the IPv4 socket-address form.
  static bool direct_from_json(base::json::Reader& in, std::vector<SocketAddressV4>& out);
};

struct ProcessLimits {
  std::uint64_t max_processes = 1024;
  std::uint64_t max_open_files = 4096;
  std::optional<std::uint64_t> memory_bytes;  // absent: unlimited
  bool gpu = false;
  bool operator==(const ProcessLimits&) const = default;
};

struct Policy {
  FileRules files;
  NetworkRules network;
  ProcessLimits process;
  bool operator==(const Policy&) const = default;

  // Reads a policy file's whole content (UTF-8). The error's message is the multi-line display
  // "TOML parse error at line L, column C", the source line with carets under the fault, and the
  // message; the caller puts the file's path in front.
  static std::expected<Policy, PolicyError> from_toml(std::string_view text);
  // The policy in the fixed layout of policy files; the output reads back as an equal policy.
  std::string to_toml() const;

  // Reads one policy value at the reader's current place (a whole document, or the value of a
  // member of a larger record). On failure the reader holds the error, placed in the reader's
  // whole input; its display text is "{message} at line {L} column {C}". The object form takes
  // its keys in any order, unknown and repeated keys are refused; the array form gives the
  // values in key order.
  static bool from_json(base::json::Reader& in, Policy& out);
  // The compact JSON form, keys in declaration order; the output reads back as an equal policy.
  std::string to_json() const;
};

// Hooks for the shared JSON reader and writer, so that records holding a policy (policy
// versions, proposals) read and write it like any other field.
bool read_json(base::json::Reader& in, Policy& out);
bool read_json(base::json::Reader& in, FileRules& out);
bool read_json(base::json::Reader& in, NetworkRules& out);
bool read_json(base::json::Reader& in, HttpRule& out);
bool read_json(base::json::Reader& in, ProcessLimits& out);
void write_json(base::json::Writer& out, const Policy& policy);

// Validators: the value, or the complete message of the refusal.
std::expected<Folder, std::string> parse_folder(std::string text);
std::expected<std::string, std::string> parse_http_method(std::string text);
// Every element has passed `parse_http_method`.
std::expected<MethodSet, std::string> parse_method_list(std::vector<std::string> methods);
std::expected<std::string, std::string> parse_rule_path(std::string text);
std::expected<std::string, std::string> parse_credential_name(std::string text);

// Defaults of absent keys.
std::string default_rule_path();
std::vector<Folder> default_write_folders();
FileRules default_file_rules();

// Writers back to text.
// "{workspace}" for the token, else the path (invalid UTF-8 shown as U+FFFD).
std::string folder_to_string(const Folder& folder);
// The names in set order; an absent set gives the empty list.
std::vector<std::string> method_set_to_strings(const std::optional<MethodSet>& methods);

}  // namespace zorvi::sandbox
