// A fake of the platform's HTTP API for tests, on top of FakeServer (127.0.0.1, free port).
//
// It serves the account, model list, catalog, usage, budget (and overview), token, feedback and
// agent-token routes with canned records (replaceable), the bar-promotion and media-reading
// routes of the coding tools, keeps workflows behind the workflow routes, answers prediction
// requests (an "input" text, or the agent turn's "messages") from a scripted model (whole answers
// as a prediction record, streamed ones as server-sent events),
// plays the local inference daemon's journal-preload route, signs people in by link, by password
// and by e-mail, and registers them. Every request is recorded by the server. A test that wants
// another answer for a route registers it on `server()`: the latest matching route wins.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testkit/fake_server.h"

namespace zorvi::testkit {

// One message of a prediction request that carries a conversation ("messages").
struct PredictMessage {
  std::string role;
  std::string content;
};

// One prediction request as the fake saw it: a plain "input" text or the agent's "messages".
struct PredictCall {
  std::string model;  // the path segment, as sent (still percent-encoded)
  std::string input;  // for a conversation: its last message
  bool stream = false;
  std::vector<PredictMessage> messages;
};

class FakePlatform {
 public:
  // Canned answers of the read routes (JSON texts).
  static constexpr std::string_view kMe =
      R"({"user_id":"u-1","name":"Ada Lovelace","permissions":["models:use","budget:read"],)"
      R"("auth_method":"token"})";
  static constexpr std::string_view kModels =
      R"({"models":[{"id":"zorvi-small","workers":1},{"id":"zorvi-large","workers":3}],)"
      R"("default":"zorvi-small"})";
  static constexpr std::string_view kUsage =
      R"({"org_id":"org-1","period_start":"2026-12-01","period_end":"2026-12-31",)"
      R"("accumulated":"12.50","monthly_budget":"100.00","currency":"USD",)"
      R"("budget_currency":"USD","requests":42,"tokens_in":1000,"tokens_out":2000,)"
      R"("energy_kwh":0.5,"electricity_usd":"0.07","by_node":[{"user_id":"u-1",)"
      R"("model_id":"zorvi-small","node":"n-1","requests":42,"tokens_in":1000,)"
      R"("tokens_out":2000,"energy_kwh":0.5,"electricity_usd":"0.07","cost_usd":"12.50"}]})";
  // The coding session's start: the history setting and the delegation allowance.
  static constexpr std::string_view kHistory = R"({"keeps":true,"deletions":[]})";
  static constexpr std::string_view kDelegation = R"({"depth":2,"standing":"member"})";
  // Laid out as a server might send it: keys out of order, odd spacing.
  static constexpr std::string_view kCatalog =
      R"({ "models" : [ {"name":"zorvi-small","vendor":"zorvi","context":8192},)"
      R"({"vendor":"acme","name":"acme-7b"} ], "generated":"2026-12-01"})";
  static constexpr std::string_view kBudgetOverview =
      R"({"org_name":"Acme","tile":{"rows":[{"policy":"monthly","spent_mtd":"$12.40",)"
      R"("mcp_accrual":null,"cap":"$100.00","remaining":"$87.60","used":"12%","state":"ok",)"
      R"("hard_cap":false,"resets":"2027-01-01","days_left":9,"projection":"$40.00",)"
      R"("daily_average":"$0.59","prior_month":"$35.10"}],"unreadable":false},"daily":[],)"
      R"("by_model":{"rows":[],"unreadable":false},"by_node":{"rows":[],"unreadable":false},)"
      R"("by_agent":{"rows":[],"unreadable":false},"by_token":{"rows":[],"unreadable":false},)"
      R"("by_member":{"rows":[],"unreadable":false},)"
      R"("by_provider":{"rows":[],"unreadable":false},)"
      R"("enforcement":{"hard_cap":false,"sentence":"Requests go on past the budget."},)"
      R"("can_edit":true,"form":{"monthly_budget":"100.00","currency":"USD","hard_cap":false},)"
      R"("invoices":{"rows":[],"unreadable":false}})";

