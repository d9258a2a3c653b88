/*
 * Maps the records to and from JSON. Each `read_json` lists a record's keys beside the members
 * they fill, and nested records are read through their own overloads, as `Tool` does with
 * `ToolAnnotations` and `Icon`. The `from_value` functions enter through `read_value_as`, which
 * picks the overload by type. In the other direction the `to_json` functions write text through a
 * `json::Writer` and `finish`, while `Implementation::to_value` builds a JSON value to be placed
 * in a larger one.
 */
#include "mcp/records.h"

#include <utility>

namespace zorvi::mcp {

namespace json = base::json;

// The order of the calls is part of the format: in array form ["i.png", "image/png", ["48x48"]]
// fills `src`, `mime_type` and `sizes` by position. Moving a line would break that form while the
// object form still worked.
bool read_json(json::Reader& r, Icon& x) {
  return json::RecordReader(r, "Icon")
      .field("src", x.src)
      .optional("mimeType", x.mime_type)
      .optional("sizes", x.sizes)
      .read();
}

bool read_json(json::Reader& r, ToolAnnotations& x) {
  return json::RecordReader(r, "ToolAnnotations")
      .optional("title", x.title)
      .optional("readOnlyHint", x.read_only_hint)
      .optional("destructiveHint", x.destructive_hint)
      .optional("idempotentHint", x.idempotent_hint)
      .optional("openWorldHint", x.open_world_hint)
      .read();
}

// `inputSchema` is required although optional members stand before it, so its place in array form
// is fourth.
bool read_json(json::Reader& r, Tool& x) {
  return json::RecordReader(r, "Tool")
      .field("name", x.name)
      .optional("title", x.title)
      .optional("description", x.description)
      .field("inputSchema", x.input_schema)
      .optional("outputSchema", x.output_schema)
      .optional("annotations", x.annotations)
      .optional("icons", x.icons)
      .optional("_meta", x.meta)
      .read();
}

bool read_json(json::Reader& r, Implementation& x) {
  return json::RecordReader(r, "Implementation")
      .field("name", x.name)
      .field("version", x.version)
      .optional("title", x.title)
      .optional("description", x.description)
      .optional("icons", x.icons)
      .read();
}

bool read_json(json::Reader& r, ToolsCapability& x) {
  return json::RecordReader(r, "ToolsCapability").optional("listChanged", x.list_changed).read();
}

bool read_json(json::Reader& r, PromptsCapability& x) {
  return json::RecordReader(r, "PromptsCapability").optional("listChanged", x.list_changed).read();
}

bool read_json(json::Reader& r, ResourcesCapability& x) {
  return json::RecordReader(r, "ResourcesCapability")
      .optional("subscribe", x.subscribe)
      .optional("listChanged", x.list_changed)
      .read();
}

// There is no member to fill, but the value still has to be read so that the reader gets past it.
bool read_json(json::Reader& r, LoggingCapability&) {
  return json::RecordReader(r, "LoggingCapability").read();
}

bool read_json(json::Reader& r, CompletionsCapability&) {
  return json::RecordReader(r, "CompletionsCapability").read();
}

// Null counts as missing, so "tools": null leaves `tools` unset, while "tools": {} sets it to a
// record whose `list_changed` is unset.
bool read_json(json::Reader& r, ServerCapabilities& x) {
  return json::RecordReader(r, "ServerCapabilities")
      .optional("tools", x.tools)
      .optional("resources", x.resources)
      .optional("prompts", x.prompts)
      .optional("logging", x.logging)
      .optional("completions", x.completions)
      .optional("experimental", x.experimental)
      .read();
}

// Failures in nested records fail the whole result: a `serverInfo` without `version` is refused
// here, since `Implementation` requires it.
bool read_json(json::Reader& r, InitializeResult& x) {
  return json::RecordReader(r, "InitializeResult")
      .field("protocolVersion", x.protocol_version)
      .field("capabilities", x.capabilities)
      .field("serverInfo", x.server_info)
      .optional("instructions", x.instructions)
      .read();
}

bool read_json(json::Reader& r, ListToolsResult& x) {
  return json::RecordReader(r, "ListToolsResult")
      .field("tools", x.tools)
      .optional("nextCursor", x.next_cursor)
      .read();
}

bool read_json(json::Reader& r, JsonRpcRequest& x) {
  return json::RecordReader(r, "JsonRpcRequest")
      .field("jsonrpc", x.jsonrpc)
      .field("id", x.id)
      .field("method", x.method)
      .optional("params", x.params)
      .read();
}

// Unknown keys are skipped, so a request in object form also reads as a notification and loses its
// `id`. Whoever has to tell them apart must look for the `id` first.
bool read_json(json::Reader& r, JsonRpcNotification& x) {
  return json::RecordReader(r, "JsonRpcNotification")
      .field("jsonrpc", x.jsonrpc)
      .field("method", x.method)
      .optional("params", x.params)
      .read();
}

bool read_json(json::Reader& r, JsonRpcError& x) {
  return json::RecordReader(r, "JsonRpcError")
      .field("code", x.code)
      .field("message", x.message)
      .optional("data", x.data)
      .read();
}

ReadResult<Icon> Icon::from_value(const nlohmann::json& v) { return read_value_as<Icon>(v); }
ReadResult<ToolAnnotations> ToolAnnotations::from_value(const nlohmann::json& v) {
  return read_value_as<ToolAnnotations>(v);
}
ReadResult<Tool> Tool::from_value(const nlohmann::json& v) { return read_value_as<Tool>(v); }
ReadResult<Implementation> Implementation::from_value(const nlohmann::json& v) {
  return read_value_as<Implementation>(v);
}
ReadResult<ServerCapabilities> ServerCapabilities::from_value(const nlohmann::json& v) {
  return read_value_as<ServerCapabilities>(v);
}
ReadResult<InitializeResult> InitializeResult::from_value(const nlohmann::json& v) {
  return read_value_as<InitializeResult>(v);
}
ReadResult<ListToolsResult> ListToolsResult::from_value(const nlohmann::json& v) {
  return read_value_as<ListToolsResult>(v);
}
ReadResult<JsonRpcRequest> JsonRpcRequest::from_value(const nlohmann::json& v) {
  return read_value_as<JsonRpcRequest>(v);
}
ReadResult<JsonRpcNotification> JsonRpcNotification::from_value(const nlohmann::json& v) {
  return read_value_as<JsonRpcNotification>(v);
}
ReadResult<JsonRpcError> JsonRpcError::from_value(const nlohmann::json& v) {
  return read_value_as<JsonRpcError>(v);
}

namespace {

// Call it after the record's `end()`. A writer that failed would yield an empty string here, not
// an error.
std::string finish(json::Writer& w) {
  // These writers raise no failure of their own, so the text is always there.
  auto text = w.finish();
  return text ? std::move(*text) : std::string();
}

}  // namespace

// Members that are not set get no key at all, rather than null. `nlohmann::json` sorts object
// keys, so the order of the assignments does not show in the text.
nlohmann::json Implementation::to_value() const {
  nlohmann::json out = nlohmann::json::object();
  out["name"] = name;
  out["version"] = version;
  if (title) out["title"] = *title;
  if (description) out["description"] = *description;
  // A list that is set but empty is still sent, as "icons": [].
  if (icons) {
    nlohmann::json list = nlohmann::json::array();
    for (const Icon& icon : *icons) {
      nlohmann::json one = {{"src", icon.src}};
      if (icon.mime_type) one["mimeType"] = *icon.mime_type;
      if (icon.sizes) one["sizes"] = *icon.sizes;
      list.push_back(std::move(one));
    }
    out["icons"] = std::move(list);
  }
  return out;
}

// With id 7, method "ping" and no params this gives {"jsonrpc":"2.0","id":7,"method":"ping"}.
std::string JsonRpcRequest::to_json() const {
  json::Writer w;
  json::RecordWriter(w)
      .field("jsonrpc", jsonrpc)
      .field("id", id)
      .field("method", method)
      .field_if_set("params", params)
      .end();
  return finish(w);
}

std::string JsonRpcNotification::to_json() const {
  json::Writer w;
  json::RecordWriter(w)
      .field("jsonrpc", jsonrpc)
      .field("method", method)
      .field_if_set("params", params)
      .end();
  return finish(w);
}

// `result` and `error` are tested separately: with both set both are written, with neither set
// neither is. Keeping to one is up to the caller.
std::string JsonRpcResponse::to_json() const {
  json::Writer w;
  json::RecordWriter out(w);
  out.field("jsonrpc", jsonrpc).field("id", id).field_if_set("result", result);
  if (error) {
    // The key goes straight to the shared writer, and the inner record becomes its value. The
    // inner `end()` must come before `out.end()`, because the outer object is still open.
    w.key("error");
    json::RecordWriter(w)
        .field("code", error->code)
        .field("message", error->message)
        .field_if_set("data", error->data)
        .end();
  }
  out.end();
  return finish(w);
}

}  // namespace zorvi::mcp
