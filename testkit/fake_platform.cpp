/*
 * Answers HTTP requests from canned JSON and from small in-memory stores that a test fills and
 * reads back through the public methods. Handlers registered through route run behind a token
 * check made when the request arrives; the journal-preload and /auth/ handlers go to the server
 * directly and skip it. State that changes sits behind mutex_, which is not recursive: authorized
 * gives it back before a handler takes it, and the callbacks a test supplies for predictions run
 * while it is held. A prediction is recorded first, then answered from the responder, the script
 * or "ok", and may keep its finished answer back until release_held.
 */
#include "testkit/fake_platform.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "base/sync/task.h"
#include "base/text/percent.h"

namespace zorvi::testkit {
namespace {

using nlohmann::json;

// The words of `text`, each but the first with the blank before it: how the model streams.
std::vector<std::string> stream_pieces(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    // The search starts one past `start` because, after the first piece, `start` is itself a
    // blank; searching from `start` would find it again and never advance. "It is done" gives
    // "It", " is", " done", which join back to the exact text. Empty text gives no pieces.
    std::size_t next = text.find(' ', start + 1);
    if (next == std::string::npos) next = text.size();
    out.push_back(text.substr(start, next - start));
    start = next;
  }
  return out;
}

// Compact JSON text. The replace handler puts U+FFFD in place of invalid UTF-8, where the default
// handler would throw inside a request handler.
std::string dump(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

FakePlatform::FakePlatform() {
  route("GET", "/api/v1/me", [](const RecordedRequest&) { return reply_json(200, kMe); });
  route("GET", "/api/v1/me/models",
        [](const RecordedRequest&) { return reply_json(200, kModels); });
  route("GET", "/api/v1/me/usage", [](const RecordedRequest&) { return reply_json(200, kUsage); });
  route("GET", "/api/v1/me/history",
        [](const RecordedRequest&) { return reply_json(200, kHistory); });
  route("GET", "/api/v1/me/delegation",
        [](const RecordedRequest&) { return reply_json(200, kDelegation); });
  route("GET", "/api/v1/me/budget/overview",
        [](const RecordedRequest&) { return reply_json(200, kBudgetOverview); });
  route("GET", "/api/v1/me/budget", [this](const RecordedRequest&) {
    std::lock_guard lock(mutex_);
    return reply_json(200, budget_);
  });
  route("PUT", "/api/v1/me/budget", [this](const RecordedRequest& request) {
    // With exceptions off, a malformed body parses to a discarded value, which is not an object,
    // so this one check covers both bad JSON and JSON of another kind. The other handlers here
    // read their bodies the same way.
    const json body = json::parse(request.body, nullptr, false);
    if (!body.is_object()) return reply(400, "bad budget");
    std::lock_guard lock(mutex_);
    // The budget is rebuilt from the body alone, so a member left out falls back to its default
    // and does not keep its earlier value: {"monthly_budget":"50.00"} stores an empty currency and
    // a hard_cap of false. Other members of the body are dropped.
    budget_ = dump(json{{"monthly_budget", body.value("monthly_budget", json())},
                        {"currency", body.value("currency", "")},
                        {"hard_cap", body.value("hard_cap", false)}});
    return reply_json(200, budget_);
  });
  route("GET", "/api/v1/me/tokens", [this](const RecordedRequest&) {
    std::lock_guard lock(mutex_);
    json list = json::array();
    for (const Token& t : tokens_) {
      list.push_back({{"id", t.id}, {"name", t.name}, {"prefix", "zorvi_pat_" + t.id}});
    }
    return reply_json(200, dump(list));
  });
  route("POST", "/api/v1/me/tokens", [this](const RecordedRequest& request) {
    const json body = json::parse(request.body, nullptr, false);
    if (!body.is_object() || !body.contains("name") || !body["name"].is_string()) {
      return reply(400, "a token needs a name");
    }
    std::lock_guard lock(mutex_);
    // Tokens, agent tokens and feedback draw on the same counter, so their numbers have gaps: a
    // token t-1, then feedback fb-2, then a token t-3. A deleted token's number is not used again.
    Token token{"t-" + std::to_string(++issued_), body["name"].get<std::string>()};
    tokens_.push_back(token);
    // The secret appears in this answer only; the list route gives the id, name and prefix.
    return reply_json(200, dump(json{{"id", token.id},
                                     {"name", token.name},
                                     {"secret", "zorvi_pat_secret" + token.id}}));
  });
  route("DELETE", PathMatch::prefix("/api/v1/me/tokens/"), [this](const RecordedRequest& request) {
    // Everything after the prefix is the id, compared as it was sent, without percent-decoding.
    const std::string id = request.path.substr(std::string_view("/api/v1/me/tokens/").size());
    std::lock_guard lock(mutex_);
    for (auto it = tokens_.begin(); it != tokens_.end(); ++it) {
      if (it->id == id) {
        // Erasing invalidates the iterator, so the handler has to return before the loop steps on.
        tokens_.erase(it);
        return Reply(204);
      }
    }
    return reply(404, "no such token");
  });
  route("POST", "/api/v1/me/agent-token", [this](const RecordedRequest&) {
    std::lock_guard lock(mutex_);
    return reply_json(200, R"({"token":"minted-)" + std::to_string(++issued_) + "\"}");
  });
  route("GET", "/api/v1/catalog", [](const RecordedRequest&) { return reply_json(200, kCatalog); });
  route("POST", "/api/v1/feedback", [this](const RecordedRequest& request) {
    const json body = json::parse(request.body, nullptr, false);
    if (!body.is_object() || !body.contains("run_id")) return reply(400, "feedback needs a run");
    std::lock_guard lock(mutex_);
    return reply_json(200, R"({"feedback_id":"fb-)" + std::to_string(++issued_) + "\"}");
  });
  add_admin_routes();
  add_workflow_routes();
  add_terminal_routes();
  route("POST", PathMatch::regex("/api/v1/models/[^/]+/predict"),
        [this](const RecordedRequest& request) { return predict(request); });
  // The coding session's platform tools: promoting a sub-agent to the bar, reading a media file.
  route("POST", PathMatch::regex("/api/v1/me/agents/bar/[^/]+/promote"),
        [](const RecordedRequest&) { return reply_json(200, kBar); });
  route("POST", "/api/v1/me/media/read",
        [](const RecordedRequest&) { return reply_json(200, kMediaText); });

