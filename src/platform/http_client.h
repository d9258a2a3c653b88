// The platform's HTTP API client: base address, the user's token, and two connection pools (one
// for ordinary requests, one for event streams).
//
// Every request is built by `request`, which joins the base address and the path and adds the
// authorisation header: "ApiKey {token}" for a personal access token (it starts with
// kPersonalTokenPrefix), "Bearer {token}" for any other token, nothing without one. A token that
// is_sendable_token refuses cannot go into the header: the request then fails when sent, with
// ClientError::Http, and nothing is sent. `send_checked` turns any status outside 200-299 into
// ClientError::Server with the answer's text; the JSON helpers read the whole answer into a
// record. Outside text placed into a path always goes through ApiPath, into a query through
// encode_component.
//
// Nothing is retried here. After construction the client is only read: any number of tasks may
// use it at once. Blocking calls throw base::Cancelled when the calling task is stopped.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/http/client.h"
#include "base/json/record.h"
#include "base/json/writer.h"
#include "base/sse.h"
#include "platform/client_error.h"
#include "platform/predict_request.h"
#include "records/account.h"
#include "records/bar.h"
#include "records/budget_overview.h"
#include "records/models.h"
#include "records/policy_outcome.h"
#include "records/policy_version.h"
#include "records/predict.h"
#include "records/session.h"
#include "records/usage.h"
#include "records/workflow.h"
#include "sandbox/policy.h"

namespace zorvi::platform {

// The ten bytes that start a personal access token.
inline constexpr std::string_view kPersonalTokenPrefix = "zorvi_pat_";

// Whether every byte of `token` is visible ASCII other than the space (0x21..0x7E): a token goes
// into the Authorization header as the one word after its scheme, so a space or a tab in it would
// reach the server as a different credential. The one rule for a token, where it enters (a
// sign-in's answer, the browser's hand-off, a placed start) and where it is sent.
bool is_sendable_token(std::string_view token);

// A request path of the platform, put together from its segments by base::text::encode_path:
// each encoded as one segment, the program's own words and ids from outside alike. A path
// that goes below an id (a terminal's, a workflow's) is made once where the id comes in, and the
// requests under it are made from it.
//
//   auto terminal = ApiPath::of({"api", "v1", "me", "terminals", id});  // id refused here
//   client.plain_request("POST", terminal->below({"commands"}));
class ApiPath {
 public:
  // The path of `segments`, in order. The first that cannot be a segment (empty, "." or "..")
  // fails with ClientError::Other saying so: a request to the path would reach a shorter one.
  static ClientResult<ApiPath> of(std::initializer_list<std::string_view> segments);
  // This path with `segments` below it; fails as `of`.
  ClientResult<ApiPath> below(std::initializer_list<std::string_view> segments) const;

  const std::string& text() const { return text_; }
  friend bool operator==(const ApiPath&, const ApiPath&) = default;

 private:
  std::string text_;
};

// `path` with `segments` below it; a path that could not be made stays its error.
ClientResult<ApiPath> below(const ClientResult<ApiPath>& path,
                            std::initializer_list<std::string_view> segments);

// Limits of the client; the defaults are the program's.
struct HttpClientOptions {
  std::chrono::milliseconds connect_timeout{5000};
  std::chrono::milliseconds request_timeout{600000};     // whole ordinary request
  std::chrono::milliseconds stream_read_timeout{15000};  // each wait for stream data
  std::size_t error_body_limit = 64 * 1024;              // error text kept for the message
  std::size_t answer_body_limit = 64 * 1024 * 1024;      // a longer answer is unreadable
};

// A request on its way: the request itself, the client that will send it, and the first error
// found while building it (reported by send_checked, before anything is sent).
class RequestBuilder {
 public:
  // Appends a header.
  RequestBuilder& header(std::string name, std::string value) &;
  RequestBuilder&& header(std::string name, std::string value) &&;
  // Sets `json_text` as the body, with Content-Type "application/json" unless one is set.
  RequestBuilder& json_body(std::string json_text) &;
  RequestBuilder&& json_body(std::string json_text) &&;
  // Sets whether the request goes again at once when the reused connection it went on closed
  // before any answer (by default only an idempotent method does).
  RequestBuilder&& resend(base::http::Resend rule) &&;
  // Writes `value` as compact JSON into the body (as json_body); a value the writer refuses
  // fails the request with "builder error".
  template <class T>
  RequestBuilder&& json(const T& value) && {
    auto text = base::json::write_compact(value);
    if (!text) {
      fail("builder error", text.error().to_string());
      return std::move(*this);
    }
    return std::move(*this).json_body(std::move(*text));
  }

