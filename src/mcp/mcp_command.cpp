/*
 * Carries out the two MCP commands: listing a server's tools as an audit report, and calling one
 * tool and printing its result as JSON. `run` picks the command, and `connect` turns the server
 * text into a session, either over HTTP or with a started program. The command then works on
 * whichever session type it got, closes it, and only afterwards looks at the outcome, so a failed
 * request also ends the session. Errors of both transports become `ClientError` texts that name
 * the step that failed.
 */
#include "mcp/mcp_command.h"

#include <fmt/format.h>

#include <utility>

#include "base/json/json.h"
#include "base/text/utf8.h"
#include "base/text/white_space.h"
#include "mcp/audit.h"
#include "os/console_out.h"

namespace zorvi::mcp {

namespace {

using platform::ClientError;
using platform::ClientResult;

// Joins several lambdas into one object that has the call operator of each, so `std::visit` can
// pick by the type held. A type that no lambda accepts is a compile error.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
// Lets `Overloaded{...}` deduce its base types from the lambdas, which have no names to write out.
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// The words of `text` between runs of white space.
std::vector<std::string> split_words(std::string_view text) {
  // Decodes character by character, so white space outside ASCII also splits and longer characters
  // are copied whole. Quotes have no meaning: `run "a b"` gives the three words `run`, `"a` and
  // `b"`.
  std::vector<std::string> words;
  std::string word;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = base::text::decode_char(text, i);
    if (base::text::is_white_space(c.value)) {
      // The test for an empty word swallows leading and repeated white space. A moved-from string
      // has an unspecified value, hence the `clear` that follows.
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word.append(text.substr(i, c.length));
    }
    i += c.length;
  }
  // The last word has no white space after it to push it.
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

// The flush comes before the check because a write into the buffer can succeed while the real
// output fails.
ClientResult<void> write_out(std::ostream& out, std::string_view text, bool terminal) {
  out << os::for_terminal(text, terminal);
  out.flush();
  if (!out) return std::unexpected(ClientError::io("could not write to standard output"));
  return {};
}

ClientResult<void> inspect(const std::string& server, std::ostream& out, bool terminal,
                           const McpCommandOptions& options) {
  auto session = connect(server, options);
  if (!session) return std::unexpected(ClientError::other(std::move(session.error())));
  std::vector<AuditedTool> tools;
  std::optional<std::string> label;
  // Starts as success. The HTTP branch stores its error here because a `return` inside the lambda
  // leaves only the lambda.
  McpResult<void> listed;
  std::visit(Overloaded{
                 [&](McpClient& client) {
                   // The stdio client already holds its tools, so nothing is requested here; the
                   // HTTP branch has to fetch them page by page. The label is set in this branch
                   // only and stays empty for HTTP.
                   for (const auto& tool : client.tools) {
                     tools.push_back({tool.name, tool.description, tool.input_schema});
                   }
                   if (client.server_info) {
                     label = client.server_info->name + " " + client.server_info->version;
                   }
                 },
                 [&](HttpSession& http) {
                   auto all = list_all_tools(*http.client, options.page_limit);
                   if (!all) {
                     listed = std::unexpected(std::move(all.error()));
                     return;
                   }
                   for (auto& tool : *all) {
                     tools.push_back({std::move(tool.name), tool.description.value_or(""),
                                      std::move(tool.input_schema)});
                   }
                 },
             },
             *session);
  close(*session);
  if (!listed) {
    return std::unexpected(
        ClientError::other(fmt::format("tools/list failed: {}", listed.error().to_string())));
  }
  return write_out(out, audit_report(server, label, tools), terminal);
}

ClientResult<void> call(const cli::McpCommand::Call& call, std::ostream& out, bool terminal,
                        const McpCommandOptions& options) {
  // A call without arguments sends an empty object. Arguments are checked before `connect`, so a
  // mistake in them starts no program and sends no request.
  nlohmann::json arguments = nlohmann::json::object();
  if (call.arguments) {
    base::json::Reader reader(*call.arguments);
    if (!reader.read_value(arguments) || !reader.finish()) {
      return std::unexpected(ClientError::other(
          fmt::format("arguments are not JSON: {}", reader.error().to_string())));
    }
    // Valid JSON such as `[1]` gets this far and is refused here.
    if (!arguments.is_object()) {
      return std::unexpected(ClientError::other("arguments must be a JSON object"));
    }
  }
  auto session = connect(call.server, options);
  if (!session) return std::unexpected(ClientError::other(std::move(session.error())));
  nlohmann::json params = {{"name", call.tool}, {"arguments", std::move(arguments)}};
  // `std::visit` needs one return type from both lambdas, so each reduces its client's error to
  // text. Both move `params`, but only one of them runs.
  std::expected<nlohmann::json, std::string> result =
      std::visit(Overloaded{
                     [&](McpClient& client) -> std::expected<nlohmann::json, std::string> {
                       auto r = client.request("tools/call", std::move(params));
                       if (!r) return std::unexpected(r.error().to_string());
                       return std::move(*r);
                     },
                     [&](HttpSession& http) -> std::expected<nlohmann::json, std::string> {
                       auto r = request(*http.client, "tools/call", std::move(params));
                       if (!r) return std::unexpected(r.error().to_string());
                       return std::move(*r);
                     },
                 },
                 *session);
  close(*session);
  if (!result) {
    return std::unexpected(
        ClientError::other(fmt::format("tools/call {} failed: {}", call.tool, result.error())));
  }
  // Indents by two and leaves non-ASCII text unescaped. With `replace`, bytes that are not valid
  // UTF-8 become U+FFFD; the default handler would throw.
  const std::string text =
      result->dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  return write_out(out, text, terminal);
}

}  // namespace

std::optional<McpServerSpec> McpServerSpec::parse(std::string_view server) {
  const std::string_view trimmed = base::text::trim(server);
  if (trimmed.starts_with("http://") || trimmed.starts_with("https://")) {
    return McpServerSpec{Endpoint{std::string(trimmed)}};
  }
  std::vector<std::string> words = split_words(trimmed);
  if (words.empty()) return std::nullopt;
  Command command{std::move(words.front()), {}};
  command.args.assign(std::make_move_iterator(words.begin() + 1),
                      std::make_move_iterator(words.end()));
  return McpServerSpec{std::move(command)};
}

std::expected<McpSession, std::string> connect(std::string_view server,
                                               const McpCommandOptions& options) {
  auto spec = McpServerSpec::parse(server);
  if (!spec) return std::unexpected("name an MCP server: an address or a command");
  if (auto* endpoint = std::get_if<McpServerSpec::Endpoint>(&spec->value)) {
    ClientOptions client_options;
    // Only the limits are passed on: these sessions have no token provider and no notification
    // sink, and they announce the default client name and capabilities.
    client_options.limits = options.http;
    auto session = initialize(endpoint->address, std::move(client_options));
    if (!session) {
      return std::unexpected(fmt::format("could not connect to {}: {}", endpoint->address,
                                         session.error().to_string()));
    }
    return McpSession(std::in_place_type<HttpSession>, std::move(*session));
  }
  const auto& command = std::get<McpServerSpec::Command>(spec->value);
  auto client = connect_stdio(command.program, command.args, options.stdio);
  if (!client) {
    return std::unexpected(
        fmt::format("could not start {}: {}", command.program, client.error().to_string()));
  }
  return McpSession(std::in_place_type<McpClient>, std::move(*client));
}

// Acts on stdio sessions alone; for an HTTP session nothing is sent. The lock is held until the
// transport has been closed, and the outcome of closing is dropped, so it cannot hide the
// command's own result.
void close(McpSession& session) {
  if (auto* client = std::get_if<McpClient>(&session)) {
    auto guard = client->connection.lock();
    (void)client->connection.transport().close();
  }
}

McpResult<std::vector<Tool>> list_all_tools(ClientInner& inner, std::size_t page_limit) {
  std::vector<Tool> tools;
  std::optional<std::string> previous;
  for (std::size_t pages = 0;; ++pages) {
    // Checked before each request, so a limit of 2 allows two pages and fails if the second still
    // names a next one; a limit of 0 fails without a request. Tools gathered so far are given up
    // on any error.
    if (pages == page_limit) {
      return std::unexpected(McpError::transport(
          fmt::format("tools/list exceeded {} pages without terminating", page_limit)));
    }
    std::optional<nlohmann::json> params;
    if (previous) params = nlohmann::json{{"cursor", *previous}};
    auto result = request(inner, "tools/list", std::move(params));
    if (!result) return std::unexpected(std::move(result.error()));
    auto page = ListToolsResult::from_value(*result);
    if (!page) return std::unexpected(McpError::serialization(std::move(page.error())));
    std::move(page->tools.begin(), page->tools.end(), std::back_inserter(tools));
    if (!page->next_cursor) return tools;
    // Catches a server that returns the cursor it was just sent. A longer cycle, such as A, B, A,
    // passes this check and is stopped by the page limit.
    if (previous && *page->next_cursor == *previous) {
      return std::unexpected(
          McpError::transport("server returned a non-advancing tools/list cursor"));
    }
    previous = std::move(page->next_cursor);
  }
}

ClientResult<void> run(const cli::McpCommand& command, std::ostream& out, bool terminal,
                       const McpCommandOptions& options) {
  return std::visit(Overloaded{
                        [&](const cli::McpCommand::Inspect& inspect_command) {
                          return inspect(inspect_command.server, out, terminal, options);
                        },
                        [&](const cli::McpCommand::Call& call_command) {
                          return call(call_command, out, terminal, options);
                        },
                    },
                    command.value);
}

}  // namespace zorvi::mcp