  // The daemon takes the user token in its own header, never an Authorization header.
  auto preference = [this](const RecordedRequest& request) {
    // GET and PUT share this handler. The header only has to be present; its value is not compared
    // with the token of require_token.
    if (!request.header("x-zorvi-user-token")) return reply(401, "user token required");
    std::lock_guard lock(mutex_);
    if (request.method == "PUT") {
      const json body = json::parse(request.body, nullptr, false);
      if (!body.is_object() || !body.contains("enabled") || !body["enabled"].is_boolean()) {
        return reply(400, "enabled must be a boolean");
      }
      // PUT changes the preference and then falls into the same answer as GET, so a client reads
      // back what it has just set.
      preload_ = body["enabled"].get<bool>();
    }
    return reply_json(200,
                      preload_ ? R"({"preload_enabled":true})" : R"({"preload_enabled":false})");
  };
  server_.on("GET", "/api/v1/me/journal-preload", preference);
  server_.on("PUT", "/api/v1/me/journal-preload", preference);
  add_sign_in_routes();
}

// The user record is parsed so that it nests as an object and not as a quoted string. Takes no
// lock, which lets handlers call it while they hold mutex_.
std::string FakePlatform::login_response(std::string_view token) {
  return dump(
      json{{"token", token}, {"expires_at", 1900000000}, {"user", json::parse(kSignedInUser)}});
}

void FakePlatform::device_link(DeviceLink link) {
  std::lock_guard lock(mutex_);
  device_link_ = std::move(link);
  // A new link starts out pending, so approve_device has to come after device_link; an approval
  // given before it is lost here.
  approved_token_.reset();
}

void FakePlatform::approve_device(std::string token) {
  std::lock_guard lock(mutex_);
  approved_token_ = std::move(token);
}

void FakePlatform::password_account(PasswordAccount account) {
  std::lock_guard lock(mutex_);
  password_account_ = std::move(account);
}

void FakePlatform::email_account(EmailAccount account) {
  std::lock_guard lock(mutex_);
  email_account_ = std::move(account);
}