  const base::http::Request& request() const { return request_; }
  const std::optional<ClientError>& error() const { return error_; }

 private:
  friend class HttpClient;
  RequestBuilder(base::http::Client client, base::http::Request request)
      : client_(std::move(client)), request_(std::move(request)) {}
  void fail(std::string error, std::string cause);
  void fail(ClientError error);

  base::http::Client client_;
  base::http::Request request_;
  std::optional<ClientError> error_;
};

// Reads a whole answer body into T.
template <class T>
using BodyReader = std::function<base::json::Result<T>(std::string_view body)>;

// T's own reader: T::from_json when it has one, else the shared record reader.
template <class T>
BodyReader<T> record_reader() {
  if constexpr (requires(std::string_view body) { T::from_json(body); }) {
    return [](std::string_view body) { return T::from_json(body); };
  } else {
    return [](std::string_view body) { return base::json::parse_record<T>(body); };
  }
}

// The checks of send_checked on an answer that was sent: a transport failure becomes
// ClientError::Http; a status outside 200-299 ClientError::Server with at most
// `error_body_limit` bytes of the body as text (invalid UTF-8 replaced; empty when unreadable).
ClientResult<base::http::Response> check_answer(base::http::HttpResult<base::http::Response> sent,
                                                std::size_t error_body_limit);

// ClientError::Http "error decoding response body", with `cause` (what the reader or the body
// said) kept for logs and tests.
ClientError decode_error(std::string cause);

// The whole body of an accepted answer (at most `limit` bytes), or decode_error.
ClientResult<std::string> read_whole_body(base::http::Response& response, std::size_t limit);

// The whole body of an accepted answer read as T, or decode_error.
template <class T>
ClientResult<T> read_json_body(base::http::Response& response, const BodyReader<T>& read,
                               std::size_t limit) {
  auto body = read_whole_body(response, limit);
  if (!body) return std::unexpected(std::move(body.error()));
  auto value = read(*body);
  if (!value) return std::unexpected(decode_error(value.error().to_string()));
  return std::move(*value);
}

// Called with each event of a stream that has data: its name (when it has one) and its data.
// An error stops the handler calls for the rest of the stream and ends the reading.
using StreamHandler =
    std::function<ClientResult<void>(std::optional<std::string_view> name, std::string_view data)>;

// The next piece of a streamed answer body: a chunk, nullopt at the end, or ClientError::Http
// when reading fails (the stream's read time-out included).
ClientResult<std::optional<std::string>> next_stream_event(base::http::Response& response);

// Reads the event stream of `response` to its end: each piece is cut into events, whose name and
// data go to `handler` in order. Ends with the handler's first error (the events after it are
// cut and dropped; the rest of the body is not read), with ClientError::Http when the body
// fails, or with sse_event_too_large(limit) when more than `limit` bytes stay without an event
// boundary (this one wins over a handler error of the same piece). At the end of the body the
// remaining bytes are handled as one last event.
ClientResult<void> read_event_stream(base::http::Response& response, const StreamHandler& handler,
                                     std::size_t limit = base::sse::kMaxUndelivered);

// The pieces of a body as read_event_stream takes them: the next piece, nullopt at the end, or
// the error that ended the body.
using ChunkSource = std::function<ClientResult<std::optional<std::string>>()>;
// read_event_stream over any source of pieces (a scripted body in tests and benchmarks).
ClientResult<void> read_event_stream(const ChunkSource& next_piece, const StreamHandler& handler,
                                     std::size_t limit = base::sse::kMaxUndelivered);

// read_event_stream for streams whose events must arrive whole: at the end of the body the bytes
// after the last event boundary are dropped, so an event cut short by a broken connection is
// never handled.
ClientResult<void> read_complete_events(base::http::Response& response,
                                        const StreamHandler& handler,
                                        std::size_t limit = base::sse::kMaxUndelivered);

// The four actions on one agent of the agent bar, with their path words.
enum class BarAction { Pause, Resume, End, Reopen };
// "pause", "resume", "end", "reopen".
std::string_view bar_action_word(BarAction action);

// A plan update for the agent bar: "run_key", "goal", "steps", then "terminal", "parent" and
// "finished" only when set. A step whose status is StepStatus::Unknown cannot be written.
struct BarPlanUpdate {
  std::string run_key;
  std::string goal;
  std::vector<records::PlanStep> steps;
  std::optional<std::string> terminal{};
  std::optional<std::string> parent{};
  std::optional<bool> finished{};
  bool operator==(const BarPlanUpdate&) const = default;
};
void write_json(base::json::Writer& w, const BarPlanUpdate& body);

// The wanted order of one group of the agent bar: {"group": …, "ids": […]}.
struct BarOrder {
  std::int32_t group = 0;
  std::vector<std::string> ids;
  bool operator==(const BarOrder&) const = default;
};
void write_json(base::json::Writer& w, const BarOrder& body);

// The body of a rating: "run_id", "key", then "score" and "comment" when given.
struct FeedbackBody {
  std::string run_id;
  std::string key = "helpfulness";
  std::optional<double> score{};
  std::optional<std::string> comment{};
};
void write_json(base::json::Writer& w, const FeedbackBody& body);

// A whole prediction with the budget warning of its answer's headers.
struct PredictOutcome {
  records::PredictResponse response;
  std::optional<BudgetSignal> budget;
};

// The whole body of an accepted prediction answer read as a PredictResponse, or decode_error.
ClientResult<records::PredictResponse> read_predict_response(
    base::http::Response& response, std::size_t limit = HttpClientOptions{}.answer_body_limit);

class HttpClient {
 public:
  // Builds the two HTTP clients (user agent "zorvi-cli/3.0.0", redirects never followed; the
  // ordinary one with the whole-request time-out, the streaming one with the read time-out).
  // A client that cannot be built is a broken invariant: throws std::logic_error naming it.
  // Every trailing "/" of `base_url` is removed; the token is kept as given.
  HttpClient(std::string_view base_url, std::optional<std::string> token,
             HttpClientOptions options = {});

