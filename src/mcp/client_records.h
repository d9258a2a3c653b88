// The records of the stdio MCP client (`mcp_client`): simpler than the HTTP client's records of
// records.h, several of which share their names; the two sets are separate types.
//
// Read from a parsed JSON value by the same rules as records.h, plus defaulted members (a
// missing key gives the default; null must still fit the kind) and the unsigned 64-bit kind.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "mcp/records.h"

namespace zorvi::mcp::mcp_client {

struct JsonRpcError {
  std::int32_t code = 0;
  std::string message;
  std::optional<nlohmann::json> data{};

  static ReadResult<JsonRpcError> from_value(const nlohmann::json& value);
};

// One response line of the server. Both or neither of result and error are read without
// complaint; the connection gives the error precedence.
struct JsonRpcResponse {
  std::string jsonrpc;
  std::uint64_t id = 0;
  std::optional<nlohmann::json> result{};
  std::optional<JsonRpcError> error{};

  static ReadResult<JsonRpcResponse> from_value(const nlohmann::json& value);
};

struct ServerInfo {
  std::string name;
  std::string version;  // empty when the server gave none
};

struct ToolsCapability {
  bool list_changed = false;
};
struct PromptsCapability {
  bool list_changed = false;
};
struct ResourcesCapability {
  bool subscribe = false;
  bool list_changed = false;
};

struct ServerCapabilities {
  std::optional<ToolsCapability> tools{};
  std::optional<ResourcesCapability> resources{};
  std::optional<PromptsCapability> prompts{};

  static ReadResult<ServerCapabilities> from_value(const nlohmann::json& value);
};

struct InitializeResult {
  std::string protocol_version;
  ServerCapabilities capabilities;
  ServerInfo server_info;

  static ReadResult<InitializeResult> from_value(const nlohmann::json& value);
};

struct McpToolAnnotations {
  std::optional<bool> read_only_hint{};
};

struct McpToolDefinition {
  std::string name;
  std::string description;
  nlohmann::json input_schema;  // null when the server gave none
  McpToolAnnotations annotations;
};

// The first page of `tools/list` (a `nextCursor` is not read).
struct ToolsListResult {
  std::vector<McpToolDefinition> tools;

  static ReadResult<ToolsListResult> from_value(const nlohmann::json& value);
};

bool read_json(base::json::Reader& r, JsonRpcError& x);
bool read_json(base::json::Reader& r, JsonRpcResponse& x);
bool read_json(base::json::Reader& r, ServerInfo& x);
bool read_json(base::json::Reader& r, ToolsCapability& x);
bool read_json(base::json::Reader& r, PromptsCapability& x);
bool read_json(base::json::Reader& r, ResourcesCapability& x);
bool read_json(base::json::Reader& r, ServerCapabilities& x);
bool read_json(base::json::Reader& r, InitializeResult& x);
bool read_json(base::json::Reader& r, McpToolAnnotations& x);
bool read_json(base::json::Reader& r, McpToolDefinition& x);
bool read_json(base::json::Reader& r, ToolsListResult& x);

}  // namespace zorvi::mcp::mcp_client