void FakePlatform::add_sign_in_routes() {
  server_.on("POST", "/auth/magic-link/send", [this](const RecordedRequest& request) {
    const json body = json::parse(request.body, nullptr, false);
    if (!body.is_object() || !body.contains("email")) return reply(400, "an e-mail is needed");
    std::lock_guard lock(mutex_);
    return reply_json(200, dump(json{{"expires_in_minutes", email_account_.expires_in_minutes}}));
  });
  server_.on("POST", "/auth/magic-link/verify", [this](const RecordedRequest& request) {
    const json body = json::parse(request.body, nullptr, false);
    std::lock_guard lock(mutex_);
    // The object check comes first because value() throws on anything that is not an object. The
    // same order matters in the handlers below.
    if (!body.is_object() || body.value("token", "") != email_account_.one_time_token) {
      return reply_json(401, R"({"error":"invalid or expired token"})");
    }
    return reply_json(200, login_response(email_account_.login_token));
  });
  server_.on("POST", "/auth/register", [](const RecordedRequest& request) {
    const json body = json::parse(request.body, nullptr, false);
    if (!body.is_object() || !body.contains("email")) return reply(400, "an e-mail is needed");
    // Nothing is stored: the completing route checks only the code and password, not whether this
    // route was called before.
    return reply_json(200, R"({"sent":true})");
  });
  server_.on("POST", "/auth/register/complete", [this](const RecordedRequest& request) {
    const json body = json::parse(request.body, nullptr, false);
    std::lock_guard lock(mutex_);
    if (!body.is_object() || body.value("code", "") != email_account_.code) {
      return reply_json(400, R"({"error":"invalid code"})");
    }
    // The code is checked before the password, so a request with both wrong hears about the code.
    // The length counts bytes: 11 is refused, 12 is accepted.
    if (body.value("password", "").size() < 12) {
      return reply_json(400, R"({"error":"password too short"})");
    }
    return reply_json(200, login_response(email_account_.login_token));
  });
  server_.on("POST", "/auth/device/start", [this](const RecordedRequest&) {
    std::lock_guard lock(mutex_);
    // Without a link set by the test, the first start creates the default one. It leaves an
    // approval alone, so approve_device may be called before the start and the first poll then
    // succeeds.
    if (!device_link_) device_link_.emplace();
    const DeviceLink& link = *device_link_;
    return reply_json(200, dump(json{{"device_code", link.device_code},
                                     {"user_code", link.user_code},
                                     {"verification_uri", link.verification_uri},
                                     {"verification_uri_complete", link.verification_uri_complete},
                                     {"expires_in", link.expires_in},
                                     {"interval", link.interval}}));
  });
  server_.on("POST", "/auth/device/token", [this](const RecordedRequest& request) {
    const json body = json::parse(request.body, nullptr, false);
    std::lock_guard lock(mutex_);
    // Until a link exists, even the default device code is unknown; a client has to call the start
    // route first unless the test has set a link.
    if (!device_link_ || !body.is_object() ||
        body.value("device_code", "") != device_link_->device_code) {
      return reply(400, "unknown device code");
    }
    // Pending is a 202 and not an error, which tells a polling client to ask again. The approval
    // is not used up, so later polls get the token as well.
    if (!approved_token_) return reply_json(202, R"({"status":"pending"})");
    return reply_json(200, login_response(*approved_token_));
  });
  server_.on("POST", "/auth/login", [this](const RecordedRequest& request) {
    const json body = json::parse(request.body, nullptr, false);
    std::lock_guard lock(mutex_);
    if (!password_account_) password_account_.emplace();
    const PasswordAccount& account = *password_account_;
    if (!body.is_object() || body.value("username_or_email", "") != account.username ||
        body.value("password", "") != account.password) {
      return reply_json(401, R"({"error":"invalid credentials"})");
    }
    const auto cookie = request.header("Cookie");
    // The device counts as remembered only when the account names one and the Cookie header is
    // exactly this one pair.
    const bool remembered = account.remembered_device && cookie &&
                            *cookie == "zorvi_known_device=" + *account.remembered_device;
    if (account.code && !remembered) {
      // A missing code and a wrong one are told apart by the error text alone, since both are 401;
      // a client needs the first to know that it should ask for a code.
      if (!body.contains("code"))
        return reply_json(401, R"({"error":"authenticator code required"})");
      if (body.value("code", "") != *account.code) {
        return reply_json(401, R"({"error":"invalid authenticator code"})");
      }
    }
    Reply answer = reply_json(200, login_response(account.token));
    if (body.value("remember_me", false)) {
      // The cookie carries issued_device, while later sign-ins are checked against
      // remembered_device, which this handler leaves as it is. For the cookie to spare the code
      // next time, the test sets remembered_device to the same value.
      answer.header("Set-Cookie",
                    "zorvi_known_device=" + account.issued_device + "; Path=/; HttpOnly");
    }
    return answer;
  });
}

