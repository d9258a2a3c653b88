// A fake of the platform's HTTP API for tests, on top of FakeServer (127.0.0.1, free port).
//
// It serves the account, model list, catalog, usage, budget (and overview), token, feedback and
// agent-token routes with canned records (replaceable), answers prediction requests from a
// scripted model (whole answers as a prediction record, streamed ones as server-sent events), and
// plays the local inference daemon's journal-preload route. Every request is recorded by the
// server. A test that wants another answer for a route registers it on `server()`: the latest
// matching route wins.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testkit/fake_server.h"

namespace zorvi::testkit {

// One prediction request as the fake saw it.
struct PredictCall {
  std::string model;  // the path segment, as sent (still percent-encoded)
  std::string input;
  bool stream = false;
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
  // Budget headers sent with every successful prediction answer (none: header left out).
  void budget_headers(std::optional<std::string> state, std::optional<std::string> fraction);
  std::vector<PredictCall> predict_calls() const;

  // The daemon's journal-preload preference.
  bool preload_enabled() const;

 private:
  Reply predict(const RecordedRequest& request);
  bool authorized(const RecordedRequest& request) const;
  void route(std::string method, PathMatch path, FakeServer::Handler handler);

  FakeServer server_;
  mutable std::mutex mutex_;
  std::optional<std::string> token_;
  std::vector<std::string> replies_;
  std::size_t next_reply_ = 0;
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
};

}  // namespace zorvi::testkit
