// The stdio MCP client: a connection (request ids, one request at a time, a time limit per
// request) over a transport, and the handshake that starts a server and makes it ready.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sync/fair_mutex.h"
#include "mcp/client_records.h"
#include "mcp/stdio_transport.h"

namespace zorvi::mcp {

inline constexpr std::chrono::milliseconds kStdioRequestLimit{30000};
inline constexpr std::string_view kOfferedProtocolVersion = "2025-11-25";
// Accepted from a server, compared byte for byte, in this order.
inline constexpr std::string_view kAcceptedProtocolVersions[] = {"2025-06-18", "2025-11-25"};

class McpConnection {
 public:
  // Takes over the transport. When it cannot keep concurrent replies apart, requests run one at
  // a time under the connection's lock.
  explicit McpConnection(std::shared_ptr<McpTransport> transport,
                         std::chrono::milliseconds request_limit = kStdioRequestLimit);

  // Waits for the request lock (first come, first served); nullopt when the connection has none.
  std::optional<std::unique_lock<base::FairMutex>> lock() const;

  // Sends `method` with `params` and gives the reply's result (null when it has none). The id is
  // taken before anything is waited for. The time limit covers the wait for the lock, the write
  // and every line read: "request timed out after {}s".
  McpClientResult<nlohmann::json> request(
      std::string_view method, std::optional<nlohmann::json> params = std::nullopt) const;
  // A notification: no id, no time limit.
  McpClientResult<void> notify(std::string_view method,
                               std::optional<nlohmann::json> params = std::nullopt) const;

  McpTransport& transport() const { return *transport_; }

 private:
  std::shared_ptr<McpTransport> transport_;
  std::shared_ptr<base::FairMutex> lock_;
  std::shared_ptr<std::atomic<std::uint64_t>> next_id_;
  std::chrono::milliseconds request_limit_;
};

// A reply as the caller's result: the server's error wins over a result.
McpClientResult<nlohmann::json> into_result(mcp_client::JsonRpcResponse reply);

struct McpClient {
  std::vector<mcp_client::McpToolDefinition> tools;  // first page of tools/list, server order
  std::optional<mcp_client::ServerInfo> server_info;
  McpConnection connection;
  mcp_client::ServerCapabilities capabilities;

  McpClientResult<nlohmann::json> request(
      std::string_view method, std::optional<nlohmann::json> params = std::nullopt) const {
    return connection.request(method, std::move(params));
  }
};

struct StdioOptions {
  std::chrono::milliseconds request_limit = kStdioRequestLimit;
  StderrSink stderr_sink = write_to_our_stderr;
  StdioLimits limits{};
};

// Starts `program` with `args`, performs the initialize handshake as "agent-sdk" "10.0.0", and
// fetches the first page of its tools. On any failure the server has been ended.
McpClientResult<McpClient> connect_stdio(const std::string& program,
                                         const std::vector<std::string>& args,
                                         StdioOptions options = {});

}  // namespace zorvi::mcp