// Plain text splicing, with no parsing or escaping: `extra` has to be empty or start with a comma
// and hold complete members, or the result is not JSON.
std::string FakePlatform::policy_version(int version, std::string_view extra) {
  return R"({"version":)" + std::to_string(version) + R"(,"policy":)" + std::string(kPolicy) +
         std::string(extra) + "}";
}

// Newest first, and the newest is version 3, the one the policy route reports as in force. The
// entries thin out on purpose of coverage: version 2 has no approver, version 1 neither approver
// nor time.
std::string FakePlatform::policy_history() {
  return "[" + policy_version(3, R"(,"applied_at":"2026-12-01T09:00:00Z","approved_by":"ops")") +
         "," + policy_version(2, R"(,"applied_at":"2026-11-02T08:00:00Z")") + "," +
         policy_version(1) + "]";
}

// The proposal builds on version 2 while version 3 is in force, so a client meets one whose base
// has been superseded.
std::string FakePlatform::policy_proposals() {
  return R"([{"id":"prop-1","user_id":"u-2","base_version":2,"policy":)" + std::string(kPolicy) +
         R"(,"widenings":[{"allows":"GPU use","example":"a process that opens the GPU"},)"
         R"({"allows":"256 more processes","example":"process 257"}],)"
         R"("proposed_at":"2026-12-10T12:00:00Z"}])";
}

// These handlers keep no state: after a PUT answers version 4 or a proposal is approved as version
// 5, the policy route still answers version 3, and a registered or retired model does not change
// the model list.
void FakePlatform::add_admin_routes() {
  route("GET", "/api/v1/me/sandbox-policy", [](const RecordedRequest&) {
    return reply_json(200, policy_version(3, R"(,"applied_at":"2026-12-01T09:00:00Z")"));
  });
  route("GET", "/api/v1/me/sandbox-policy/history",
        [](const RecordedRequest&) { return reply_json(200, policy_history()); });
  route("PUT", "/api/v1/me/sandbox-policy",
        [](const RecordedRequest&) { return reply_json(200, kProposalApplied); });
  route("GET", "/api/v1/admin/sandbox-policy/proposals",
        [](const RecordedRequest&) { return reply_json(200, policy_proposals()); });
  route("POST", PathMatch::prefix("/api/v1/admin/sandbox-policy/proposals/"),
        [](const RecordedRequest& request) {
          // The proposal's id is not looked at, so a decision on any path under the prefix is
          // answered. The type is checked first because get<bool>() throws on other types.
          const json body = json::parse(request.body, nullptr, false);
          if (!body.is_object() || !body.contains("approve") || !body["approve"].is_boolean()) {
            return reply(400, "approve must be a boolean");
          }
          return reply_json(200, body["approve"].get<bool>() ? R"({"approved":true,"version":5})"
                                                             : R"({"approved":false})");
        });
  route("GET", "/api/v1/admin/models",
        [](const RecordedRequest&) { return reply_json(200, kAdminModels); });
  route("POST", "/api/v1/admin/models", [](const RecordedRequest& request) {
    const json body = json::parse(request.body, nullptr, false);
    if (!body.is_object()) return reply(400, "a registration is an object");
    return reply_json(200, dump(json{{"registered", body}}));
  });
  route("DELETE", PathMatch::prefix("/api/v1/admin/models/"), [](const RecordedRequest& request) {
    // The name runs to the end of the path, slashes included: a DELETE of .../models/a/b reports
    // "a/b" as retired.
    const std::string name = request.path.substr(std::string_view("/api/v1/admin/models/").size());
    return reply_json(200, dump(json{{"retired", name}, {"query", request.query}}));
  });
  route("GET", "/api/v1/admin/models/placements",
        [](const RecordedRequest&) { return reply_json(200, kPlacements); });
  route("POST", "/api/v1/admin/models/placements/want",
        [](const RecordedRequest&) { return reply_json(200, R"({"accepted":true})"); });
}

