/*
 * Numbers and times requests over an McpTransport, and brings a freshly started server to the
 * point where its tools are known. McpConnection::request takes an id, waits for the lock if there
 * is one, sends, and passes the reply through into_result. connect_stdio builds on that in a fixed
 * order: spawn, initialize, version check, the initialized notification, then tools/list. Each
 * step returns early with its error, and the half-built client is dropped on the way out.
 */
#include "mcp/stdio_client.h"

#include <fmt/format.h>

#include <utility>

#include "base/json/reader.h"

namespace zorvi::mcp {

// The id counter and the lock are held by shared_ptr, so copies of a connection draw from the same
// ids and queue on the same lock. Ids start at 1.
McpConnection::McpConnection(std::shared_ptr<McpTransport> transport,
                             std::chrono::milliseconds request_limit)
    : transport_(std::move(transport)),
      next_id_(std::make_shared<std::atomic<std::uint64_t>>(1)),
      request_limit_(request_limit) {
  if (!transport_->supports_concurrent_requests()) lock_ = std::make_shared<base::FairMutex>();
}

std::optional<std::unique_lock<base::FairMutex>> McpConnection::lock() const {
  if (!lock_) return std::nullopt;
  return std::unique_lock<base::FairMutex>(*lock_);
}

McpClientResult<nlohmann::json> McpConnection::request(std::string_view method,
                                                       std::optional<nlohmann::json> params) const {
  McpRequest request;
  // The id is used up even when the lock is never obtained, so ids may have gaps but do not
  // repeat.
  request.id = next_id_->fetch_add(1);
  request.method = std::string(method);
  request.params = std::move(params);
  // One deadline serves both the wait for the lock and the transport: after 10 s of waiting under
  // a 30 s limit, 20 s remain for the exchange.
  const auto deadline = std::chrono::steady_clock::now() + request_limit_;
  // The limit is cut to whole seconds in the text: 30000 ms gives "30s" and 1500 ms gives "1s".
  const auto timed_out = [&] {
    return McpClientError::transport(
        fmt::format("request timed out after {}s",
                    std::chrono::duration_cast<std::chrono::seconds>(request_limit_).count()));
  };
  std::unique_lock<base::FairMutex> guard;
  if (lock_) {
    if (!lock_->try_lock_until(deadline)) return std::unexpected(timed_out());
    // The mutex is already held here, so the guard adopts it; locking again would wait on
    // ourselves.
    guard = std::unique_lock<base::FairMutex>(*lock_, std::adopt_lock);
  }
  auto reply = transport_->send_request(request, deadline);
  if (!reply) {
    // The transport does not know the limit as a duration, so its own timeout text is replaced by
    // the one naming it.
    if (reply.error().timed_out) return std::unexpected(timed_out());
    return std::unexpected(std::move(reply.error()));
  }
  return into_result(std::move(*reply));
}

McpClientResult<void> McpConnection::notify(std::string_view method,
                                            std::optional<nlohmann::json> params) const {
  // Holding the lock keeps the notification from being written in the middle of another caller's
  // exchange. It may wait as long as that request runs.
  auto guard = lock();
  return transport_->send_notification(method, params);
}

McpClientResult<nlohmann::json> into_result(mcp_client::JsonRpcResponse reply) {
  if (reply.error) {
    return std::unexpected(McpClientError::server(reply.error->code, reply.error->message));
  }
  // A reply with neither error nor result is a success with a null value.
  return reply.result ? std::move(*reply.result) : nlohmann::json();
}

McpClientResult<McpClient> connect_stdio(const std::string& program,
                                         const std::vector<std::string>& args,
                                         StdioOptions options) {
  auto transport =
      StdioTransport::spawn(program, args, std::move(options.stderr_sink), options.limits);
  if (!transport) return std::unexpected(std::move(transport.error()));
  McpClient client{.tools = {},
                   .server_info = std::nullopt,
                   .connection = McpConnection(std::move(*transport), options.request_limit),
                   .capabilities = {}};

  // The capabilities need an explicit json::object(), since a default json value would be sent as
  // null.
  nlohmann::json params = {
      {"protocolVersion", kOfferedProtocolVersion},
      {"capabilities", nlohmann::json::object()},
      {"clientInfo", {{"name", "agent-sdk"}, {"version", "10.0.0"}}},
  };
  auto initialized = client.request("initialize", std::move(params));
  if (!initialized) return std::unexpected(std::move(initialized.error()));
  auto init = mcp_client::InitializeResult::from_value(*initialized);
  if (!init) {
    return std::unexpected(
        McpClientError::protocol(fmt::format("Invalid initialize response: {}", init.error())));
  }
  // The loop does not stop at a match because it also builds the list for the error text, in the
  // form [first, second].
  bool accepted = false;
  std::string supported;
  for (std::string_view version : kAcceptedProtocolVersions) {
    accepted = accepted || init->protocol_version == version;
    supported += supported.empty() ? "[" : ", ";
    supported += base::json::quote_for_message(version);
  }
  supported += "]";
  if (!accepted) {
    return std::unexpected(McpClientError::protocol(
        fmt::format("server negotiated unsupported protocol version {}; client supports {}",
                    base::json::quote_for_message(init->protocol_version), supported)));
  }
  client.server_info = std::move(init->server_info);
  client.capabilities = std::move(init->capabilities);

  // The protocol wants this notification after the initialize reply and before ordinary requests,
  // so it has to stay ahead of tools/list.
  if (auto sent = client.connection.notify("notifications/initialized"); !sent) {
    return std::unexpected(std::move(sent.error()));
  }
  auto listed = client.request("tools/list");
  if (!listed) return std::unexpected(std::move(listed.error()));
  auto tools = mcp_client::ToolsListResult::from_value(*listed);
  if (!tools) {
    return std::unexpected(
        McpClientError::protocol(fmt::format("Invalid tools/list response: {}", tools.error())));
  }
  client.tools = std::move(tools->tools);
  return client;
}

}  // namespace zorvi::mcp
