// `zorvi mcp`: look at (`inspect`) or call (`call`) the tools of one MCP server, named by an
// http(s):// address (streamable HTTP) or by a command line (started and spoken to over stdio).
//
// One run opens at most one session, makes one listing or one call, closes the session and only
// then prints. Server text printed to a terminal is neutralised; to a pipe it goes byte-exact.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/mcp_command.h"
#include "mcp/http_client.h"
#include "mcp/stdio_client.h"
#include "platform/client_error.h"

namespace zorvi::mcp {

struct McpServerSpec {
  struct Endpoint {
    std::string address;
    bool operator==(const Endpoint&) const = default;
  };
  struct Command {
    std::string program;
    std::vector<std::string> args;
    bool operator==(const Command&) const = default;
  };
  std::variant<Endpoint, Command> value;

  // Trimmed; "http://" or "https://" (lower case) makes an address, anything else a command line
  // split at runs of white space (no quoting). Nothing but white space gives none.
  static std::optional<McpServerSpec> parse(std::string_view server);
  bool operator==(const McpServerSpec&) const = default;
};

// An open session: the stdio client, or the HTTP session.
using McpSession = std::variant<McpClient, HttpSession>;

// The limits of one run; the defaults are the command's.
struct McpCommandOptions {
  StdioOptions stdio{};
  HttpLimits http{};
  std::size_t page_limit = 1000;  // tools/list pages over HTTP
};

// Opens the session the server text names, or gives the command's message.
std::expected<McpSession, std::string> connect(std::string_view server,
                                               const McpCommandOptions& options = {});
// Ends a stdio server under the connection's lock; an HTTP session is simply dropped.
void close(McpSession& session);

// Every tool of an HTTP server, page by page (at most `page_limit` pages).
McpResult<std::vector<Tool>> list_all_tools(ClientInner& inner, std::size_t page_limit = 1000);

// Runs the command, printing to `out` (`terminal`: whether `out` is a terminal).
platform::ClientResult<void> run(const cli::McpCommand& command, std::ostream& out, bool terminal,
                                 const McpCommandOptions& options = {});

}  // namespace zorvi::mcp
