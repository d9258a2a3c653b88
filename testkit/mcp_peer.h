// The real MCP server the MCP client is tested against: the npm package pinned in
// tests/mcp_peer and installed there by scripts/setup.sh (`npm ci`).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace zorvi::testkit {

struct McpPeer {
  std::string node;              // the node program
  std::filesystem::path main;    // the server's entry script
  std::filesystem::path folder;  // tests/mcp_peer

  // The command line that serves MCP over stdio ("{node} {main} stdio").
  std::string stdio_command() const;
};

// The installed peer below `source_dir`, or nullopt with `why` filled in.
std::optional<McpPeer> find_mcp_peer(const std::filesystem::path& source_dir, std::string& why);

// The peer serving streamable HTTP on a loopback port the system picked, from construction (which
// waits until it listens) to destruction (which kills it). Its diagnostics are drained and
// dropped.
class HttpMcpPeer {
 public:
  // Throws std::runtime_error when the peer does not start.
  explicit HttpMcpPeer(const McpPeer& peer);
  ~HttpMcpPeer();
  HttpMcpPeer(const HttpMcpPeer&) = delete;
  HttpMcpPeer& operator=(const HttpMcpPeer&) = delete;

  // "http://127.0.0.1:{port}/mcp"
  const std::string& url() const { return url_; }

 private:
  struct State;
  std::unique_ptr<State> state_;
  std::string url_;
};

}  // namespace zorvi::testkit