  const std::string& base_url() const { return base_url_; }
  const std::optional<std::string>& token() const { return token_; }
  const base::http::Client& client() const { return client_; }
  const base::http::Client& streaming_client() const { return streaming_client_; }
  const HttpClientOptions& options() const { return options_; }

  // A request for base_url followed by `path` (which starts with "/" and may hold a query), on
  // `client`, with the authorisation header of the token. `path` is the program's own text: a
  // path with anything from outside in it is an ApiPath.
  RequestBuilder request(const base::http::Client& client, std::string_view method,
                         std::string_view path) const;
  RequestBuilder plain_request(std::string_view method, std::string_view path) const;
  RequestBuilder stream_request(std::string_view method, std::string_view path) const;
  // The same for `path` followed by `query` (empty, or "?" and its encoded pairs). A path that
  // could not be made fails the request with its error when it is sent; nothing is sent.
  RequestBuilder request(const base::http::Client& client, std::string_view method,
                         const ClientResult<ApiPath>& path, std::string_view query = {}) const;
  RequestBuilder plain_request(std::string_view method, const ClientResult<ApiPath>& path,
                               std::string_view query = {}) const;
  RequestBuilder stream_request(std::string_view method, const ClientResult<ApiPath>& path,
                                std::string_view query = {}) const;

  // Sends the request. A building error, a transport failure or a time-out: ClientError::Http.
  // A status outside 200-299 (redirects included, as none is followed): ClientError::Server with
  // the status and the start of the body as text (invalid UTF-8 replaced; empty when unreadable).
  // Otherwise the answer, its body unread.
  ClientResult<base::http::Response> send_checked(RequestBuilder builder) const;

  // send_checked, then the whole body read as T. A body that cannot be read or is not a T:

  // ClientError::Http "error decoding response body" (the reader's message as its cause).
  template <class T>
  ClientResult<T> send_for_json(RequestBuilder builder,
                                const BodyReader<T>& read = record_reader<T>()) const {
    auto response = send_checked(std::move(builder));
    if (!response) return std::unexpected(std::move(response.error()));
    return read_json_body(*response, read, options_.answer_body_limit);
  }

