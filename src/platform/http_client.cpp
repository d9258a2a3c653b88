/*
 * Builds requests to the platform, sends them and turns outcomes into ClientResult values.
 * HttpClient holds two clients with different time-outs, one for ordinary calls and one for
 * streams. A RequestBuilder collects headers and body and may carry an error from an unusable path
 * or token; send_checked reports that error instead of sending, and otherwise lets check_answer
 * sort answers by status. Event streams are read piece by piece through read_events, which hands
 * each event to the caller's handler until the body ends or something fails.
 */
#include "platform/http_client.h"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

#include "base/text/ascii.h"
#include "base/text/percent.h"
#include "base/text/utf8.h"

namespace zorvi::platform {
namespace {

namespace http = base::http;

constexpr std::string_view kClientName = "cli";
constexpr std::string_view kClientVersion = "3.0.0";

http::Client build_client(http::HttpClientConfig config, std::string_view which) {
  // Redirects are not followed, so a 3xx answer reaches check_answer and becomes a server error
  // there.
  auto client = std::move(config).with_redirect_policy(http::RedirectPolicy::none()).build();
  if (!client) {
    // Thrown rather than returned: a client that cannot be built leaves HttpClient's constructor
    // nothing to go on with.
    throw std::logic_error(std::string("could not build the platform's ") + std::string(which) +
                           " HTTP client: " + client.error().message);
  }
  return std::move(*client);
}

http::Client build_ordinary_client(const HttpClientOptions& options) {
  auto config = http::HttpClientConfig::unary(kClientName, kClientVersion);
  config.connect_timeout = options.connect_timeout;
  config.timeout = options.request_timeout;
  return build_client(std::move(config), "ordinary");
}

http::Client build_streaming_client(const HttpClientOptions& options) {
  auto config = http::HttpClientConfig::streaming(kClientName, kClientVersion);
  config.connect_timeout = options.connect_timeout;
  // The same config field gets the stream read time-out here, where the ordinary client gets the
  // limit for a request.
  config.timeout = options.stream_read_timeout;
  return build_client(std::move(config), "streaming");
}

// Paths are appended directly and bring their own leading slash, so "host//" is cut to "host" to
// avoid a doubled one.
std::string_view without_trailing_slashes(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  return url;
}

bool has_header(const http::Request& request, std::string_view name) {
  for (const auto& [key, value] : request.headers) {
    if (base::text::equals_ignore_ascii_case(key, name)) return true;
  }
  return false;
}

ClientError transport_error(const http::HttpError& error) {
  return ClientError::http(error.message);
}

}  // namespace

bool is_sendable_token(std::string_view token) {
  // Bytes from 0x80 up fail whether char is signed or not: as negative values they miss the lower
  // bound, as positive ones the upper. An empty token passes, as there is no byte to refuse.
  return std::all_of(token.begin(), token.end(), [](char ch) { return ch > 0x20 && ch < 0x7F; });
}

ClientResult<ApiPath> ApiPath::of(std::initializer_list<std::string_view> segments) {
  return ApiPath().below(segments);
}

// Works on a copy, so one path can serve as the base of several longer ones. If the segments
// cannot be encoded, the result is the error and no partial path.
ClientResult<ApiPath> ApiPath::below(std::initializer_list<std::string_view> segments) const {
  auto encoded = base::text::encode_path(segments);
  if (!encoded) return std::unexpected(ClientError::other(std::move(encoded.error())));
  ApiPath path = *this;
  path.text_ += *encoded;
  return path;
}

ClientResult<ApiPath> below(const ClientResult<ApiPath>& path,
                            std::initializer_list<std::string_view> segments) {
  // An earlier error is passed on unchanged, so calls can be chained and checked once at the end.
  if (!path) return path;
  return path->below(segments);
}

// ---- RequestBuilder -------------------------------------------------------------------------

RequestBuilder& RequestBuilder::header(std::string name, std::string value) & {
  request_.header(std::move(name), std::move(value));
  return *this;
}

RequestBuilder&& RequestBuilder::header(std::string name, std::string value) && {
  // Inside the function *this is an lvalue, so this calls the & overload above and not itself.
  return std::move(header(std::move(name), std::move(value)));
}

RequestBuilder& RequestBuilder::json_body(std::string json_text) & {
  // A Content-Type that was set earlier, in any letter case, is kept.
  if (!has_header(request_, "Content-Type")) request_.header("Content-Type", "application/json");
  request_.with_body(std::move(json_text));
  return *this;
}

RequestBuilder&& RequestBuilder::json_body(std::string json_text) && {
  return std::move(json_body(std::move(json_text)));
}

RequestBuilder&& RequestBuilder::resend(http::Resend rule) && {
  request_.with_resend(rule);
  return std::move(*this);
}

void RequestBuilder::fail(std::string error, std::string cause) {
  fail(ClientError::http(std::move(error), std::move(cause)));
}

void RequestBuilder::fail(ClientError error) {
  // The first error stays: later ones are often only its consequences, and send_checked reports a
  // single one.
  if (!error_) error_ = std::move(error);
}

ClientResult<http::Response> check_answer(http::HttpResult<http::Response> sent,
                                          std::size_t error_body_limit) {
  if (!sent) return std::unexpected(transport_error(sent.error()));
  const int status = sent->status();
  if (status >= 200 && status <= 299) return std::move(*sent);
  // Only the start of an error body is kept: it becomes a message, not data.
  std::string body;
  // If the error body cannot be read, the text stays empty and the status is still reported.
  // Invalid UTF-8 is replaced, not refused.
  if (auto text = sent->read_up_to(error_body_limit)) body = base::text::decode_lossy(*text);
  return std::unexpected(ClientError::server(static_cast<std::uint16_t>(status), std::move(body)));
}

ClientError decode_error(std::string cause) {
  return ClientError::http("error decoding response body", std::move(cause));
}

ClientResult<std::string> read_whole_body(http::Response& response, std::size_t limit) {
  // The limit bounds how much is held in memory; a body beyond it is an error, not a shortened
  // text.
  auto body = response.read_all(limit);
  if (!body) {
    // The fixed text, with what went wrong: a body that was never whole is not a decoding fault.
    return std::unexpected(
        ClientError::http(fmt::format("error decoding response body ({})",
                                      http::body_failure_reason(body.error(), limit)),
                          body.error().message));
  }
  return std::move(*body);
}

// ---- Streams ----------------------------------------------------------------------------------

ClientResult<std::optional<std::string>> next_stream_event(http::Response& response) {
  auto piece = response.next();
  if (!piece) return std::unexpected(transport_error(piece.error()));
  // An empty optional means the body has ended and is not an error; read_events leaves its loop on
  // it.
  return std::move(*piece);
}

namespace {

// What becomes of the bytes after the last event boundary when the body ends.
enum class LastBlock { Handle, Drop };

ClientResult<void> read_events(const ChunkSource& next_piece, const StreamHandler& handler,
                               std::size_t limit, LastBlock last) {
  base::sse::EventBuffer buffer(limit);
  std::optional<ClientError> failed;
  const base::sse::Handler deliver = [&](std::optional<std::string_view> name,
                                         std::string_view data) {
    if (failed) return;  // after the first failure events are cut and dropped
    // The failure is kept in a local, because the buffer may cut several events from one piece and
    // this callback returns nothing to stop it.
    if (auto handled = handler(name, data); !handled) failed = std::move(handled.error());
  };
  while (true) {
    auto piece = next_piece();
    // A failed read returns at once, so a block left unfinished in the buffer is not delivered,
    // whatever last says.
    if (!piece) return std::unexpected(std::move(piece.error()));
    if (!*piece) break;
    // An event over the limit is reported even if the handler has already failed on this piece,
    // since this return comes before the test of failed.
    if (auto drained = buffer.drain_events(**piece, deliver); !drained) {
      return std::unexpected(sse_event_too_large(drained.error().limit));
    }
    // Tested after each piece, before more is read. If the handler fails on the second of three
    // events in a piece, the third is dropped and next_piece is not called again.
    if (failed) return std::unexpected(std::move(*failed));
  }
  // Bytes after the last boundary may form one more event, and the handler can fail on that too,
  // hence the second test of failed below.
  if (last == LastBlock::Handle) buffer.finish_events(deliver);
  if (failed) return std::unexpected(std::move(*failed));
  return {};
}

ChunkSource pieces_of(http::Response& response) {
  // Captures the response by reference, so the returned source must not outlive it; the callers
  // here use it within a single call.
  return [&response] { return next_stream_event(response); };
}

}  // namespace

ClientResult<void> read_event_stream(http::Response& response, const StreamHandler& handler,
                                     std::size_t limit) {
  return read_events(pieces_of(response), handler, limit, LastBlock::Handle);
}

ClientResult<void> read_event_stream(const ChunkSource& next_piece, const StreamHandler& handler,
                                     std::size_t limit) {
  return read_events(next_piece, handler, limit, LastBlock::Handle);
}

ClientResult<void> read_complete_events(http::Response& response, const StreamHandler& handler,
                                        std::size_t limit) {
  // An event cut off by the end of the body is left out, so the handler sees only events that were
  // closed by a boundary.
  return read_events(pieces_of(response), handler, limit, LastBlock::Drop);
}

namespace sse {
RequestBuilder accept_event_stream(RequestBuilder builder) {
  // The builder is taken by value and moved through the && overload, so it is handed on without a
  // copy.
  return std::move(builder).header("Accept", "text/event-stream");
}
}  // namespace sse

std::string authorization_value(std::string_view token) {
  // The prefix alone picks the scheme: tokens that start with kPersonalTokenPrefix go out as
  // ApiKey, others as Bearer.
  return (token.starts_with(kPersonalTokenPrefix) ? "ApiKey " : "Bearer ") + std::string(token);
}

// ---- HttpClient -------------------------------------------------------------------------------

HttpClient::HttpClient(std::string_view base_url, std::optional<std::string> token,
                       HttpClientOptions options)
    : base_url_(without_trailing_slashes(base_url)),
      token_(std::move(token)),
      options_(options),
      client_(build_ordinary_client(options)),
      streaming_client_(build_streaming_client(options)) {}

RequestBuilder HttpClient::request(const http::Client& client, std::string_view method,
                                   std::string_view path) const {
  RequestBuilder builder(client,
                         http::Request::make(std::string(method), base_url_ + std::string(path)));
  // Without a token the request goes out with no Authorization header; that is not an error here.
  if (!token_) return builder;
  // Stricter than what HTTP allows in a header: the token must be one word of visible ASCII.
  if (!is_sendable_token(*token_)) {
    // The error is stored in the builder instead of returned, so callers can go on adding headers
    // and a body; send_checked then reports it without sending.
    builder.fail(std::string(kUnsendableToken),
                 "the token holds a byte that cannot go into a header");
    return builder;
  }
  builder.header("Authorization", authorization_value(*token_));
  return builder;
}

RequestBuilder HttpClient::plain_request(std::string_view method, std::string_view path) const {
  return request(client_, method, path);
}

RequestBuilder HttpClient::stream_request(std::string_view method, std::string_view path) const {
  return request(streaming_client_, method, path);
}

RequestBuilder HttpClient::request(const http::Client& client, std::string_view method,
                                   const ClientResult<ApiPath>& path,
                                   std::string_view query) const {
  if (!path) {
    // Never sent: its own error comes first, whatever the token.
    RequestBuilder builder(client, http::Request::make(std::string(method), base_url_));
    builder.fail(path.error());
    return builder;
  }
  // The query is appended as it stands, so the caller brings the "?" and any encoding.
  return request(client, method, path->text() + std::string(query));
}

RequestBuilder HttpClient::plain_request(std::string_view method,
                                         const ClientResult<ApiPath>& path,
                                         std::string_view query) const {
  return request(client_, method, path, query);
}

RequestBuilder HttpClient::stream_request(std::string_view method,
                                          const ClientResult<ApiPath>& path,
                                          std::string_view query) const {
  return request(streaming_client_, method, path, query);
}

ClientResult<http::Response> HttpClient::send_checked(RequestBuilder builder) const {
  // Must come before the send: a builder with an error may hold a request with no path or without
  // its token.
  if (builder.error_) return std::unexpected(std::move(*builder.error_));
  return check_answer(builder.client_.send(std::move(builder.request_)), options_.error_body_limit);
}

ClientResult<void> HttpClient::send_empty(std::string_view method, std::string_view path) const {
  return send_unread(plain_request(method, path));
}

// For calls where only success matters: the status is checked, and the body of a good answer is
// dropped unread.
ClientResult<void> HttpClient::send_unread(RequestBuilder builder) const {
  auto response = send_checked(std::move(builder));
  if (!response) return std::unexpected(std::move(response.error()));
  return {};
}

}  // namespace zorvi::platform
