// The streamable-HTTP MCP client: every message is the body of its own HTTP POST to one endpoint;
// the server answers with one JSON body or a stream of server-sent events.
//
//   ClientInner     the shared state of one endpoint (HTTP client, negotiated protocol version,
//                   session id, request ids)
//   post_message    one POST with its status rules and the capture of the session id
//   request         one request carried to its result, over a JSON or an event-stream answer
//   initialize      the handshake, giving an HttpSession
//
// Redirects are never followed, only http and https are spoken, header values are checked before
// anything is sent, and every answer is read under a size cap. The idle limit of the HTTP client
// (15 s by default) is a parameter, as are the caps.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/http/client.h"
#include "base/json/error.h"
#include "base/sync/channel.h"
#include "mcp/records.h"

namespace zorvi::mcp {

// The error of every operation of the streamable-HTTP client.
struct McpError {
  enum class Kind {
    ToolNotFound,
    InvalidToolParameters,
    ResourceNotFound,
    InvalidJsonRpc,
    UnsupportedMethod,
    InvalidParameters,
    ServerNotInitialized,
    Transport,
    ConnectionClosed,
    Unauthorized,
    RemoteServer,
    Io,
    Serialization,
  };
  Kind kind = Kind::Transport;
  std::string text{};     // the carried text (www-authenticate for Unauthorized, message)
  std::string tool{};     // InvalidToolParameters
  std::int32_t code = 0;  // RemoteServer

  static McpError transport(std::string text) { return {Kind::Transport, std::move(text)}; }
  static McpError serialization(std::string text) { return {Kind::Serialization, std::move(text)}; }
  static McpError from_http_error(const base::http::HttpError& error);
  // The reader's message, with " at line {} column {}" when it has a place.
  static McpError from_json_error(const base::json::JsonError& error);

  std::string to_string() const;
};

template <class T>
using McpResult = std::expected<T, McpError>;

// Gives the bearer token for the next POST, or nothing.
class TokenProvider {
 public:
  virtual ~TokenProvider() = default;
  virtual std::optional<std::string> token() = 0;
};

struct HttpLimits {
  std::chrono::milliseconds connect_timeout{5000};
  std::chrono::milliseconds read_timeout{15000};  // longest wait for data from the server
  std::size_t json_body_cap = 16777216;
  std::size_t sse_cap = 16777216;
};

struct ClientInner {
  ClientInner(std::string endpoint, base::http::Client http,
              std::shared_ptr<TokenProvider> token_provider,
              std::optional<base::Sender<JsonRpcNotification>> notification_sink, HttpLimits limits)
      : endpoint(std::move(endpoint)),
        http(std::move(http)),
        token_provider(std::move(token_provider)),
        notification_sink(std::move(notification_sink)),
        limits(limits) {}

  std::string endpoint;
  base::http::Client http;
  std::shared_ptr<TokenProvider> token_provider;
  std::optional<base::Sender<JsonRpcNotification>> notification_sink;
  HttpLimits limits;

  void set_protocol_version(std::string version);
  std::optional<std::string> protocol_version() const;
  std::optional<std::string> session_id() const;
  void set_session_id(std::string id);
  std::atomic<std::uint64_t> next_id{1};

 private:
  mutable std::mutex version_mutex_;
  std::optional<std::string> protocol_version_;
  mutable std::mutex session_mutex_;
  std::optional<std::string> session_id_;
};

// The HTTP client: user agent "zorvi-mcp/3.2.0", the limits' time-outs, no redirects.
McpResult<base::http::Client> mcp_http_client(const HttpLimits& limits = {});

// The headers of the next POST: accept, then authorization, mcp-protocol-version and
// mcp-session-id when there is something to send. A value with a control byte fails:
// "{name} is not a valid HTTP header value".
McpResult<base::http::Headers> request_headers(const ClientInner& inner);

// POSTs one message (its compact JSON text) and gives a 2xx answer with its body unread.
// 401: Unauthorized; any other status outside 2xx: Transport "POST {endpoint} answered {status}".
// `resend` says whether the message may go twice (by default it goes once, on a new connection).
McpResult<base::http::Response> post_message(
    ClientInner& inner, const std::string& body,
    base::http::Resend resend = base::http::Resend::IfIdempotent);

// Stores the answer's "mcp-session-id" when it holds a usable value.
void capture_session_id(ClientInner& inner, const base::http::Response& answer);

// Whether the answer's content type begins with "text/event-stream" (after leading blanks).
bool is_event_stream(const base::http::Response& answer);

// A response as the HTTP client reads it (from a JSON body or from an event).
struct ReadResponse {
  nlohmann::json id;
  std::optional<nlohmann::json> result;  // present whenever the key was there, null included
  std::optional<JsonRpcError> error;
};

// Reads a response from a JSON object by the client's rules; the bare rule text on failure.
ReadResult<ReadResponse> read_response(const nlohmann::json& object);

// "not a JSON-RPC {kind}: {error}".
std::string not_json_rpc_error(std::string_view kind, std::string_view error);

// One request: takes the next id, POSTs it and gives the response's result (null included). A
// request whose second copy does no harm (`ping` and the list requests only read) goes on a
// kept-alive connection, and again at once when that one closes before any answer; any other (a
// tool call acts, `initialize` opens a session) goes once, on a new connection.
McpResult<nlohmann::json> request(ClientInner& inner, std::string_view method,
                                  std::optional<nlohmann::json> params = std::nullopt);

// Reads an event-stream answer until the response with `id`, refusing the server's requests and
// handing notifications to the sink on the way.
McpResult<ReadResponse> handle_incoming(ClientInner& inner, base::http::Response& answer,
                                        std::uint64_t id);

struct RootsCapability {
  std::optional<bool> list_changed;
};

struct ClientCapabilities {
  std::optional<nlohmann::json> experimental;
  std::optional<RootsCapability> roots;
  bool sampling = false;
  bool elicitation = false;
};

struct ClientOptions {
  Implementation client_info{.name = "zorvi-mcp",
                             .version = "3.2.0",
                             .title = std::nullopt,
                             .description = std::nullopt,
                             .icons = std::nullopt};
  ClientCapabilities capabilities{};
  std::shared_ptr<TokenProvider> token_provider{};
  std::optional<base::Sender<JsonRpcNotification>> notification_sink{};
  HttpLimits limits{};
};

struct HttpSession {
  std::shared_ptr<ClientInner> client;
  std::shared_ptr<const InitializeResult> initialize_result;
};

// The "capabilities" object sent in "initialize".
nlohmann::json capabilities_value(const ClientCapabilities& capabilities);

// Opens a session: "initialize", the protocol version check, "notifications/initialized".
McpResult<HttpSession> initialize(const std::string& endpoint, ClientOptions options = {});

}  // namespace zorvi::mcp