  // GET `path` on the ordinary client, answer read as T.
  template <class T>
  ClientResult<T> get_json(std::string_view path,
                           const BodyReader<T>& read = record_reader<T>()) const {
    return send_for_json<T>(plain_request("GET", path), read);
  }
  // `method` without a body on the ordinary client, answer read as T.
  template <class T>
  ClientResult<T> request_json(std::string_view method, std::string_view path,
                               const BodyReader<T>& read = record_reader<T>()) const {
    return send_for_json<T>(plain_request(method, path), read);
  }
  // `method` with `body` written as JSON on the ordinary client, answer read as T.
  template <class T, class Body>
  ClientResult<T> send_json(std::string_view method, std::string_view path, const Body& body,
                            const BodyReader<T>& read = record_reader<T>()) const {
    return send_for_json<T>(plain_request(method, path).json(body), read);
  }
  // `method` on the ordinary client without a body; success on any status 200-299, the answer
  // left unread.
  ClientResult<void> send_empty(std::string_view method, std::string_view path) const;
  // The same with `body` written as JSON (an empty nlohmann::json as "null").
  template <class Body>
  ClientResult<void> send_empty(std::string_view method, std::string_view path,
                                const Body& body) const {
    return send_unread(plain_request(method, path).json(body));
  }

  // ---- Platform operations ------------------------------------------------------------------
  // Each sends one request (or none) and fails with the ClientError of the helper it uses;
  // identifiers placed into a path or query are percent-encoded as one segment, and one that
  // cannot be a path segment fails as ApiPath says, before anything is sent.

  // GET /api/v1/catalog, any JSON value.
  ClientResult<nlohmann::json> catalog() const;
  // GET /api/v1/me/models.
  ClientResult<records::AvailableModels> available_models() const;
  // The models of available_models.
  ClientResult<std::vector<records::AvailableModel>> running_models() const;
  // The default model of available_models; without one, ClientError::Other kNoDefaultModel.
  ClientResult<std::string> default_model() const;
  // POST /api/v1/me/media/read with the file's name, content type and bytes (sent in base64).
  ClientResult<records::MediaText> read_media(std::string_view name, std::string_view content_type,
                                              std::string_view bytes) const;

  // GET /api/v1/me/agents/bar.
  ClientResult<records::Bar> agent_bar() const;
  // POST /api/v1/me/agents/bar/{agent}/{action}, no body.
  ClientResult<records::Bar> agent_bar_action(std::string_view agent, BarAction action) const;
  // POST /api/v1/me/agents/bar/{agent}/promote, with "?by_run={run}" when a run is given.
  ClientResult<records::Bar> promote_bar_agent(std::string_view agent,
                                               std::optional<std::string_view> by_run) const;
  // POST /api/v1/me/agents/bar/work with {"text": text}: work held until it is sent.
  ClientResult<records::Bar> bar_work(std::string_view text) const;
  // POST /api/v1/me/agents/bar/plan with the update; it goes again at once when the kept-alive
  // connection it went on closes before any answer (a plan carries its run's whole state).
  ClientResult<records::Bar> bar_plan(const BarPlanUpdate& update) const;
  // PUT /api/v1/me/agents/bar/order with the group's new order.
  ClientResult<records::Bar> bar_order(const BarOrder& order) const;
  // PATCH /api/v1/me/agents/bar/{agent} with {"title": title}.
  ClientResult<records::Bar> rename_bar_agent(std::string_view agent, std::string_view title) const;
  // POST /api/v1/me/agents/bar/{agent}/send/{to}, no body: held work `agent` goes to agent `to`.
  ClientResult<records::Bar> send_bar_agent(std::string_view agent, std::string_view to) const;
  // GET /api/v1/me/agents/bar/stream on the streaming client; the accepted answer, whose body
  // the caller reads with read_event_stream (each "bar" event's data is one Bar).
  ClientResult<base::http::Response> bar_stream() const;

  // GET /api/v1/me/sandbox-policy: the granted policy.
  ClientResult<records::PolicyVersion> sandbox_policy() const;
  // GET /api/v1/me/sandbox-policy/history.
  ClientResult<std::vector<records::PolicyVersion>> sandbox_policy_history() const;
  // GET /api/v1/admin/sandbox-policy/proposals: the proposals waiting for an operator.
  ClientResult<std::vector<records::PolicyProposal>> policy_proposals() const;
  // PUT /api/v1/me/sandbox-policy with the whole wanted policy.
  ClientResult<records::ProposalOutcome> propose_sandbox_policy(
      const sandbox::Policy& policy) const;
  // POST /api/v1/admin/sandbox-policy/proposals/{proposal} with {"approve": approve}.
  ClientResult<records::DecidedProposal> decide_policy_proposal(std::string_view proposal,
                                                                bool approve) const;

