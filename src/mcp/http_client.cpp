/*
 * Sends JSON-RPC messages to a server as HTTP POSTs and finds the reply, either in a JSON body or
 * in a server-sent event stream. A session starts with initialize, which agrees on a protocol
 * version and leaves that version and the session id in ClientInner, where request_headers picks
 * them up for later posts. After that, request takes a fresh id, sends through post_message and
 * chooses read_json_answer or handle_incoming by the content type. While a stream is read,
 * handle_event also passes notifications to the sink and refuses the server's own requests with a
 * separate post. Failures come back as McpError values.
 */
#include "mcp/http_client.h"

#include <fmt/format.h>

#include <utility>

#include "base/http/status.h"
#include "base/json/json.h"
#include "base/log/log.h"
#include "base/redact.h"
#include "mcp/sse_parser.h"

namespace zorvi::mcp {

namespace json = base::json;
namespace http = base::http;

namespace {

constexpr std::string_view kLogTarget = "mcp::transport::streamable_http_client::client_inner";

// Every byte a tab or visible ASCII (0x20..0x7E).
bool is_visible_ascii(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

// No control byte but tab, no DEL; bytes from 0x80 up are allowed.
bool is_header_value(std::string_view value) {
  // The unsigned type matters here: where char is signed, a byte such as 0xC3 would be negative,
  // count as below 0x20 and be refused.
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

// The JSON value of `text` (one value, white space around it allowed), or nothing.
std::optional<nlohmann::json> parse_event(std::string_view text) {
  json::Reader r(text);
  nlohmann::json value;
  // The finish call turns trailing text into a failure, so `{} {}` gives nothing instead of its
  // first object.
  if (!r.read_value(value) || !r.finish()) return std::nullopt;
  return value;
}

}  // namespace

McpError McpError::from_http_error(const http::HttpError& error) {
  return transport(error.message);
}

McpError McpError::from_json_error(const json::JsonError& error) {
  return serialization(error.to_string());
}

std::string McpError::to_string() const {
  switch (kind) {
    case Kind::ToolNotFound:
      return "Tool not found: " + text;
    case Kind::InvalidToolParameters:
      return fmt::format("Invalid parameters for tool '{}': {}", tool, text);
    case Kind::ResourceNotFound:
      return "Resource not found: " + text;
    case Kind::InvalidJsonRpc:
      return "Invalid JSON-RPC: " + text;
    case Kind::UnsupportedMethod:
      return "Unsupported method: " + text;
    case Kind::InvalidParameters:
      return "Invalid parameters: " + text;
    case Kind::ServerNotInitialized:
      return "Server not initialized";
    case Kind::Transport:
      return "Transport error: " + text;
    case Kind::ConnectionClosed:
      return "Connection closed";
    case Kind::Unauthorized:
      return "Unauthorized: WWW-Authenticate: " + text;
    case Kind::RemoteServer:
      return fmt::format("Remote server error {}: {}", code, text);
    case Kind::Io:
      return "IO error: " + text;
    case Kind::Serialization:
      return "Serialization error: " + text;
  }
  // The switch has no default, so a compiler that warns about unhandled enumerators can point out
  // a newly added kind. Until that kind gets a case, it prints its bare text here.
  return text;
}

void ClientInner::set_protocol_version(std::string version) {
  std::lock_guard lock(version_mutex_);
  protocol_version_ = std::move(version);
}

std::optional<std::string> ClientInner::protocol_version() const {
  // The result is a copy made under the lock, so a caller keeps a valid string even if another
  // thread replaces the member right after.
  std::lock_guard lock(version_mutex_);
  return protocol_version_;
}

std::optional<std::string> ClientInner::session_id() const {
  // The session id has a mutex of its own, apart from the version's. No function here holds both,
  // so there is no lock order to keep.
  std::lock_guard lock(session_mutex_);
  return session_id_;
}

void ClientInner::set_session_id(std::string id) {
  std::lock_guard lock(session_mutex_);
  session_id_ = std::move(id);
}

McpResult<http::Client> mcp_http_client(const HttpLimits& limits) {
  http::HttpClientConfig config = http::HttpClientConfig::streaming("mcp", "3.2.0");
  config.connect_timeout = limits.connect_timeout;
  config.timeout = limits.read_timeout;
  // With redirects off, a 3xx answer reaches post_message as it is and fails there for being
  // outside 200..299. The message and its bearer token are therefore not carried on to an address
  // the answer names.
  auto client = std::move(config).with_redirect_policy(http::RedirectPolicy::none()).build();
  if (!client) return std::unexpected(McpError::from_http_error(client.error()));
  return std::move(*client);
}

// The headers are built anew for each post, so a token the provider has renewed or a session id
// just captured takes effect with the next message.
McpResult<http::Headers> request_headers(const ClientInner& inner) {
  http::Headers headers;
  headers.emplace_back("accept", "application/json, text/event-stream");
  // A value with a line feed or other control byte could break up the header block, so it fails
  // the whole post instead of being dropped. The error names the header but not its value, which
  // keeps a token out of error texts and logs.
  const auto add = [&](std::string_view name, std::string value) -> McpResult<void> {
    if (!is_header_value(value)) {
      return std::unexpected(
          McpError::transport(fmt::format("{} is not a valid HTTP header value", name)));
    }
    headers.emplace_back(std::string(name), std::move(value));
    return {};
  };
  if (inner.token_provider) {
    // A provider that has no token to give is not an error: the post goes out without an
    // authorization header.
    if (auto token = inner.token_provider->token()) {
      if (auto ok = add("authorization", "Bearer " + *token); !ok) {
        return std::unexpected(ok.error());
      }
    }
  }
  // Empty until initialize has stored the agreed version, so the first post of a session goes
  // without this header.
  if (auto version = inner.protocol_version()) {
    if (auto ok = add("mcp-protocol-version", std::move(*version)); !ok) {
      return std::unexpected(ok.error());
    }
  }
  if (auto session = inner.session_id()) {
    if (auto ok = add("mcp-session-id", std::move(*session)); !ok) {
      return std::unexpected(ok.error());
    }
  }
  return headers;
}

McpResult<http::Response> post_message(ClientInner& inner, const std::string& body,
                                       http::Resend resend) {
  auto headers = request_headers(inner);
  if (!headers) return std::unexpected(headers.error());
  http::Request request = http::Request::post(inner.endpoint);
  request.headers = std::move(*headers);
  request.header("content-type", "application/json").with_body(body).with_resend(resend);
  // A successful send means only that an answer came; its status still has to be judged below. The
  // body is left unread for the caller, which pulls it piece by piece.
  auto answer = inner.http.send(std::move(request));
  if (!answer) return std::unexpected(McpError::from_http_error(answer.error()));
  const int status = answer->status();
  // This test must stay ahead of the general status check, which would turn a 401 into a plain
  // transport error and lose the challenge. A missing challenge, or one with bytes outside visible
  // ASCII, leaves the text empty but the kind is still Unauthorized.
  if (status == 401) {
    std::string challenge;
    if (auto value = answer->header("www-authenticate"); value && is_visible_ascii(*value)) {
      challenge = std::string(*value);
    }
    return std::unexpected(
        McpError{.kind = McpError::Kind::Unauthorized, .text = std::move(challenge)});
  }
  // A 404, for example, ends as "POST <endpoint> answered 404 Not Found"; a code without a known
  // phrase gets the placeholder instead.
  if (status < 200 || status > 299) {
    const std::string_view phrase = http::reason_phrase(status);
    return std::unexpected(McpError::transport(
        fmt::format("POST {} answered {} {}", inner.endpoint, status,
                    phrase.empty() ? std::string_view("<unknown status code>") : phrase)));
  }
  // Reached only for a 2xx answer, so a failed post cannot change the session id.
  capture_session_id(inner, *answer);
  return std::move(*answer);
}

void capture_session_id(ClientInner& inner, const http::Response& answer) {
  auto value = answer.header("mcp-session-id");
  // An absent, empty or unprintable value keeps the id already held, so the server need not repeat
  // it on each answer. A different valid value replaces it.
  if (!value || value->empty() || !is_visible_ascii(*value)) return;
  inner.set_session_id(std::string(*value));
}

bool is_event_stream(const http::Response& answer) {
  auto value = answer.header("content-type");
  if (!value || !is_visible_ascii(*value)) return false;
  std::string_view type = *value;
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  // A prefix is compared because parameters may follow, as in `text/event-stream; charset=utf-8`.
  return type.starts_with("text/event-stream");
}

// Both calls in this source pass a value already known to be an object. The checks run in a fixed
// order, so the first rule broken decides the error text.
ReadResult<ReadResponse> read_response(const nlohmann::json& object) {
  ReadResponse out;
  auto jsonrpc = object.find("jsonrpc");
  if (jsonrpc == object.end()) return std::unexpected("missing field `jsonrpc`");
  if (!jsonrpc->is_string()) {
    return std::unexpected("jsonrpc must be a string: " + json::dump(*jsonrpc));
  }
  auto id = object.find("id");
  if (id == object.end()) return std::unexpected("missing field `id`");
  // Kept as raw JSON, since the id may be of any kind; handle_event does the comparison with the
  // awaited number.
  out.id = *id;
  // A null result counts as present, but a null error counts as absent. So `{"result":null}` is a
  // success with a null value, `{"result":1,"error":null}` is a success too, and `{"error":null}`
  // alone fails as carrying neither.
  if (auto result = object.find("result"); result != object.end()) out.result = *result;
  if (auto error = object.find("error"); error != object.end() && !error->is_null()) {
    auto read = JsonRpcError::from_value(*error);
    if (!read) return std::unexpected(std::move(read.error()));
    out.error = std::move(*read);
  }
  if (out.result && out.error) {
    return std::unexpected("JSON-RPC response carries both `result` and `error`");
  }
  if (!out.result && !out.error) {
    return std::unexpected("JSON-RPC response carries neither `result` nor `error`");
  }
  return out;
}

std::string not_json_rpc_error(std::string_view kind, std::string_view error) {
  return fmt::format("not a JSON-RPC {}: {}", kind, error);
}

namespace {

McpResult<ReadResponse> read_json_answer(ClientInner& inner, http::Response& answer) {
  std::string body;
  for (;;) {
    auto piece = answer.next();
    if (!piece) return std::unexpected(McpError::from_http_error(piece.error()));
    // An empty piece, as opposed to a failed one, marks the end of the body.
    if (!*piece) break;
    // Tested before appending, so the buffer never grows past the cap, while a body of exactly
    // that size passes. With a cap of 100 and 60 bytes held, a piece of 40 is taken and one of 41
    // fails.
    if (body.size() + (*piece)->size() > inner.limits.json_body_cap) {
      return std::unexpected(McpError::transport(
          fmt::format("JSON response body exceeded {} bytes", inner.limits.json_body_cap)));
    }
    body += **piece;
  }
  json::Reader r(body);
  json::Token token;
  nlohmann::json value;
  // The first failing step ends the chain and leaves its reason in r.error(). For a body such as
  // `[1]`, fail_invalid_type records the error and gives false, which its negation turns into the
  // failure branch. The object check also meets read_response's need for an object.
  if (!r.peek(token) || (token != json::Token::kObject && !r.fail_invalid_type("a map")) ||
      !r.read_value(value) || !r.finish()) {
    return std::unexpected(McpError::from_json_error(r.error()));
  }
  auto response = read_response(value);
  if (!response) return std::unexpected(McpError::serialization(std::move(response.error())));
  return std::move(*response);
}

// What one event's message is.
enum class Incoming { Request, Response, Notification, SetAside };

Incoming classify(const nlohmann::json& message) {
  if (!message.is_object()) return Incoming::SetAside;
  const bool method = message.contains("method");
  const bool id = message.contains("id");
  const bool payload = message.contains("result") || message.contains("error");
  // A message that both calls a method and carries an outcome fits no kind, so it is neither
  // answered nor matched.
  if (method && payload) return Incoming::SetAside;
  if (!method && !id) return Incoming::SetAside;
  // An id alone is enough to land here: `{"id":1}` is classed as a response and then turned down
  // by read_response. An outcome without an id was already set aside above.
  if (!method) return Incoming::Response;
  // Only the presence of the key counts, so `"id":null` beside a method still makes a request.
  return id ? Incoming::Request : Incoming::Notification;
}

// Refuses a request of the server's; a refusal that cannot be delivered is only logged.
void refuse(ClientInner& inner, const JsonRpcRequest& request) {
  // The refusal repeats the request's id so that the server can pair the two; -32601 is JSON-RPC's
  // code for a method not found.
  JsonRpcResponse refusal{.jsonrpc = "2.0",
                          .id = request.id,
                          .result = std::nullopt,
                          .error = JsonRpcError{-32601, "client does not serve requests", {}}};
  // This runs while the awaited answer's stream is being read, so no further event is handled
  // until the post returns. It is subject to the same header and status checks as other posts, and
  // the body of its answer is not read.
  auto posted = post_message(inner, refusal.to_json());
  if (!posted) {
    // The failure may quote what the server sent: it is redacted like every server text logged.
    static const base::Redactor redactor;
    base::log::event(base::log::Level::Warn, kLogTarget,
                     "refusal of a server-to-client request was not delivered",
                     {{"method", request.method},
                      {"error", redactor.redact_to_string(posted.error().to_string())}});
  }
}

// Handles one event's data; gives the awaited response when this is it.
std::optional<ReadResponse> handle_event(ClientInner& inner, std::string_view data,
                                         std::uint64_t id) {
  auto message = parse_event(data);
  // An empty return tells handle_incoming to keep reading. An event that is not valid JSON is
  // passed over this way and does not fail the request in progress.
  if (!message) return std::nullopt;
  switch (classify(*message)) {
    case Incoming::SetAside:
      return std::nullopt;
    case Incoming::Response: {
      auto response = read_response(*message);
      if (!response) return std::nullopt;
      const nlohmann::json& got = response->id;
      // In nlohmann::json, is_number_integer also holds for unsigned values, so the second arm
      // excludes them and covers signed storage alone. The sign is tested before the cast because
      // -1 would otherwise become the largest 64-bit id. The string "7" and the number 7.0 do not
      // match an awaited 7.
      const bool matches =
          (got.is_number_unsigned() && got.get<std::uint64_t>() == id) ||
          (got.is_number_integer() && !got.is_number_unsigned() && got.get<std::int64_t>() >= 0 &&
           static_cast<std::uint64_t>(got.get<std::int64_t>()) == id);
      if (matches) return std::move(*response);
      return std::nullopt;
    }
    case Incoming::Notification: {
      auto notification = JsonRpcNotification::from_value(*message);
      // With no sink, or with a notification that does not read, the event is dropped and the wait
      // goes on.
      if (notification && inner.notification_sink) {
        inner.notification_sink->send(std::move(*notification));
      }
      return std::nullopt;
    }
    case Incoming::Request: {
      auto request = JsonRpcRequest::from_value(*message);
      if (request) refuse(inner, *request);
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// Whether a request to `method` may go twice: a read may, anything else (a tool call acts,
// `initialize` opens a session) goes once, never again at once.
http::Resend resend_rule(std::string_view method) {
  // So `tools/list` may be sent twice, but `tools/call` and `resources/read` may not.
  const bool reads = method == "ping" || method.ends_with("/list");
  return reads ? http::Resend::Allowed : http::Resend::Never;
}

}  // namespace

McpResult<ReadResponse> handle_incoming(ClientInner& inner, http::Response& answer,
                                        std::uint64_t id) {
  // The parser lives across the whole loop because an event may be split over several pieces.
  SseParser events(inner.limits.sse_cap);
  for (;;) {
    auto piece = answer.next();
    if (!piece) return std::unexpected(McpError::from_http_error(piece.error()));
    if (!*piece) {
      return std::unexpected(McpError::transport(
          fmt::format("SSE stream ended before the response to request {}", id)));
    }
    auto completed = events.push(**piece);
    if (!completed) return std::unexpected(std::move(completed.error()));
    // One piece may complete several events. They are handled in order, so notifications ahead of
    // the response reach the sink before this returns; the first match ends the reading.
    for (const std::string& data : *completed) {
      if (auto response = handle_event(inner, data, id)) return std::move(*response);
    }
  }
}

McpResult<nlohmann::json> request(ClientInner& inner, std::string_view method,
                                  std::optional<nlohmann::json> params) {
  // fetch_add gives the value before the increment, so concurrent requests on one client get
  // distinct ids. The id is used up even when the post fails.
  const std::uint64_t id = inner.next_id.fetch_add(1);
  JsonRpcRequest message{
      .jsonrpc = "2.0", .id = id, .method = std::string(method), .params = std::move(params)};
  auto answer = post_message(inner, message.to_json(), resend_rule(method));
  if (!answer) return std::unexpected(std::move(answer.error()));
  auto response = is_event_stream(*answer) ? handle_incoming(inner, *answer, id)
                                           : read_json_answer(inner, *answer);
  if (!response) return std::unexpected(std::move(response.error()));
  // An error object from the server gets its own kind with the server's code, so callers can tell
  // a refusal by the server from a failed transport.
  if (response->error) {
    return std::unexpected(McpError{.kind = McpError::Kind::RemoteServer,
                                    .text = response->error->message,
                                    .tool = {},
                                    .code = response->error->code});
  }
  // Since read_response accepts exactly one of result and error, a result is present by now; the
  // null value is only a fallback.
  return response->result ? std::move(*response->result) : nlohmann::json();
}

// A capability is announced by its key being there, so an unset one is left out and not written as
// null. Roots without list_changed gives `{"roots":{}}`; with it set to true,
// `{"roots":{"listChanged":true}}`.
nlohmann::json capabilities_value(const ClientCapabilities& capabilities) {
  nlohmann::json out = nlohmann::json::object();
  if (capabilities.roots) {
    nlohmann::json roots = nlohmann::json::object();
    if (capabilities.roots->list_changed) roots["listChanged"] = *capabilities.roots->list_changed;
    out["roots"] = std::move(roots);
  }
  if (capabilities.sampling) out["sampling"] = nlohmann::json::object();
  if (capabilities.elicitation) out["elicitation"] = nlohmann::json::object();
  if (capabilities.experimental) out["experimental"] = *capabilities.experimental;
  return out;
}

McpResult<HttpSession> initialize(const std::string& endpoint, ClientOptions options) {
  auto http_client = mcp_http_client(options.limits);
  if (!http_client) return std::unexpected(std::move(http_client.error()));
  // Only the provider and the sink are moved out of options, because its capabilities and
  // client_info are still needed for the parameters below.
  auto inner = std::make_shared<ClientInner>(endpoint, std::move(*http_client),
                                             std::move(options.token_provider),
                                             std::move(options.notification_sink), options.limits);
  nlohmann::json params = {
      {"protocolVersion", "2025-11-25"},
      {"capabilities", capabilities_value(options.capabilities)},
      {"clientInfo", options.client_info.to_value()},
  };
  auto result = request(*inner, "initialize", std::move(params));
  if (!result) return std::unexpected(std::move(result.error()));
  auto init = InitializeResult::from_value(*result);
  if (!init) return std::unexpected(McpError::serialization(std::move(init.error())));
  // The server may answer with another version than the one offered, so both accepted ones are
  // listed. Any other stops here, before a version is stored or the server is told that the client
  // is ready.
  if (init->protocol_version != "2025-06-18" && init->protocol_version != "2025-11-25") {
    return std::unexpected(McpError::transport(fmt::format(
        "server negotiated unsupported protocol version '{}' (supported: [\"2025-06-18\", "
        "\"2025-11-25\"])",
        init->protocol_version)));
  }
  // Must come before the notification is posted, as request_headers takes the version header from
  // here. The session id needs no such step: post_message captured it from the answer to
  // `initialize`.
  inner->set_protocol_version(init->protocol_version);
  JsonRpcNotification initialized{.jsonrpc = "2.0", .method = "notifications/initialized"};
  // It only announces: a second copy tells the server nothing new.
  auto posted = post_message(*inner, initialized.to_json(), http::Resend::Allowed);
  // An undelivered notification fails the whole call, so a caller gets a session only once the
  // server has accepted it.
  if (!posted) return std::unexpected(std::move(posted.error()));
  return HttpSession{inner, std::make_shared<const InitializeResult>(std::move(*init))};
}

}  // namespace zorvi::mcp
