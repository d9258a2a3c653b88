// The stdio transport of the MCP client: starts the server as a child process and exchanges
// JSON-RPC messages with it, one compact JSON text per line, over the child's standard input and
// output.
//
// The server command is spawned with an argv, never through a shell. The child gets pipes for
// its standard input and output (never ours), runs in a process group of its own, and the group
// is killed on `close` or when the transport is dropped, so a launcher's grandchildren go with it.
// What the server prints on its standard error is handed line by line to a sink (by default our
// standard error, neutralised when that is a terminal).
//
// A request may be abandoned wherever it waits (its deadline passes or the task is stopped); the
// transport stays usable: a half-written line is ended by a line feed before the next message, a
// half-read line is kept and finished by the next read, and the late reply counts as stale.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sync/task.h"
#include "mcp/client_records.h"
#include "os/deadline.h"
#include "os/process.h"

namespace zorvi::mcp {

// The failure of every operation of the stdio client. Its display text is what the user sees.
struct McpClientError {
  enum class Kind { ConnectionFailed, Transport, Protocol, Server };
  Kind kind = Kind::Transport;
  std::string message;    // for Server: the server's message
  std::int32_t code = 0;  // Server only
  // Set when the request's deadline passed; the connection words the time limit.
  bool timed_out = false;

  static McpClientError connection_failed(std::string message);
  static McpClientError transport(std::string message);
  static McpClientError protocol(std::string message);
  static McpClientError server(std::int32_t code, std::string message);

  // "connection failed: {}", "transport error: {}", "protocol error: {}",
  // "server error: code={}, message={}".
  std::string to_string() const;
};

template <class T>
using McpClientResult = std::expected<T, McpClientError>;

// A request as the connection hands it to the transport.
struct McpRequest {
  std::string jsonrpc = "2.0";
  std::uint64_t id = 0;
  std::string method;
  std::optional<nlohmann::json> params{};
};

// How the connection reaches a server. Shared, usable from any thread.
class McpTransport {
 public:
  virtual ~McpTransport() = default;
  // Sends the request and gives the reply with its id; gives up at `deadline` (an error with
  // `timed_out` set).
  virtual McpClientResult<mcp_client::JsonRpcResponse> send_request(const McpRequest& request,
                                                                    os::Deadline deadline) = 0;
  virtual McpClientResult<void> send_notification(std::string_view method,
                                                  const std::optional<nlohmann::json>& params) = 0;
  // Ends the server. Always succeeds.
  virtual McpClientResult<void> close() = 0;
  // Whether replies of requests running at once are kept apart.
  virtual bool supports_concurrent_requests() const = 0;
};

// Where the server's standard-error lines go (each with its line feed, if it had one).
using StderrSink = std::function<void(std::string_view line)>;

// Writes a server's diagnostic line to our standard error, neutralised when that is a terminal.
void write_to_our_stderr(std::string_view line);

struct StdioLimits {
  std::size_t line_cap = 8388608;  // bytes of one reply line, its line feed not counted
  int stale_limit = 16;            // the reply to another id that fails a request
};

class StdioTransport : public McpTransport {
 public:
  // Starts `program` with `args`. Failures: "Failed to spawn {program}: {system's reason}".
  static McpClientResult<std::shared_ptr<StdioTransport>> spawn(
      const std::string& program, const std::vector<std::string>& args,
      StderrSink stderr_sink = write_to_our_stderr, StdioLimits limits = {});

  ~StdioTransport() override;

  McpClientResult<mcp_client::JsonRpcResponse> send_request(const McpRequest& request,
                                                            os::Deadline deadline) override;
  McpClientResult<void> send_notification(std::string_view method,
                                          const std::optional<nlohmann::json>& params) override;
  McpClientResult<void> close() override;
  bool supports_concurrent_requests() const override { return false; }

  // The child's process id (its process group has the same id).
  int pid() const { return pid_; }

  // One message line: a line feed first when an earlier write was cut short, the text, a line
  // feed.
  McpClientResult<void> write_line(std::string_view json_text, os::Deadline deadline);
  // One line of the server's output (with its line feed; without one at the end of the stream;
  // empty at the end).
  McpClientResult<std::string> read_line(os::Deadline deadline);

 private:
  StdioTransport(os::Process process, StdioLimits limits);

  StdioLimits limits_;
  int pid_ = -1;

  std::mutex process_mutex_;
  os::Process process_;
  bool waited_ = false;

  std::mutex write_mutex_;
  os::PipeWriter* stdin_ = nullptr;
  bool line_open_ = false;

  std::mutex read_mutex_;
  os::PipeReader* stdout_ = nullptr;
  std::string pending_;
  bool overflowed_ = false;

  // Declared last: stopped and joined before the process and its pipes go.
  base::Task stderr_forwarder_;
};

}  // namespace zorvi::mcp
