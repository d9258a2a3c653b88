/*
 * Runs an MCP server as a child process and exchanges JSON messages with it, one per line, over
 * its standard input and output. send_request writes a line and then reads lines until one carries
 * its id, while a separate task drains standard error. Writing, reading and closing each have
 * their own mutex. State that outlives a call handles interruptions: line_open_ marks a line that
 * may be half written, pending_ keeps a half-read one, and overflowed_ makes a too long line a
 * lasting error.
 */
#include "mcp/stdio_transport.h"

#include <fmt/format.h>
#include <unistd.h>

#include <system_error>
#include <utility>

#include "base/json/json.h"
#include "base/text/utf8.h"
#include "base/text/white_space.h"
#include "os/console_out.h"
#include "os/signals.h"

namespace zorvi::mcp {

namespace json = base::json;

McpClientError McpClientError::connection_failed(std::string message) {
  return {Kind::ConnectionFailed, std::move(message)};
}
McpClientError McpClientError::transport(std::string message) {
  return {Kind::Transport, std::move(message)};
}
McpClientError McpClientError::protocol(std::string message) {
  return {Kind::Protocol, std::move(message)};
}
// This is the one factory that sets a code, and to_string prints the code for this kind only.
McpClientError McpClientError::server(std::int32_t code, std::string message) {
  return {Kind::Server, std::move(message), code};
}

std::string McpClientError::to_string() const {
  switch (kind) {
    case Kind::ConnectionFailed:
      return "connection failed: " + message;
    case Kind::Transport:
      return "transport error: " + message;
    case Kind::Protocol:
      return "protocol error: " + message;
    case Kind::Server:
      return fmt::format("server error: code={}, message={}", code, message);
  }
  return message;
}

void write_to_our_stderr(std::string_view line) {
  // Nothing sensible is left to do when our own standard error fails.
  (void)os::write_shown(STDERR_FILENO, line);
}

namespace {

constexpr std::size_t kStderrLineCap = 65536;

// The flag lets a caller recognise a timeout without comparing texts and put its own message in
// place of this one.
McpClientError timed_out() {
  McpClientError e = McpClientError::transport("timed out");
  e.timed_out = true;
  return e;
}

bool is_timeout(const std::error_code& ec) { return ec == std::errc::timed_out; }

// Hands the server's standard-error lines to `sink` until the pipe ends or the task is stopped.
void forward_stderr(os::PipeReader* pipe, const StderrSink& sink) {
  std::string line;
  for (;;) {
    // read_line appends to the string it is given, so the previous line has to go first.
    line.clear();
    auto n = pipe->read_line(line, kStderrLineCap);
    if (!n || *n == 0) return;
    // Lines are read even when no sink is set; otherwise a talkative server could fill the pipe
    // and block on its own logging.
    if (sink) sink(line);
  }
}

}  // namespace

// The pid has to be read before the process is moved from. Members are initialised in the order
// the class declares them, not the order written here, so pid_ must stay declared ahead of
// process_.
StdioTransport::StdioTransport(os::Process process, StdioLimits limits)
    : limits_(limits), pid_(process.pid()), process_(std::move(process)) {
  // The pipes are taken from the member, because the parameter has been moved from by now.
  stdin_ = process_.stdin_pipe();
  stdout_ = process_.stdout_pipe();
}

StdioTransport::~StdioTransport() = default;

McpClientResult<std::shared_ptr<StdioTransport>> StdioTransport::spawn(
    const std::string& program, const std::vector<std::string>& args, StderrSink stderr_sink,
    StdioLimits limits) {
  // A server that goes away must give us a write error, not end the program.
  os::ignore_sigpipe();
  os::ProcessSpec spec;
  spec.argv.push_back(program);
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.stdin_mode = os::InputMode::Pipe;
  spec.stdout_mode = os::OutputMode::Pipe;
  spec.stderr_mode = os::OutputMode::Pipe;
  auto process = os::Process::spawn(spec);
  if (!process) {
    return std::unexpected(McpClientError::connection_failed(
        fmt::format("Failed to spawn {}: {}", program, process.error().message())));
  }
  if (process->stdin_pipe() == nullptr) {
    return std::unexpected(McpClientError::connection_failed("Failed to get stdin"));
  }
  if (process->stdout_pipe() == nullptr) {
    return std::unexpected(McpClientError::connection_failed("Failed to get stdout"));
  }
  // This pointer is fetched before the process moves into the transport and used by the task
  // afterwards, so it relies on the move leaving the pipe object where it is.
  os::PipeReader* err = process->stderr_pipe();
  std::shared_ptr<StdioTransport> transport(new StdioTransport(std::move(*process), limits));
  if (err != nullptr) {
    transport->stderr_forwarder_ = base::Task(
        "mcp-stderr", [err, sink = std::move(stderr_sink)] { forward_stderr(err, sink); });
  }
  return transport;
}

McpClientResult<void> StdioTransport::write_line(std::string_view json_text,
                                                 os::Deadline deadline) {
  std::lock_guard lock(write_mutex_);
  std::string bytes;
  // Two extra bytes leave room for the closing line feed and a possible leading one.
  bytes.reserve(json_text.size() + 2);
  // An earlier write failed and may have left part of a line in the pipe. A leading line feed ends
  // that fragment: after a cut {"id":1 the next message starts on a line of its own instead of
  // being glued to it.
  if (line_open_) bytes.push_back('\n');
  bytes.append(json_text);
  bytes.push_back('\n');
  // Set before the write so that every failing return leaves it true; only a complete write clears
  // it.
  line_open_ = true;
  auto written = stdin_->write_all(bytes, deadline);
  if (!written) {
    if (is_timeout(written.error())) return std::unexpected(timed_out());
    return std::unexpected(
        McpClientError::transport(fmt::format("Write error: {}", written.error().message())));
  }
  line_open_ = false;
  // The pipe has no buffer of ours: nothing is left to flush.
  return {};
}

McpClientResult<std::string> StdioTransport::read_line(os::Deadline deadline) {
  std::lock_guard lock(read_mutex_);
  const auto overflow = [&] {
    return McpClientError::transport(
        fmt::format("response line exceeded {}-byte cap", limits_.line_cap));
  };
  // After an overflow the rest of the long line is still in the pipe, and reading on would take
  // its tail for a new message. Every later call therefore fails the same way.
  if (overflowed_) return std::unexpected(overflow());
  if (!pending_.ends_with('\n')) {
    // The extra byte is for the line feed. With a cap of 10, ten bytes plus a line feed pass,
    // while eleven bytes without one overflow.
    const std::size_t limit = limits_.line_cap + 1;
    // Bytes kept from an interrupted read count toward the cap: with a limit of 11 and 4 bytes
    // pending, 7 more may come. The comparison keeps the unsigned subtraction from wrapping.
    const std::size_t allowance = pending_.size() >= limit ? 0 : limit - pending_.size();
    auto n = stdout_->read_line(pending_, allowance, deadline);
    if (!n) {
      // On a timeout pending_ is left as it is, so the next call continues the same line instead
      // of starting in its middle.
      if (is_timeout(n.error())) return std::unexpected(timed_out());
      return std::unexpected(
          McpClientError::transport(fmt::format("Read error: {}", n.error().message())));
    }
    if (pending_.size() >= limit && !pending_.ends_with('\n')) {
      pending_.clear();
      // clear() alone may keep the buffer, which has grown to about the cap by now.
      pending_.shrink_to_fit();
      overflowed_ = true;
      return std::unexpected(overflow());
    }
  }
  std::string line = std::move(pending_);
  // A moved-from string has unspecified content, so it is reset before the next line is collected
  // into it.
  pending_ = std::string();
  return line;
}

McpClientResult<mcp_client::JsonRpcResponse> StdioTransport::send_request(const McpRequest& request,
                                                                          os::Deadline deadline) {
  json::Writer w;
  json::RecordWriter(w)
      .field("jsonrpc", request.jsonrpc)
      .field("id", request.id)
      .field("method", request.method)
      .field_if_set("params", request.params)
      .end();
  auto text = w.finish();
  if (!text) {
    return std::unexpected(
        McpClientError::protocol(fmt::format("Serialization error: {}", text.error().message)));
  }
  // The same deadline covers this write and every read below, so skipped lines do not extend the
  // time.
  if (auto written = write_line(*text, deadline); !written) return std::unexpected(written.error());

  int stale = 0;
  for (;;) {
    auto raw = read_line(deadline);
    if (!raw) return std::unexpected(raw.error());
    // The view below points into this string, and the error texts use that view, so it has to live
    // for the whole pass.
    const std::string decoded = base::text::decode_lossy(*raw);
    const std::string_view line = base::text::trim(decoded);
    // A blank line ends the request with an error and is not skipped. The end of the server's
    // output with nothing pending also arrives here, as an empty string.
    if (line.empty())
      return std::unexpected(McpClientError::transport("Empty response from server"));
    const auto parse_error = [&](const std::string& why) {
      return McpClientError::protocol(fmt::format("Parse error: {} (response: {})", why, line));
    };
    json::Reader reader(line);
    nlohmann::json value;
    // finish() refuses anything after the first value, so two messages on one line are an error.
    if (!reader.read_value(value) || !reader.finish()) {
      return std::unexpected(parse_error(reader.error().to_string()));
    }
    // A request or notification of the server's own: passed over, never answered.
    if (value.is_object() && value.contains("method")) continue;
    auto reply = mcp_client::JsonRpcResponse::from_value(value);
    if (!reply) return std::unexpected(parse_error(reply.error()));
    if (reply->id == request.id) return std::move(*reply);
    // A reply with another id is typically the late answer to a request that timed out: if request
    // 4 gave up, request 5 may read reply 4 first. With a stale_limit of 3 the third such reply
    // ends the request. The server's own messages are passed over before this point and do not
    // count.
    if (++stale >= limits_.stale_limit) {
      return std::unexpected(McpClientError::transport(fmt::format(
          "no response for request {} after skipping {} stale frames", request.id, stale)));
    }
  }
}

McpClientResult<void> StdioTransport::send_notification(
    std::string_view method, const std::optional<nlohmann::json>& params) {
  json::Writer w;
  json::RecordWriter(w)
      .field("jsonrpc", std::string_view("2.0"))
      .field("method", method)
      .field_if_set("params", params)
      .end();
  auto text = w.finish();
  if (!text) {
    return std::unexpected(
        McpClientError::protocol(fmt::format("Serialization error: {}", text.error().message)));
  }
  // There is no deadline, so this blocks for as long as the server leaves its input pipe full.
  return write_line(*text, os::kNoDeadline);
}

// May be called repeatedly: once the process has been waited for, later calls return at once and
// send no signal to a pid that may since belong to another process.
McpClientResult<void> StdioTransport::close() {
  std::lock_guard lock(process_mutex_);
  if (waited_) return {};
  // The whole group goes, so a launcher's children cannot outlive the server.
  process_.kill();
  // Has to follow the kill, since waiting on a server that is still running could block without
  // end.
  process_.wait();
  waited_ = true;
  return {};
}

}  // namespace zorvi::mcp