  // The sandbox policy in force (its JSON form) and the policy routes' answers: GET
  // /api/v1/me/sandbox-policy answers version 3 of kPolicy, .../history policy_history(), PUT
  // answers kProposalApplied, the operators' list policy_proposals(), and a decision
  // {"approved":true,"version":5} or {"approved":false} as the body's "approve" says.
  static constexpr std::string_view kPolicy =
      R"({"files":{"read":["/data/reference"],"write":["{workspace}"]},"network":{"direct":[],)"
      R"("http":[{"host":"192.0.2.10","port":443,"methods":["GET"],"path":"/repos/"}]},)"
      R"("process":{"max_processes":256,"max_open_files":4096,"gpu":false}})";
  static constexpr std::string_view kProposalApplied = R"({"status":"applied","version":4})";
  // {"version": version, "policy": kPolicy`extra`}: `extra` adds members (",\"k\":v").
  static std::string policy_version(int version, std::string_view extra = {});
  static std::string policy_history();
  static std::string policy_proposals();

  // The model registry through the portal: GET /api/v1/admin/models answers kAdminModels, GET
  // .../placements kPlacements, POST .../placements/want {"accepted":true}, POST
  // /api/v1/admin/models {"registered": the body sent}, DELETE /api/v1/admin/models/{name}
  // {"retired": the name as it reached the server, "query": the query}.
  static constexpr std::string_view kAdminModels =
      R"({"models":[{"versions":["2026-03-02"],"name":"qwen3.5-2b","active":true}]})";
  static constexpr std::string_view kPlacements =
      R"([{"slot":"ws-01/chat","gpu":{"name":"L4","compute_capability":"8.9"},)"
      R"("wanted":{"model":"qwen3.5-2b","version":"2026-03-02"},"actual":{"model":"qwen3.5-2b",)"
      R"("version":"2026-02-10","state":"draining","since":"2026-03-02T10:00Z"}},)"
      R"({"slot":"ws-02/embed","gpu":null,"wanted":null,"actual":{"model":"e5","version":"1",)"
      R"("state":"failed","since":"2026-03-01T08:00Z","reason":"out of memory"}}])";
  // The agent bar after a promotion.
  static constexpr std::string_view kBar =
      R"({"revision":3,"agents":[{"id":"a1","title":"Fix the build","status":"running",)"
      R"("group":0,"ended":false,"steps_done":1,"steps_total":2}]})";
  // What the platform's model made of a media file.
  static constexpr std::string_view kMediaText =
      R"({"text":"A cat on a mat.","model":"vision-model","how":"seen"})";

  FakePlatform();
  FakePlatform(const FakePlatform&) = delete;
  FakePlatform& operator=(const FakePlatform&) = delete;

  FakeServer& server() { return server_; }
  // "http://127.0.0.1:PORT", followed by `path` when given.
  std::string url(std::string_view path = {}) const { return server_.url(path); }
  std::vector<RecordedRequest> requests() const { return server_.requests(); }

  // From now on every platform route (not the daemon's) answers 401 "unauthorized" unless it
  // carries "Authorization: Bearer {token}" or "Authorization: ApiKey {token}".
  void require_token(std::string token);

  // The scripted model: prediction requests take these replies in turn; the last one repeats.
  // Without a script the model answers "ok".
  void script(std::vector<std::string> replies);
  // A model that answers each request from what it was asked; it takes precedence over the
  // script. Called on the server's threads, one request at a time.
  using Responder = std::function<std::string(const PredictCall&)>;
  void respond_with(Responder responder);
  // The answers of the calls `held` picks (called under the fake's lock, with each call as it
  // comes) are made at once but sent only after the next release_held, or when the server stops;
  // the other calls are answered meanwhile.
  void hold_answers(std::function<bool(const PredictCall&)> held);
  void release_held();
  // The calls `refused` picks (called under the fake's lock, with each call as it comes) are
  // answered 400 "the model refused this request", a failure no caller tries again; they are
  // recorded as calls all the same.
  void refuse_answers(std::function<bool(const PredictCall&)> refused);
  // Budget headers sent with every successful prediction answer (none: header left out).
  void budget_headers(std::optional<std::string> state, std::optional<std::string> fraction);
  std::vector<PredictCall> predict_calls() const;

