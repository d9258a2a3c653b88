// The MCP and JSON-RPC records of the streamable-HTTP client, with their wire keys.
//
// Every record is read from an already parsed JSON value (`from_value`), never from message
// text: object form (keys in ascending byte order, unknown keys skipped, missing required keys
// reported in member order) or array form (members in order). "Optional" members treat null as
// missing. A reader gives the whole record or the text of the first rule that failed, without a
// place. Writers give compact JSON, envelope keys in the order of the record, absent members left
// out. The stdio client has records of its own with partly equal names (client_records.h); the two
// sets are never converted into each other.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/json/json.h"

namespace zorvi::mcp {

// A reader's outcome: the record, or the bare rule text ("missing field `name`").
template <class T>
using ReadResult = std::expected<T, std::string>;

struct Icon {
  std::string src;
  std::optional<std::string> mime_type{};
  std::optional<std::vector<std::string>> sizes{};

  static ReadResult<Icon> from_value(const nlohmann::json& value);
  bool operator==(const Icon&) const = default;
};

// Hints about a tool; an absent hint means the server said nothing (not false).
struct ToolAnnotations {
  std::optional<std::string> title{};
  std::optional<bool> read_only_hint{};
  std::optional<bool> destructive_hint{};
  std::optional<bool> idempotent_hint{};
  std::optional<bool> open_world_hint{};

  static ReadResult<ToolAnnotations> from_value(const nlohmann::json& value);
  bool operator==(const ToolAnnotations&) const = default;
};

struct Tool {
  std::string name;
  std::optional<std::string> title{};
  std::optional<std::string> description{};
  nlohmann::json input_schema;  // kept as sent, null included
  std::optional<nlohmann::json> output_schema{};
  std::optional<ToolAnnotations> annotations{};
  std::optional<std::vector<Icon>> icons{};
  std::optional<nlohmann::json> meta{};  // `_meta`

  static ReadResult<Tool> from_value(const nlohmann::json& value);
};

// Name and version of a client or server (`serverInfo`, `clientInfo`).
struct Implementation {
  std::string name;
  std::string version;
  std::optional<std::string> title{};
  std::optional<std::string> description{};
  std::optional<std::vector<Icon>> icons{};

  static ReadResult<Implementation> from_value(const nlohmann::json& value);
  // The object sent as `clientInfo`: name, version, then the optional members that are set.
  nlohmann::json to_value() const;
  bool operator==(const Implementation&) const = default;
};

struct ToolsCapability {
  std::optional<bool> list_changed{};
};
struct PromptsCapability {
  std::optional<bool> list_changed{};
};
struct ResourcesCapability {
  std::optional<bool> subscribe{};
  std::optional<bool> list_changed{};
};
// Records without members: being present is their whole content.
struct LoggingCapability {};
struct CompletionsCapability {};

struct ServerCapabilities {
  std::optional<ToolsCapability> tools{};
  std::optional<ResourcesCapability> resources{};
  std::optional<PromptsCapability> prompts{};
  std::optional<LoggingCapability> logging{};
  std::optional<CompletionsCapability> completions{};
  std::optional<nlohmann::json> experimental{};

  static ReadResult<ServerCapabilities> from_value(const nlohmann::json& value);
};

// The `result` of `initialize`.
struct InitializeResult {
  std::string protocol_version;
  ServerCapabilities capabilities;
  Implementation server_info;
  std::optional<std::string> instructions{};

  static ReadResult<InitializeResult> from_value(const nlohmann::json& value);
};

// One page of `tools/list`.
struct ListToolsResult {
  std::vector<Tool> tools;
  std::optional<std::string> next_cursor{};

  static ReadResult<ListToolsResult> from_value(const nlohmann::json& value);
};

struct JsonRpcRequest {
  std::string jsonrpc = "2.0";
  nlohmann::json id;  // as the peer sent it
  std::string method;
  std::optional<nlohmann::json> params{};

  static ReadResult<JsonRpcRequest> from_value(const nlohmann::json& value);
  std::string to_json() const;
};

struct JsonRpcNotification {
  std::string jsonrpc = "2.0";
  std::string method;
  std::optional<nlohmann::json> params{};

  static ReadResult<JsonRpcNotification> from_value(const nlohmann::json& value);
  std::string to_json() const;
};

struct JsonRpcError {
  std::int32_t code = 0;
  std::string message;
  std::optional<nlohmann::json> data{};

  static ReadResult<JsonRpcError> from_value(const nlohmann::json& value);
};

// An answer to a request: exactly one of `result` and `error` is meant to be present.
struct JsonRpcResponse {
  std::string jsonrpc = "2.0";
  nlohmann::json id;
  std::optional<nlohmann::json> result{};
  std::optional<JsonRpcError> error{};

  // jsonrpc, id, then result and error when present (error: code, message, data when present).
  std::string to_json() const;
};

// Record readers over the strict reader, found by argument-dependent lookup.
bool read_json(base::json::Reader& r, Icon& x);
bool read_json(base::json::Reader& r, ToolAnnotations& x);
bool read_json(base::json::Reader& r, Tool& x);
bool read_json(base::json::Reader& r, Implementation& x);
bool read_json(base::json::Reader& r, ToolsCapability& x);
bool read_json(base::json::Reader& r, PromptsCapability& x);
bool read_json(base::json::Reader& r, ResourcesCapability& x);
bool read_json(base::json::Reader& r, LoggingCapability& x);
bool read_json(base::json::Reader& r, CompletionsCapability& x);
bool read_json(base::json::Reader& r, ServerCapabilities& x);
bool read_json(base::json::Reader& r, InitializeResult& x);
bool read_json(base::json::Reader& r, ListToolsResult& x);
bool read_json(base::json::Reader& r, JsonRpcRequest& x);
bool read_json(base::json::Reader& r, JsonRpcNotification& x);
bool read_json(base::json::Reader& r, JsonRpcError& x);

// Reads a T from a value held in memory, giving the bare rule text on failure.
template <class T>
ReadResult<T> read_value_as(const nlohmann::json& value) {
  auto read = base::json::parse_value<T>(value);
  if (!read) return std::unexpected(std::move(read.error().message));
  return std::move(*read);
}

}  // namespace zorvi::mcp
