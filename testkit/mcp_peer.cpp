/*
 * Finds a Node MCP server under the source tree and runs it for tests. find_mcp_peer() checks that
 * node and the server's script exist; the result gives a stdio command line or starts an
 * HttpMcpPeer. That one spawns the script, reads its port from stderr to build the URL, and then
 * keeps stderr drained until it is destroyed.
 */
#include "testkit/mcp_peer.h"

#include <chrono>
#include <stdexcept>

#include "base/sync/task.h"
#include "os/process.h"

namespace zorvi::testkit {

namespace fs = std::filesystem;

std::string McpPeer::stdio_command() const { return node + " " + main.string() + " stdio"; }

// Sets `why` only when it returns nullopt.
std::optional<McpPeer> find_mcp_peer(const fs::path& source_dir, std::string& why) {
  const auto node = os::find_program("node");
  if (!node) {
    why = "node is not on the PATH; run scripts/setup.sh";
    return std::nullopt;
  }
  McpPeer peer{node->string(), {}, source_dir / "tests" / "mcp_peer"};
  peer.main = peer.folder / "node_modules" / "@modelcontextprotocol" / "server-everything" /
              "dist" / "index.js";
  if (!fs::exists(peer.main)) {
    why = peer.main.string() + " is missing; run scripts/setup.sh";
    return std::nullopt;
  }
  return peer;
}

struct HttpMcpPeer::State {
  os::Process process;
  // Declared after the process, so it is destroyed before the pipe it reads.
  base::Task drain;
};

HttpMcpPeer::HttpMcpPeer(const McpPeer& peer) {
  os::ProcessSpec spec;
  // The preload binds every listening socket to 127.0.0.1 on a free port and announces it.
  spec.argv = {peer.node, "--import", (peer.folder / "loopback.mjs").string(), peer.main.string(),
               "streamableHttp"};
  spec.stdout_mode = os::OutputMode::Null;
  spec.stderr_mode = os::OutputMode::Pipe;
  auto process = os::Process::spawn(spec);
  if (!process) throw std::runtime_error("cannot start the MCP peer: " + process.error().message());
  std::string port;
  // One deadline for all lines, so a peer that keeps logging cannot extend it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (port.empty()) {
    std::string line;
    auto n = process->stderr_pipe()->read_line(line, 65536, deadline);
    if (!n || *n == 0) throw std::runtime_error("the MCP peer did not start listening");
    // The prefix is 16 characters and the line keeps its newline: "zorvi-peer-port 41234\n" has
    // 22, and 22 - 17 leaves the 5 digits.
    if (line.starts_with("zorvi-peer-port ")) port = line.substr(16, line.size() - 17);
  }
  url_ = "http://127.0.0.1:" + port + "/mcp";
  os::PipeReader* pipe = process->stderr_pipe();
  // Were nobody reading, the pipe would fill up and block the peer on its next log line.
  state_ = std::make_unique<State>(State{std::move(*process), base::Task("mcp-peer-log", [pipe] {
                                           std::string rest;
                                           while (true) {
                                             rest.clear();
                                             auto n = pipe->read_line(rest, 65536);
                                             if (!n || *n == 0) return;
                                           }
                                         })});
}

HttpMcpPeer::~HttpMcpPeer() {
  state_->drain.cancel();
  state_->process.kill();
}

}  // namespace zorvi::testkit