// The store is one JSON text. Each change parses it, edits the list and writes it back under a
// single lock, so two requests at once cannot lose each other's change. ordered_json keeps the
// members in the order they were sent.
void FakePlatform::add_workflow_routes() {
  static constexpr std::string_view kPath = "/api/v1/me/workflows";
  route("GET", std::string(kPath), [this](const RecordedRequest&) {
    std::lock_guard lock(mutex_);
    return reply_json(200, workflows_);
  });
  route("POST", std::string(kPath) + "/check", [this](const RecordedRequest& request) {
    const json body = json::parse(request.body, nullptr, false);
    if (!body.is_object()) return reply(400, "bad schedule");
    std::lock_guard lock(mutex_);
    // The schedule is not worked out here: every rule and zone gets the same times, those the test
    // gave to set_check_next.
    return reply_json(200, dump(json{{"rule", body.value("rule", "")},
                                     {"zone", body.value("zone", "")},
                                     {"next", check_next_}}));
  });
  route("POST", std::string(kPath), [this](const RecordedRequest& request) {
    nlohmann::ordered_json body = nlohmann::ordered_json::parse(request.body, nullptr, false);
    if (!body.is_object()) return reply(400, "bad workflow");
    std::lock_guard lock(mutex_);
    // The id is put in first so that it leads the stored record. The counter only goes up, so
    // deleting wf-1 does not make the next workflow wf-1 again.
    nlohmann::ordered_json made = {{"id", "wf-" + std::to_string(++workflows_made_)}};
    made.update(body);
    // A missing schedule and a null one both give a null next_at; any other value, whatever it
    // says, gives kWorkflowNextAt. Set after the merge, like `paused` below, so the body cannot
    // choose either.
    made["next_at"] = body.value("schedule", nlohmann::ordered_json()).is_null()
                          ? nlohmann::ordered_json()
                          : nlohmann::ordered_json(kWorkflowNextAt);
    made["paused"] = false;
    auto list = nlohmann::ordered_json::parse(workflows_);
    list.push_back(made);
    workflows_ = list.dump();
    return reply_json(200, made.dump());
  });
  // PUT, pause, run and DELETE of one stored workflow.
  auto one = [this](const RecordedRequest& request) {
    // For "/api/v1/me/workflows/wf-1/pause" the rest is "wf-1/pause", giving the id "wf-1" and the
    // action "pause". Without a slash the whole rest is the id and the action is empty. The
    // routes' patterns guarantee that something follows the prefix.
    std::string_view rest = std::string_view(request.path).substr(kPath.size() + 1);
    const auto slash = rest.find('/');
    // Decoded after the split, so an encoded slash stays part of the id and is not taken for the
    // start of an action.
    const std::string id = base::text::decode_percent(rest.substr(0, slash));
    const std::string_view action = slash == std::string_view::npos ? "" : rest.substr(slash + 1);
    // Not rejected when malformed, since DELETE and run need no body; the branches that use it
    // check for an object themselves.
    const nlohmann::ordered_json body = nlohmann::ordered_json::parse(request.body, nullptr, false);
    std::lock_guard lock(mutex_);
    auto list = nlohmann::ordered_json::parse(workflows_);
    for (auto it = list.begin(); it != list.end(); ++it) {
      if (it->value("id", "") != id) continue;
      if (request.method == "DELETE") {
        // The erase invalidates `it`, so this branch saves the list and leaves at once.
        list.erase(it);
        workflows_ = list.dump();
        return reply_json(200, "null");
      }
      if (request.method == "PUT" && body.is_object()) {
        // Only the members sent are overwritten or added. The others stay, and next_at is not
        // worked out again for a new schedule.
        for (const auto& [key, value] : body.items()) (*it)[key] = value;
      } else if (action == "pause" && body.is_object()) {
        (*it)["paused"] = body.value("paused", false);
      }
      // A run arrives here with nothing changed, and so does a PUT whose body is not an object;
      // both get the stored workflow back.
      workflows_ = list.dump();
      return reply_json(200, it->dump());
    }
    return reply(404);
  };
  route("PUT", PathMatch::regex("/api/v1/me/workflows/[^/]+"), one);
  route("DELETE", PathMatch::regex("/api/v1/me/workflows/[^/]+"), one);
  route("POST", PathMatch::regex("/api/v1/me/workflows/[^/]+/(pause|run)"), one);
}

