/*
 * Maps parsed JSON onto the plain records of the stdio client. Each read_json overload gives
 * RecordReader a table that ties a JSON key to a member and marks the key as required, optional or
 * defaulted. Members that are records themselves have an overload of their own here, so a response
 * or a capability set is read from nested tables. The from_value functions are the way in for
 * callers holding a JSON value, and they hand back either the record or a read error.
 */
#include "mcp/client_records.h"

namespace zorvi::mcp::mcp_client {

namespace json = base::json;

bool read_json(json::Reader& r, JsonRpcError& x) {
  return json::RecordReader(r, "JsonRpcError")
      .field("code", x.code)
      .field("message", x.message)
      .optional("data", x.data)
      .read();
}

bool read_json(json::Reader& r, JsonRpcResponse& x) {
  // The id member is an unsigned 64-bit number, so the record has no form for a string id.
  return json::RecordReader(r, "JsonRpcResponse")
      .field("jsonrpc", x.jsonrpc)
      .field("id", x.id)
      .optional("result", x.result)
      .optional("error", x.error)
      .read();
}

bool read_json(json::Reader& r, ServerInfo& x) {
  return json::RecordReader(r, "ServerInfo")
      .field("name", x.name)
      .defaulted("version", x.version)
      .read();
}

bool read_json(json::Reader& r, ToolsCapability& x) {
  return json::RecordReader(r, "ToolsCapability").defaulted("listChanged", x.list_changed).read();
}

bool read_json(json::Reader& r, PromptsCapability& x) {
  return json::RecordReader(r, "PromptsCapability").defaulted("listChanged", x.list_changed).read();
}

bool read_json(json::Reader& r, ResourcesCapability& x) {
  return json::RecordReader(r, "ResourcesCapability")
      .defaulted("subscribe", x.subscribe)
      .defaulted("listChanged", x.list_changed)
      .read();
}

bool read_json(json::Reader& r, ServerCapabilities& x) {
  // Presence and content are separate facts: `{"tools":{}}` gives a tools capability whose
  // list_changed is false, while `{}` leaves tools empty.
  return json::RecordReader(r, "ServerCapabilities")
      .defaulted("tools", x.tools)
      .defaulted("resources", x.resources)
      .defaulted("prompts", x.prompts)
      .read();
}

bool read_json(json::Reader& r, InitializeResult& x) {
  return json::RecordReader(r, "InitializeResult")
      .field("protocolVersion", x.protocol_version)
      .defaulted("capabilities", x.capabilities)
      .field("serverInfo", x.server_info)
      .read();
}

bool read_json(json::Reader& r, McpToolAnnotations& x) {
  // The hint has three states: a missing key leaves it empty, which callers can tell from an
  // explicit false.
  return json::RecordReader(r, "McpToolAnnotations")
      .defaulted("readOnlyHint", x.read_only_hint)
      .read();
}

bool read_json(json::Reader& r, McpToolDefinition& x) {
  return json::RecordReader(r, "McpToolDefinition")
      .field("name", x.name)
      .defaulted("description", x.description)
      .defaulted("inputSchema", x.input_schema)
      .defaulted("annotations", x.annotations)
      .read();
}

bool read_json(json::Reader& r, ToolsListResult& x) {
  // The key is required, so `{}` fails to read, while `{"tools":[]}` is a valid list of no tools.
  return json::RecordReader(r, "ToolsListResult").field("tools", x.tools).read();
}

ReadResult<JsonRpcError> JsonRpcError::from_value(const nlohmann::json& v) {
  return read_value_as<JsonRpcError>(v);
}
ReadResult<JsonRpcResponse> JsonRpcResponse::from_value(const nlohmann::json& v) {
  return read_value_as<JsonRpcResponse>(v);
}
ReadResult<ServerCapabilities> ServerCapabilities::from_value(const nlohmann::json& v) {
  return read_value_as<ServerCapabilities>(v);
}
ReadResult<InitializeResult> InitializeResult::from_value(const nlohmann::json& v) {
  return read_value_as<InitializeResult>(v);
}
ReadResult<ToolsListResult> ToolsListResult::from_value(const nlohmann::json& v) {
  return read_value_as<ToolsListResult>(v);
}

}  // namespace zorvi::mcp::mcp_client