  // The daemon's journal-preload preference.
  bool preload_enabled() const;

  // ---- Workflows ----
  // A store of workflows behind the workflow routes. GET /api/v1/me/workflows answers the stored
  // list (empty at first). POST /api/v1/me/workflows stores the body with the id "wf-{n}" (n from
  // 1), `next_at` kWorkflowNextAt when it has a schedule, `paused` false, and answers it. PUT
  // .../{id} replaces that workflow's body members, POST .../{id}/pause sets its `paused` from
  // the body, POST .../{id}/run answers it, DELETE .../{id} removes it; an unknown id answers 404
  // without a body. POST /api/v1/me/workflows/check answers the body's rule and zone with
  // `next` from set_check_next (empty at first).
  static constexpr std::int64_t kWorkflowNextAt = 1772960400;  // 2026-03-08 09:00 UTC
  void set_workflows(std::string json_array);
  std::string workflows() const;
  void set_check_next(std::vector<std::int64_t> next);

  // ---- Sign-in (routes under /auth/, which never need a token) ----

  // The account a completed sign-in names.
  static constexpr std::string_view kSignedInUser =
      R"({"id":"u-1","username":"ada","email":"ada@example.com",)"
      R"("created_at":"2026-01-01T00:00:00Z"})";
  // A LoginResponse carrying `token` and kSignedInUser.
  static std::string login_response(std::string_view token);

  // The sign-in link. POST /auth/device/start answers it with the given timings;
  // POST /auth/device/token answers 202 for its device code until approve_device is called,
  // then a LoginResponse; any other device code gets 400 "unknown device code".
  struct DeviceLink {
    std::string device_code = "dev-code-1";
    std::string user_code = "WXYZ-1234";
    std::string verification_uri = "/device";
    std::string verification_uri_complete = "/device?code=WXYZ-1234";
    std::uint64_t expires_in = 600;
    std::uint64_t interval = 5;
  };
  void device_link(DeviceLink link);
  void approve_device(std::string token);

  // The account of POST /auth/login. A wrong name or password: 401 "invalid credentials". With a
  // `code`, a sign-in whose Cookie does not carry `remembered_device` needs that code: none gives
  // 401 "authenticator code required", another one 401 "invalid authenticator code". Success:
  // a LoginResponse carrying `token`; with remember_me also
  // "Set-Cookie: zorvi_known_device={issued_device}; Path=/; HttpOnly".
  struct PasswordAccount {
    std::string username = "ada";
    std::string password = "correct horse";
    std::optional<std::string> code;
    std::optional<std::string> remembered_device;
    std::string issued_device = "device-2";
    std::string token = "password-token";
  };
  void password_account(PasswordAccount account);

  // The e-mail sign-ins. POST /auth/magic-link/send with {"email"} answers
  // {"expires_in_minutes"}; POST /auth/magic-link/verify answers a LoginResponse carrying
  // `login_token` for {"token": `one_time_token`}, else 401 "invalid or expired token".
  // POST /auth/register with {"email"} answers {"sent":true}; POST /auth/register/complete answers
  // a LoginResponse carrying `login_token` for the right "code" and a password of at least 12
  // characters, else 400 "invalid code" or 400 "password too short".
  struct EmailAccount {
    std::uint64_t expires_in_minutes = 15;
    std::string one_time_token = "one-time-1";
    std::string code = "246810";
    std::string login_token = "email-token";
  };
  void email_account(EmailAccount account);