  // GET /api/v1/me/workflows.
  ClientResult<std::vector<records::WorkflowView>> list_workflows() const;
  // POST /api/v1/me/workflows.
  ClientResult<records::WorkflowView> create_workflow(const records::NewWorkflow& workflow) const;
  // PUT /api/v1/me/workflows/{workflow}.
  ClientResult<records::WorkflowView> replace_workflow(std::string_view workflow,
                                                       const records::NewWorkflow& body) const;
  // POST /api/v1/me/workflows/{workflow}/pause with {"paused": paused} (false resumes).
  ClientResult<records::WorkflowView> pause_workflow(std::string_view workflow, bool paused) const;
  // POST /api/v1/me/workflows/{workflow}/run, no body; the answer is not read.
  ClientResult<void> run_workflow(std::string_view workflow) const;
  // DELETE /api/v1/me/workflows/{workflow} with the body "null"; the answer is not read.
  ClientResult<void> delete_workflow(std::string_view workflow) const;
  // POST /api/v1/me/workflows/check with the schedule.
  ClientResult<records::RepeatCheck> check_schedule(
      const records::WorkflowSchedule& schedule) const;

  // POST /api/v1/models/{model}/predict on the ordinary client with "stream" and "cache" false;
  // the budget signal is read from the accepted answer's headers, then the body.
  ClientResult<PredictOutcome> predict(std::string_view model, std::string input,
                                       std::optional<PredictParameters> parameters) const;
  // The same request with "stream" true, on the streaming client, asking for an event stream;
  // the accepted answer (its headers carry the budget signal; its body is the caller's).
  ClientResult<base::http::Response> predict_stream(
      std::string_view model, std::string input, std::optional<PredictParameters> parameters) const;

  // GET /api/v1/me.
  ClientResult<records::MeResponse> me() const;
  // GET /api/v1/me/history: whether conversations are kept here, and those deleted on the portal.
  ClientResult<records::HistorySetting> history_setting() const;
  // GET /api/v1/me/delegation.
  ClientResult<records::DelegationAllowance> delegation_allowance() const;
  // POST /api/v1/feedback.
  ClientResult<records::FeedbackResponse> feedback(const FeedbackBody& body) const;
  // GET /api/v1/me/usage.
  ClientResult<records::UsageSummary> usage() const;
  // GET /api/v1/me/budget.
  ClientResult<records::BudgetSummary> budget() const;
  // PUT /api/v1/me/budget.
  ClientResult<records::BudgetSummary> set_budget(const records::BudgetSetting& setting) const;
  // GET /api/v1/me/budget/overview.
  ClientResult<records::BudgetOverview> budget_overview() const;
  // POST /api/v1/me/agent-token with the body {}.
  ClientResult<records::Minted> agent_token() const;
  // GET /api/v1/me/tokens.
  ClientResult<std::vector<records::TokenSummary>> tokens() const;
  // POST /api/v1/me/tokens with {"name": name}.
  ClientResult<records::IssuedToken> create_token(std::string_view name) const;
  // DELETE /api/v1/me/tokens/{token}, no body; the answer is not read.
  ClientResult<void> revoke_token(std::string_view token) const;

  // GET /api/v1/admin/models/placements, any JSON value.
  ClientResult<nlohmann::json> placements() const;
  // GET /api/v1/admin/models, any JSON value.
  ClientResult<nlohmann::json> admin_models() const;
  // POST /api/v1/admin/models with `registration` as it stands (its keys in its own order), any
  // JSON value.
  ClientResult<nlohmann::json> register_model_version(
      const nlohmann::ordered_json& registration) const;
  // DELETE /api/v1/admin/models/{model}?purge={true|false}[&version={version}], no body; the
  // answer's body as sent (empty for a 204), not read as any record.
  ClientResult<std::string> delete_model(std::string_view model, bool purge,
                                         std::optional<std::string_view> version) const;
  // POST /api/v1/admin/models/placements/want with {"model", "slot", "version"}, any JSON value.
  ClientResult<nlohmann::json> want_placement(std::string_view model, std::string_view slot,
                                              std::string_view version) const;

 private:
  ClientResult<void> send_unread(RequestBuilder builder) const;

  std::string base_url_;
  std::optional<std::string> token_;
  HttpClientOptions options_;
  base::http::Client client_;
  base::http::Client streaming_client_;
};

namespace sse {
// Sets the request header Accept to "text/event-stream".
RequestBuilder accept_event_stream(RequestBuilder builder);
}  // namespace sse

// The authorisation header value for `token`: "ApiKey {token}" when it starts with
// kPersonalTokenPrefix, else "Bearer {token}".
std::string authorization_value(std::string_view token);

}  // namespace zorvi::platform
