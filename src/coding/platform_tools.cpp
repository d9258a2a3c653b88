/*
 * Carries out two tool calls that both end in a request to the platform. The access call goes
 * through fixed stages: logged refusals, granted policy, merged policy, the difference between the
 * two, the person's answer, the proposal. Each stage can end the call early, and the proposal goes
 * out only after a yes, so a call that stops sooner leaves the policy as it was. The promote call
 * checks its one argument, picks the run to ask for and sends a single request. Platform errors
 * come back as failed outcomes that carry the client's error text.
 */
#include "coding/platform_tools.h"

#include "base/sync/oneshot.h"
#include "base/text/utf8.h"
#include "coding/terminal_gate.h"
#include "fmt/format.h"
#include "os/outside_file.h"
#include "platform/http_client.h"
#include "sandbox/denial.h"
#include "sandbox/merge.h"
#include "sandbox/widening.h"

namespace zorvi::coding {
namespace {

// Returned as a success, because finding nothing to add is a complete answer. The tests compare
// the whole text, so a change here needs the same change there.
constexpr std::string_view kNothingToWiden =
    "Nothing this session was refused needs a change to the policy; the refusal came from "
    "something else (a file permission, or a request the policy already allows).";
// Shared by three endings: the person said no, the question was dropped without an answer, or the
// session took no more events.
constexpr std::string_view kNotAsked =
    "The person did not ask for this access; the policy is unchanged.";

}  // namespace

AccessTool::AccessTool(std::string base_url, std::string token,
                       std::filesystem::path project_folder, RunEventSender events)
    : base_url_(std::move(base_url)),
      token_(std::move(token)),
      project_folder_(std::move(project_folder)),
      events_(std::move(events)) {}

std::string_view AccessTool::name() const { return "sandbox.request_access"; }

std::string_view AccessTool::description() const {
  return "Ask for access the sandbox refused (a web request answered 403 by the proxy, a "
         "connection refused). Shows the person exactly what would be allowed; nothing changes "
         "unless they agree, and a wider policy still needs an operator. Call it once after a "
         "refusal, then report the outcome.";
}

nlohmann::json AccessTool::parameters() const {
  // The empty object is spelled out because a bare {} would become a JSON null, which is not a
  // valid "properties" value.
  return {{"type", "object"}, {"properties", nlohmann::json::object()}};
}

agent::ToolResult AccessTool::execute(nlohmann::json /*arguments*/) const {
  // The log is read afresh on every call; one that cannot be read counts as empty, and so does
  // one that leads out of the project.
  std::vector<sandbox::Denial> refusals;
  auto log = os::read_outside_file_beneath(
      project_folder_, project_folder_ / ".zorvi" / "denials.jsonl", os::kWholeTextMaxBytes);
  // Text that is not valid UTF-8 is dropped whole, so even its readable lines then raise no
  // question.
  const std::string text = log && base::text::is_valid_utf8(*log) ? std::move(*log) : std::string();
  // The loop ends at the first empty result, so it relies on the reader to step over lines that
  // are not refusals instead of stopping at them.
  sandbox::DenialLog reader(text);
  while (auto denial = reader.next_denial()) refusals.push_back(std::move(*denial));

  // The policy is fetched even when no refusal was found, so an unreachable platform is reported
  // as a failure and not as "nothing to widen".
  const platform::HttpClient client(base_url_, token_);
  auto granted = client.sandbox_policy();
  if (!granted) {
    return agent::ToolOutcome::failed(
        fmt::format("the sandbox policy could not be read: {}", granted.error().display()));
  }
  const sandbox::Policy wanted = sandbox::policy_allow_denials(granted->policy, refusals);
  const auto widenings = sandbox::policy_missing_grants(granted->policy, wanted);
  if (widenings.empty()) return agent::ToolOutcome::succeeded(std::string(kNothingToWiden));

  std::vector<std::string> lines;
  for (const auto& widening : widenings) {
    lines.push_back(fmt::format("{} (for example: {})", widening.allows, widening.example));
  }
  // The reply end travels inside the event and the answer end stays here, which ties this call to
  // its own question.
  auto [reply, answer] = base::make_oneshot<bool>();
  if (!events_.send(RunEvent{RunEvent::Proposal{"Ask for this access?", "Sandbox", std::move(lines),
                                                std::move(reply)}})) {
    return agent::ToolOutcome::succeeded(std::string(kNotAsked));
  }
  // The wait gives no value when the reply end is destroyed unused, and that counts as a no: only
  // an explicit true goes on to the proposal.
  auto yes = answer.wait();
  if (!yes || !*yes) return agent::ToolOutcome::succeeded(std::string(kNotAsked));

  // Sends the whole merged policy, existing grants included, and not just the widenings that were
  // shown.
  auto outcome = client.propose_sandbox_policy(wanted);
  if (!outcome) {
    return agent::ToolOutcome::failed(
        fmt::format("the request could not be sent: {}", outcome.error().display()));
  }
  if (const auto* applied = std::get_if<records::ProposalApplied>(&outcome->value)) {
    return agent::ToolOutcome::succeeded(
        fmt::format("Granted: the policy is now version {}. It applies from the next session.",
                    applied->version));
  }
  // std::get throws if the variant holds something else, so a further kind of outcome needs its
  // own branch before this line.
  const auto& waiting = std::get<records::ProposalAwaitingApproval>(outcome->value);
  return agent::ToolOutcome::succeeded(
      fmt::format("Asked: an operator must approve it (proposal {}). It applies from the next "
                  "session after approval.",
                  waiting.proposal_id));
}

PromoteSubagentTool::PromoteSubagentTool(std::string base_url, std::string token,
                                         std::string run_id)
    : base_url_(std::move(base_url)), token_(std::move(token)), run_id_(std::move(run_id)) {}

std::string_view PromoteSubagentTool::name() const { return "subagent.promote"; }

std::string_view PromoteSubagentTool::description() const {
  return "Put one of your subagents on the person's agent bar as an agent of its own, so it "
         "stays after its task is done and the person can work with it directly. Only for a "
         "subagent you started with task (background: true returns its subagent_id). Without "
         "this, a subagent ends when its task is done. It gains nothing you did not have.";
}

nlohmann::json PromoteSubagentTool::parameters() const {
  // The required list is built with json::array because a brace list of one element may be taken
  // for the element itself, depending on the compiler.
  return {{"type", "object"},
          {"properties",
           {{"subagent_id",
             {{"type", "string"},
              {"description",
               "The subagent_id the task tool returned when it started the "
               "subagent."}}}}},
          {"required", nlohmann::json::array({"subagent_id"})}};
}

agent::ToolResult PromoteSubagentTool::execute(nlohmann::json arguments) const {
  // The order of the checks matters: operator[] with a key throws on a string or an array, and on
  // an object without the key it would insert a null.
  if (!arguments.is_object() || !arguments.contains("subagent_id") ||
      !arguments["subagent_id"].is_string()) {
    return std::unexpected(agent::missing_parameter("subagent_id"));
  }
  const std::string subagent = arguments["subagent_id"].get<std::string>();
  // Looked up at each call, not at construction, so one tool object can serve both the session's
  // run and the runs delegated from it.
  const std::string asking_run = current_subagent_id().value_or(run_id_);
  const platform::HttpClient client(base_url_, token_);
  auto bar = client.promote_bar_agent(subagent, asking_run);
  if (!bar) {
    return agent::ToolOutcome::failed(
        fmt::format("The portal did not put it on the bar: {}", bar.error().display()));
  }
  return agent::ToolOutcome::succeeded(
      "The subagent is on the person's bar now, as an agent of its own.");
}

}  // namespace zorvi::coding
