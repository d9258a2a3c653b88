// The platform operations: one short method per endpoint over the helpers of http_client.cpp.
#include <string>

#include "base/json/writer.h"
#include "base/text/base64.h"
#include "base/text/percent.h"
#include "platform/http_client.h"

namespace zorvi::platform {
namespace {

using base::text::encode_component;

// The id is passed as a segment of its own, so it is percent-encoded: "a b/c" becomes "a%20b%2Fc"
// and its slash cannot split the path. An id that is no valid segment gives an error result
// instead, which the request carries on and returns unsent.
ClientResult<ApiPath> agent_path(std::string_view agent) {
  return ApiPath::of({"api", "v1", "me", "agents", "bar", agent});
}

// Works as agent_path does: "w 1" gives /api/v1/me/workflows/w%201, and an empty id is an error,
// so it cannot address the list itself.
ClientResult<ApiPath> workflow_path(std::string_view workflow) {
  return ApiPath::of({"api", "v1", "me", "workflows", workflow});
}

// Model names may hold slashes and spaces: "team/big model" gives
// /api/v1/models/team%2Fbig%20model/predict.
ClientResult<ApiPath> predict_path(std::string_view model) {
  return ApiPath::of({"api", "v1", "models", model, "predict"});
}

// A compact object of the members `fill` writes, in its order.
template <class F>
std::string object_body(F&& fill) {
  base::json::Writer w;
  base::json::RecordWriter record(w);
  fill(record);
  // The record has to be closed before `finish` takes the text out of the writer it writes to.
  record.end();
  // Nothing these bodies hold can fail to be written (invalid UTF-8 is replaced).
  return w.finish().value_or(std::string());
}

}  // namespace

// The word becomes the last path segment of agent_bar_action, so it is part of the wire format and
// must match the server's endpoint.
std::string_view bar_action_word(BarAction action) {
  switch (action) {
    case BarAction::Pause:
      return "pause";
    case BarAction::Resume:
      return "resume";
    case BarAction::End:
      return "end";
    case BarAction::Reopen:
      return "reopen";
  }
  // Reached only by a value that has no case above. With no `default` in the switch, compilers can
  // warn about an enumerator that was added without a word.
  return "pause";
}

// The three `field_if_set` members are left out when unset, not written as null: a plan with only
// a parent ends in `"parent":"p"}`. A step whose status is StepStatus::Unknown cannot be written,
// and bar_plan then fails before it sends anything.
void write_json(base::json::Writer& w, const BarPlanUpdate& body) {
  base::json::RecordWriter(w)
      .field("run_key", body.run_key)
      .field("goal", body.goal)
      .field("steps", body.steps)
      .field_if_set("terminal", body.terminal)
      .field_if_set("parent", body.parent)
      .field_if_set("finished", body.finished)
      .end();
}

// `ids` is written in the caller's order, which is what the request conveys. The ids are plain
// JSON strings here, so "a/1" stays as it is, unlike in a path.
void write_json(base::json::Writer& w, const BarOrder& body) {
  base::json::RecordWriter(w).field("group", body.group).field("ids", body.ids).end();
}

// `key` is written even when the caller left it at its default, while a missing score or comment
// drops its member: a body with only a run id gives {"run_id":"r1","key":"helpfulness"}.
void write_json(base::json::Writer& w, const FeedbackBody& body) {
  base::json::RecordWriter(w)
      .field("run_id", body.run_id)
      .field("key", body.key)
      .field_if_set("score", body.score)
      .field_if_set("comment", body.comment)
      .end();
}

// Decodes the answer as a whole record, so a body that lacks a required member, such as
// `model_id`, is an error even when `output` is there.
ClientResult<records::PredictResponse> read_predict_response(base::http::Response& response,
                                                             std::size_t limit) {
  return read_json_body(response, record_reader<records::PredictResponse>(), limit);
}

ClientResult<nlohmann::json> HttpClient::catalog() const {
  return get_json<nlohmann::json>("/api/v1/catalog");
}

// One answer holds both the list and the default; running_models and default_model each fetch it
// anew and take their part of it.
ClientResult<records::AvailableModels> HttpClient::available_models() const {
  return get_json<records::AvailableModels>("/api/v1/me/models");
}

ClientResult<std::vector<records::AvailableModel>> HttpClient::running_models() const {
  auto models = available_models();
  if (!models) return std::unexpected(std::move(models.error()));
  return std::move(models->models);
}

ClientResult<std::string> HttpClient::default_model() const {
  auto models = available_models();
  if (!models) return std::unexpected(std::move(models.error()));
  // A list of models is not enough: an answer without a default fails with kNoDefaultModel even if
  // it names running models, and no model is picked from the list instead.
  if (!models->default_model)
    return std::unexpected(ClientError::other(std::string(kNoDefaultModel)));
  return std::move(*models->default_model);
}

// The file's bytes may be anything, which a JSON string cannot hold, so they travel as base64: the
// four bytes 89 50 4E 47 become "iVBORw==". The body is thus about a third larger than the file.
ClientResult<records::MediaText> HttpClient::read_media(std::string_view name,
                                                        std::string_view content_type,
                                                        std::string_view bytes) const {
  const std::string body = object_body([&](base::json::RecordWriter& r) {
    r.field("name", name)
        .field("content_type", content_type)
        .field("data_base64", base::text::base64_encode(bytes));
  });
  return send_for_json<records::MediaText>(
      plain_request("POST", "/api/v1/me/media/read").json_body(body));
}

ClientResult<records::Bar> HttpClient::agent_bar() const {
  return get_json<records::Bar>("/api/v1/me/agents/bar");
}

// Everything the server needs is in the path, so the POST has neither a body nor a Content-Type:
// Pause on "x" goes to .../bar/x/pause.
ClientResult<records::Bar> HttpClient::agent_bar_action(std::string_view agent,
                                                        BarAction action) const {
  return send_for_json<records::Bar>(
      plain_request("POST", below(agent_path(agent), {bar_action_word(action)})));
}

ClientResult<records::Bar> HttpClient::promote_bar_agent(
    std::string_view agent, std::optional<std::string_view> by_run) const {
  // Without a run there is no query at all. The run id is encoded because "&" and "=" would
  // otherwise start new parameters: "r&1=2" gives "?by_run=r%261%3D2".
  const std::string query = by_run ? "?by_run=" + encode_component(*by_run) : std::string();
  return send_for_json<records::Bar>(
      plain_request("POST", below(agent_path(agent), {"promote"}), query));
}

// Unlike bar_plan, this does not ask for a resend, since a second copy could start the same work
// twice.
ClientResult<records::Bar> HttpClient::bar_work(std::string_view text) const {
  const std::string body = object_body([&](base::json::RecordWriter& r) { r.field("text", text); });
  return send_for_json<records::Bar>(
      plain_request("POST", "/api/v1/me/agents/bar/work").json_body(body));
}

ClientResult<records::Bar> HttpClient::bar_plan(const BarPlanUpdate& update) const {
  // A plan carries its run's whole checklist: a second copy changes nothing, so a post lost with
  // a kept-alive connection that closed before any answer goes again at once.
  return send_for_json<records::Bar>(plain_request("POST", "/api/v1/me/agents/bar/plan")
                                         .json(update)
                                         .resend(base::http::Resend::Allowed));
}

// `send_json` takes the struct itself, which is turned into the body by its write_json above.
ClientResult<records::Bar> HttpClient::bar_order(const BarOrder& order) const {
  return send_json<records::Bar>("PUT", "/api/v1/me/agents/bar/order", order);
}

ClientResult<records::Bar> HttpClient::rename_bar_agent(std::string_view agent,
                                                        std::string_view title) const {
  const std::string body =
      object_body([&](base::json::RecordWriter& r) { r.field("title", title); });
  return send_for_json<records::Bar>(plain_request("PATCH", agent_path(agent)).json_body(body));
}

// Both ids become path segments and either one can fail the request: "w/1" sent to "a?2" gives
// .../bar/w%2F1/send/a%3F2. Unencoded, the "?" would begin a query.
ClientResult<records::Bar> HttpClient::send_bar_agent(std::string_view agent,
                                                      std::string_view to) const {
  return send_for_json<records::Bar>(
      plain_request("POST", below(agent_path(agent), {"send", to})));
}

// Success means that the server accepted the request, not that events have arrived. The body comes
// back unread, for the caller to take events from while the stream runs.
ClientResult<base::http::Response> HttpClient::bar_stream() const {
  return send_checked(
      sse::accept_event_stream(stream_request("GET", "/api/v1/me/agents/bar/stream")));
}

ClientResult<records::PolicyVersion> HttpClient::sandbox_policy() const {
  return get_json<records::PolicyVersion>("/api/v1/me/sandbox-policy");
}

// The answer is a JSON array at the top level, so the list reader is named here; the calls that
// give no reader decode a single record.
ClientResult<std::vector<records::PolicyVersion>> HttpClient::sandbox_policy_history() const {
  return get_json<std::vector<records::PolicyVersion>>("/api/v1/me/sandbox-policy/history",
                                                       &records::PolicyVersion::list_from_json);
}

ClientResult<std::vector<records::PolicyProposal>> HttpClient::policy_proposals() const {
  return get_json<std::vector<records::PolicyProposal>>("/api/v1/admin/sandbox-policy/proposals",
                                                        &records::PolicyProposal::list_from_json);
}

// The policy brings its own JSON text, so it goes in through `json_body` as it is. The outcome has
// to be looked at, because it carries a status as well as the version.
ClientResult<records::ProposalOutcome> HttpClient::propose_sandbox_policy(
    const sandbox::Policy& policy) const {
  return send_for_json<records::ProposalOutcome>(
      plain_request("PUT", "/api/v1/me/sandbox-policy").json_body(policy.to_json()));
}

// Approving and refusing use the same endpoint; only the flag in the body tells them apart.
ClientResult<records::DecidedProposal> HttpClient::decide_policy_proposal(std::string_view proposal,
                                                                          bool approve) const {
  const std::string body =
      object_body([&](base::json::RecordWriter& r) { r.field("approve", approve); });
  return send_for_json<records::DecidedProposal>(
      plain_request("POST",
                    ApiPath::of({"api", "v1", "admin", "sandbox-policy", "proposals", proposal}))
          .json_body(body));
}

ClientResult<std::vector<records::WorkflowView>> HttpClient::list_workflows() const {
  return get_json<std::vector<records::WorkflowView>>("/api/v1/me/workflows",
                                                      &records::WorkflowView::list_from_json);
}

// `to_json` writes an unset schedule or source agent as null, not as a missing member.
ClientResult<records::WorkflowView> HttpClient::create_workflow(
    const records::NewWorkflow& workflow) const {
  return send_for_json<records::WorkflowView>(
      plain_request("POST", "/api/v1/me/workflows").json_body(workflow.to_json()));
}

// Sends the same full body as create_workflow, so a member the caller leaves unset goes out as
// null. Start from the current values to change just one of them.
ClientResult<records::WorkflowView> HttpClient::replace_workflow(
    std::string_view workflow, const records::NewWorkflow& body) const {
  return send_for_json<records::WorkflowView>(
      plain_request("PUT", workflow_path(workflow)).json_body(body.to_json()));
}

// Also resumes: `paused` false goes to the same /pause path with {"paused":false}.
ClientResult<records::WorkflowView> HttpClient::pause_workflow(std::string_view workflow,
                                                               bool paused) const {
  const std::string body =
      object_body([&](base::json::RecordWriter& r) { r.field("paused", paused); });
  return send_for_json<records::WorkflowView>(
      plain_request("POST", below(workflow_path(workflow), {"pause"})).json_body(body));
}

// The answer's body is not read, so its status alone decides. No resend is asked for: a second
// copy would start a second run.
ClientResult<void> HttpClient::run_workflow(std::string_view workflow) const {
  return send_unread(plain_request("POST", below(workflow_path(workflow), {"run"})));
}

// A default-constructed nlohmann::json is null, so this DELETE carries the four-byte body `null`
// with a JSON Content-Type, whereas revoke_token sends no body.
ClientResult<void> HttpClient::delete_workflow(std::string_view workflow) const {
  return send_unread(plain_request("DELETE", workflow_path(workflow)).json(nlohmann::json()));
}

ClientResult<records::RepeatCheck> HttpClient::check_schedule(
    const records::WorkflowSchedule& schedule) const {
  return send_for_json<records::RepeatCheck>(
      plain_request("POST", "/api/v1/me/workflows/check").json_body(schedule.to_json()));
}

ClientResult<PredictOutcome> HttpClient::predict(
    std::string_view model, std::string input, std::optional<PredictParameters> parameters) const {
  const PredictRequest body{.input = std::move(input), .parameters = std::move(parameters)};
  // A model call may go again when a kept-alive connection drops it before any answer, so the
  // caller does not see that loss as an error.
  auto response = send_checked(plain_request("POST", predict_path(model))
                                   .json_body(predict_body(body))
                                   .resend(base::http::Resend::Allowed));
  if (!response) return std::unexpected(std::move(response.error()));
  // The budget signal comes from the headers and the record from the body. It is empty when the
  // answer names no budget state, and it is dropped when the record cannot be decoded.
  std::optional<BudgetSignal> budget = BudgetSignal::from_headers(response->headers());
  auto record = read_predict_response(*response, options().answer_body_limit);
  if (!record) return std::unexpected(std::move(record.error()));
  return PredictOutcome{std::move(*record), std::move(budget)};
}

// `stream` in the body asks the model for events and the Accept header asks for the matching
// format. A refusal such as a 402 is returned here, before any event is read; the caller takes the
// budget signal from the response's headers.
ClientResult<base::http::Response> HttpClient::predict_stream(
    std::string_view model, std::string input, std::optional<PredictParameters> parameters) const {
  const PredictRequest body{
      .input = std::move(input), .parameters = std::move(parameters), .stream = true};
  return send_checked(sse::accept_event_stream(stream_request("POST", predict_path(model))
                                                   .json_body(predict_body(body))
                                                   .resend(base::http::Resend::Allowed)));
}

ClientResult<records::MeResponse> HttpClient::me() const {
  return get_json<records::MeResponse>("/api/v1/me");
}

ClientResult<records::FeedbackResponse> HttpClient::feedback(const FeedbackBody& body) const {
  return send_json<records::FeedbackResponse>("POST", "/api/v1/feedback", body);
}

ClientResult<records::UsageSummary> HttpClient::usage() const {
  return get_json<records::UsageSummary>("/api/v1/me/usage");
}

ClientResult<records::BudgetSummary> HttpClient::budget() const {
  return get_json<records::BudgetSummary>("/api/v1/me/budget");
}

ClientResult<records::BudgetSummary> HttpClient::set_budget(
    const records::BudgetSetting& setting) const {
  return send_for_json<records::BudgetSummary>(
      plain_request("PUT", "/api/v1/me/budget").json_body(setting.to_json()));
}

ClientResult<records::HistorySetting> HttpClient::history_setting() const {
  return get_json<records::HistorySetting>("/api/v1/me/history");
}

ClientResult<records::DelegationAllowance> HttpClient::delegation_allowance() const {
  return get_json<records::DelegationAllowance>("/api/v1/me/delegation");
}

ClientResult<records::BudgetOverview> HttpClient::budget_overview() const {
  return get_json<records::BudgetOverview>("/api/v1/me/budget/overview");
}

// Sends an empty object, not an empty body, so that the request has a JSON Content-Type.
ClientResult<records::Minted> HttpClient::agent_token() const {
  return send_for_json<records::Minted>(
      plain_request("POST", "/api/v1/me/agent-token").json_body("{}"));
}

ClientResult<std::vector<records::TokenSummary>> HttpClient::tokens() const {
  return get_json<std::vector<records::TokenSummary>>("/api/v1/me/tokens",
                                                      &records::TokenSummary::list_from_json);
}

// Not marked for resend, because a second copy would issue a second token.
ClientResult<records::IssuedToken> HttpClient::create_token(std::string_view name) const {
  const std::string body = object_body([&](base::json::RecordWriter& r) { r.field("name", name); });
  return send_for_json<records::IssuedToken>(
      plain_request("POST", "/api/v1/me/tokens").json_body(body));
}

// Any success status will do, with or without a body. Revoking the same token twice is an error if
// the server answers 404 the second time.
ClientResult<void> HttpClient::revoke_token(std::string_view token) const {
  return send_unread(plain_request("DELETE", ApiPath::of({"api", "v1", "me", "tokens", token})));
}

// Returned as plain JSON, so an array and an object are both accepted and the caller has to check
// the shape.
ClientResult<nlohmann::json> HttpClient::placements() const {
  return get_json<nlohmann::json>("/api/v1/admin/models/placements");
}

ClientResult<nlohmann::json> HttpClient::admin_models() const {
  return get_json<nlohmann::json>("/api/v1/admin/models");
}

ClientResult<nlohmann::json> HttpClient::register_model_version(
    const nlohmann::ordered_json& registration) const {
  // The arguments ask for compact output (-1), leave the indent character unused, keep non-ASCII
  // text unescaped, and replace invalid UTF-8. With the default handler `dump` would throw on such
  // text.
  return send_for_json<nlohmann::json>(
      plain_request("POST", "/api/v1/admin/models")
          .json_body(registration.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
}

// Returns the answer's text unparsed, so a body that is not JSON is no error.
ClientResult<std::string> HttpClient::delete_model(std::string_view model, bool purge,
                                                   std::optional<std::string_view> version) const {
  // `purge` is written in both cases, so the "?" is already there and the version can be added
  // with "&": "?purge=false&version=1.0".
  std::string query = purge ? "?purge=true" : "?purge=false";
  if (version) query += "&version=" + encode_component(*version);
  auto response = send_checked(
      plain_request("DELETE", ApiPath::of({"api", "v1", "admin", "models", model}), query));
  if (!response) return std::unexpected(std::move(response.error()));
  return read_whole_body(*response, options().answer_body_limit);
}

ClientResult<nlohmann::json> HttpClient::want_placement(std::string_view model,
                                                        std::string_view slot,
                                                        std::string_view version) const {
  // The slot travels in the body, so "ws-01/chat" keeps its slash and needs no encoding.
  const std::string body = object_body([&](base::json::RecordWriter& r) {
    r.field("model", model).field("slot", slot).field("version", version);
  });
  return send_for_json<nlohmann::json>(
      plain_request("POST", "/api/v1/admin/models/placements/want").json_body(body));
}

}  // namespace zorvi::platform