// The text has to be a valid JSON array: it is served as given, and the routes that change
// workflows parse it with exceptions on. The id counter is not touched, so the first workflow
// posted afterwards can still be wf-1; seeded workflows need other ids.
void FakePlatform::set_workflows(std::string json_array) {
  std::lock_guard lock(mutex_);
  workflows_ = std::move(json_array);
}

std::string FakePlatform::workflows() const {
  std::lock_guard lock(mutex_);
  return workflows_;
}

void FakePlatform::set_check_next(std::vector<std::int64_t> next) {
  std::lock_guard lock(mutex_);
  check_next_ = std::move(next);
}

void FakePlatform::route(std::string method, PathMatch path, FakeServer::Handler handler) {
  // The token is looked up on each request and not at registration, so require_token also takes
  // effect on the routes the constructor has already set up.
  server_.on(std::move(method), std::move(path),
             [this, handler = std::move(handler)](const RecordedRequest& request) {
               if (!authorized(request)) return reply(401, "unauthorized");
               return handler(request);
             });
}

bool FakePlatform::authorized(const RecordedRequest& request) const {
  // This lock ends with the function. Were it still held when the handler runs, a handler that
  // locks mutex_ would deadlock.
  std::lock_guard lock(mutex_);
  if (!token_) return true;
  const auto given = request.header("Authorization");
  // An absent header equals neither text and is refused. The match is exact, including the case of
  // the scheme.
  return given == "Bearer " + *token_ || given == "ApiKey " + *token_;
}

void FakePlatform::require_token(std::string token) {
  std::lock_guard lock(mutex_);
  token_ = std::move(token);
}

// Starts again at the first reply. While a responder is set the script is not used and does not
// advance; an empty list brings back "ok".
void FakePlatform::script(std::vector<std::string> replies) {
  std::lock_guard lock(mutex_);
  replies_ = std::move(replies);
  next_reply_ = 0;
}

void FakePlatform::budget_headers(std::optional<std::string> state,
                                  std::optional<std::string> fraction) {
  std::lock_guard lock(mutex_);
  budget_state_ = std::move(state);
  budget_fraction_ = std::move(fraction);
}

// An empty function removes the responder, and the script takes over where it stood.
void FakePlatform::respond_with(Responder responder) {
  std::lock_guard lock(mutex_);
  responder_ = std::move(responder);
}

// A copy, in the order the calls were recorded. A held call is already in it, so a test can wait
// for the call to show up here before it releases the answer.
std::vector<PredictCall> FakePlatform::predict_calls() const {
  std::lock_guard lock(mutex_);
  return predict_calls_;
}

bool FakePlatform::preload_enabled() const {
  std::lock_guard lock(mutex_);
  return preload_;
}