  // ---- The Terminal relay ----
  // Terminals live as the platform keeps them. A session attaching (POST
  // /api/v1/me/terminals/{id}/attach) opens its terminal, which keeps the body's folder, host and
  // model for the list, and gets a live event stream: every command posted to .../{id}/commands
  // (or given by page_command) becomes a "command" event with the command as its data, in order;
  // commands given while no stream is open wait for the next one. POST .../{id}/entries stores
  // the array's entries with seq 1, 2, …; GET .../{id}/stream sends the stored entries as "entry"
  // events ({"seq":n,"entry":…}), then each new one as it comes, and once the terminal has ended a
  // "closed" event and the end of the body. Both streams send a comment line every few seconds
  // while they have nothing else to say. A terminal ends when its session hangs up its command
  // stream and does not attach again within the grace (set_terminal_grace); attaching again opens
  // it once more. GET /api/v1/me/terminals lists the open terminals in the order they first
  // attached, "attached" while the session's stream is open. Posting a command to a terminal that
  // is not open, or following one never attached, answers 404. Ids are the path segments
  // percent-decoded.
  static constexpr std::chrono::milliseconds kTerminalGrace{500};
  void set_terminal_grace(std::chrono::milliseconds grace);
  // A command as the Terminal page sends it (its JSON text), to the terminal's session.
  void page_command(std::string_view id, std::string command_json);
  // The entries posted to the terminal so far, in seq order, each as compact JSON text.
  std::vector<std::string> terminal_entries(std::string_view id) const;
  // Waits until at least `n` entries were posted (or the time-out) and answers them all.
  std::vector<std::string> wait_terminal_entries(
      std::string_view id, std::size_t n,
      std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  // Waits until a session has attached and answers its terminal's id (empty on time-out); with
  // several, the first to attach.
  std::string wait_terminal(std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  // Waits until the session has attached at least `attaches` times and its stream is open.
  bool wait_session(std::string_view id, std::size_t attaches,
                    std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  // Ends the session's open command stream as a broken connection (the body stops short).
  void drop_session(std::string_view id);
  // The next attach requests of the terminal get these answers instead of a stream, in turn.
  void next_session_answers(std::string_view id, std::vector<Reply> answers);
  // The next follow requests (GET .../stream) of the terminal get these answers, in turn.
  void next_follow_answers(std::string_view id, std::vector<Reply> answers);

 private:
  struct Relay;
  void add_terminal_routes();
  Reply predict(const RecordedRequest& request);
  void add_sign_in_routes();
  void add_admin_routes();
  void add_workflow_routes();
  bool authorized(const RecordedRequest& request) const;
  void route(std::string method, PathMatch path, FakeServer::Handler handler);

  mutable std::mutex mutex_;
  std::optional<std::string> token_;
  std::vector<std::string> replies_;
  std::size_t next_reply_ = 0;
  Responder responder_;
  std::function<bool(const PredictCall&)> held_;
  std::function<bool(const PredictCall&)> refused_;
  std::uint64_t releases_ = 0;
  std::condition_variable_any release_;
  std::optional<std::string> budget_state_;
  std::optional<std::string> budget_fraction_;
  std::vector<PredictCall> predict_calls_;
  struct Token {
    std::string id;
    std::string name;
  };
  std::vector<Token> tokens_;
  int issued_ = 0;
  std::string budget_ = R"({"monthly_budget":"100.00","currency":"USD","hard_cap":false})";
  bool preload_ = false;
  std::optional<DeviceLink> device_link_;
  std::optional<std::string> approved_token_;
  std::optional<PasswordAccount> password_account_;
  EmailAccount email_account_;
  std::string workflows_ = "[]";
  int workflows_made_ = 0;
  std::vector<std::int64_t> check_next_;
  std::shared_ptr<Relay> relay_;
  // Last, so stopped first: no handler outlives what it uses, and an answer still held is let go.
  FakeServer server_;
};

}  // namespace zorvi::testkit