// Validation runs before the lock and before anything is recorded, so a request answered 422
// leaves no call and uses up no scripted reply.
Reply FakePlatform::predict(const RecordedRequest& request) {
  json body = json::parse(request.body, nullptr, false);
  // The serving provider sends the conversation as "messages": its last message stands for the
  // input.
  if (body.is_object() && !body.contains("input") && body.contains("messages") &&
      body["messages"].is_array() && !body["messages"].empty() &&
      body["messages"].back().is_object() && body["messages"].back().contains("content") &&
      body["messages"].back()["content"].is_string()) {
    // Reached only when the request has no "input" of its own; one that was sent wins over the
    // messages. For a system message followed by a user's "Hi", the input is "Hi". An empty
    // message list leaves no input and ends in the 422 below.
    body["input"] = body["messages"].back()["content"];
  }
  if (!body.is_object() || !body.contains("input") || !body["input"].is_string()) {
    return reply(422, "input must be a string");
  }
  const bool has_messages = body.contains("messages") && body["messages"].is_array();
  constexpr std::string_view kPrefix = "/api/v1/models/";
  // The route's pattern guarantees both the prefix and the ending. For
  // "/api/v1/models/zorvi-small/predict" that is 34 characters less 15 and 8, which leaves the 11
  // of "zorvi-small".
  PredictCall call{request.path.substr(kPrefix.size(),
                                       request.path.size() - kPrefix.size() - 8),  // "/predict"
                   body["input"].get<std::string>(),
                   body.value("stream", false),
                   {}};
  if (has_messages) {
    for (const json& m : body["messages"]) {
      if (!m.is_object() || !m.contains("role") || !m["role"].is_string() ||
          !m.contains("content") || !m["content"].is_string()) {
        return reply(422, "a message needs a role and a content");
      }
      call.messages.push_back({m["role"].get<std::string>(), m["content"].get<std::string>()});
    }
  }

  // A unique_lock because a held call has to give the mutex up while it waits. Until then the lock
  // covers the callbacks, the script position and the record of calls as one step.
  std::unique_lock lock(mutex_);
  std::string text = "ok";
  // These callbacks and the responder run with mutex_ held, so they must not call methods of this
  // class that lock it, such as predict_calls or release_held.
  const bool hold = held_ && held_(call);
  const bool refuse = refused_ && refused_(call);
  if (responder_) {
    text = responder_(call);
  } else if (!replies_.empty()) {
    // The index is capped at the last reply: with the replies "a" and "b", three requests get "a",
    // "b", "b". A refused call takes its turn too.
    text = replies_[std::min(next_reply_, replies_.size() - 1)];
    ++next_reply_;
  }
  // One token per piece, so the count equals the number of delta events a streamed answer sends;
  // "It is done" counts 3.
  const int tokens = static_cast<int>(stream_pieces(text).size());
  // Copied out before the call is moved into the record.
  const std::string model = call.model;
  const bool stream = call.stream;
  // Recorded before the answer is built, because request_id is taken from the size: the first call
  // is req-1. Streamed calls count as well, so a whole answer after one streamed call is req-2.
  predict_calls_.push_back(std::move(call));

  Reply answer;
  if (stream) {
    std::vector<std::string> events;
    // The deltas joined together give the full text. The "done" record and then the "[DONE]" mark
    // follow them, also when the text is empty and there are no deltas.
    for (const std::string& piece : stream_pieces(text)) {
      events.push_back(sse_event(dump(json{{"delta", piece}})));
    }
    events.push_back(sse_event(dump(
        json{{"done",
              {{"processing_time_ms", 12}, {"tokens_generated", tokens}, {"run_id", "run-1"}}}})));
    events.push_back(sse_event("[DONE]"));
    answer = reply_sse(std::move(events));
  } else {
    answer =
        reply_json(200, dump(json{{"output", text},
                                  {"model_id", model},
                                  {"model_version", "1"},
                                  {"processing_time_ms", 12},
                                  {"tokens_prompt", 3},
                                  {"tokens_generated", tokens},
                                  {"confidence", 0.9},
                                  {"finish_reason", "stop"},
                                  {"cached", false},
                                  {"request_id", "req-" + std::to_string(predict_calls_.size())}}));
  }
  // Replaces the finished answer, so a refused streaming request gets a plain 400 and no event
  // stream.
  if (refuse) answer = reply(400, "the model refused this request");
  if (budget_state_) answer.header("x-zorvi-budget-state", *budget_state_);
  if (budget_fraction_) answer.header("x-zorvi-budget-fraction", *budget_fraction_);
  if (hold) {
    // The count is read under the same lock that recorded the call, so a release made after the
    // call shows up in predict_calls cannot be missed, and one made earlier does not count.
    const std::uint64_t seen = releases_;
    // Waiting gives up mutex_, so other requests go on meanwhile. Comparing counts guards against
    // spurious wake-ups, and a stop request ends the wait without a release.
    release_.wait(lock, base::this_task::stop_token(), [&] { return releases_ != seen; });
  }
  return answer;
}

// Decides for calls that come later; those already waiting stay held until release_held or a stop.
// An empty function holds none.
void FakePlatform::hold_answers(std::function<bool(const PredictCall&)> held) {
  std::lock_guard lock(mutex_);
  held_ = std::move(held);
}

void FakePlatform::refuse_answers(std::function<bool(const PredictCall&)> refused) {
  std::lock_guard lock(mutex_);
  refused_ = std::move(refused);
}

void FakePlatform::release_held() {
  std::lock_guard lock(mutex_);
  // Frees every call waiting now: one that saw 0 goes on when the count becomes 1. With none
  // waiting, the release is not saved up for a later call.
  ++releases_;
  release_.notify_all();
}

}  // namespace zorvi::testkit
