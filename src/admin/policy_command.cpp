/*
 * Carries out the `zorvi policy` verbs: run_policy picks a function by the type of verb the
 * command holds, and that function talks to the platform through the client and prints to the
 * Output. The first step that fails ends the verb with its ClientError, and a verb that succeeds
 * is followed by the final flush. Policy files and the denial log come in through two readers
 * whose errors name the path. `set` and `suggest` share `propose`, while `diff` and `suggest`
 * share the comparison that lists what one policy allows beyond another.
 */
#include "admin/policy_command.h"

#include <fmt/format.h>

#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/text/utf8.h"
#include "os/outside_file.h"
#include "records/policy_version.h"
#include "sandbox/merge.h"
#include "sandbox/widening.h"

namespace zorvi::admin {
namespace {

using platform::ClientError;
using platform::ClientResult;
using platform::HttpClient;

constexpr std::string_view kNotUtf8 = "the file is not valid UTF-8";

// Puts the path in front of the reason, so that reading, decoding and parsing faults all name the
// file in the same form.
ClientError file_error(const std::filesystem::path& path, std::string_view error) {
  return ClientError::other(fmt::format("{}: {}", path.string(), error));
}

// "+ {allows} (for example: {example})": one line, whatever the two texts hold.
std::string widening_line(std::string_view allows, std::string_view example, const Output& out) {
  return fmt::format("+ {} (for example: {})", out.field(allows), out.field(example));
}

// For widenings that came from the platform: two spaces deeper, because they stand below the line
// of the proposal they belong to. An empty list prints nothing.
void print_widening_lines(const std::vector<records::WideningLine>& widenings, Output& out) {
  for (const records::WideningLine& w : widenings) {
    out.line("  " + widening_line(w.allows, w.example, out));
  }
}

// For widenings worked out here by comparing two policies; they are the verb's own result and
// start at the margin.
void print_local_widenings(const std::vector<sandbox::Widening>& widenings, Output& out) {
  for (const sandbox::Widening& w : widenings) out.line(widening_line(w.allows, w.example, out));
}

ClientResult<void> show(const HttpClient& client, Output& out) {
  auto current = client.sandbox_policy();
  if (!current) return std::unexpected(std::move(current.error()));
  // The `#` makes the version a TOML comment, so the output on a pipe is TOML from its first line
  // on.
  out.line(fmt::format("# version {}", current->version));
  // The writer renders every policy the readers accept (invalid UTF-8 shown as U+FFFD).
  out.text(current->policy.to_toml());
  return {};
}

// Keeps the order in which the platform sent the versions. An empty history prints nothing and is
// a success.
ClientResult<void> history(const HttpClient& client, Output& out) {
  auto versions = client.sandbox_policy_history();
  if (!versions) return std::unexpected(std::move(versions.error()));
  for (const records::PolicyVersion& v : *versions) {
    // Right-aligned to at least four columns: 3 becomes `   3`, while 123456 is longer and pushes
    // its line to the right uncut.
    std::string line = fmt::format("{:>4}  {}", v.version, out.field(v.applied_at.value_or("-")));
    if (v.approved_by) line += "  approved by " + out.field(*v.approved_by);
    out.line(line);
  }
  return {};
}

// Asks the platform before it opens the file, so when both would fail, the platform's error is the
// one returned.
ClientResult<void> diff(const std::filesystem::path& file, const HttpClient& client, Output& out) {
  auto current = client.sandbox_policy();
  if (!current) return std::unexpected(std::move(current.error()));
  auto wanted = read_policy_file(file);
  if (!wanted) return std::unexpected(std::move(wanted.error()));
  // The order of the arguments matters: the result holds what the second policy allows beyond the
  // first. A file that merely narrows the policy in force therefore gives an empty list.
  const auto widenings = sandbox::policy_missing_grants(current->policy, *wanted);
  if (widenings.empty()) {
    out.line(fmt::format("allows nothing more than version {}", current->version));
  } else {
    print_local_widenings(widenings, out);
  }
  return {};
}

// A proposal that has to wait for an operator is a success too; the error path is for a call that
// failed.
ClientResult<void> propose(const sandbox::Policy& policy, const HttpClient& client, Output& out) {
  auto outcome = client.propose_sandbox_policy(policy);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  print_proposal_outcome(*outcome, out);
  return {};
}

// Reads and parses the file before the first request, so a faulty file sends nothing. No
// comparison is made here: the platform's answer tells whether the policy widens.
ClientResult<void> set(const std::filesystem::path& file, const HttpClient& client, Output& out) {
  auto policy = read_policy_file(file);
  if (!policy) return std::unexpected(std::move(policy.error()));
  return propose(*policy, client, out);
}

// Builds the policy in force plus what the logged refusals would need, then either proposes it or
// prints it. The log is read first, so a log that is refused costs no request.
ClientResult<void> suggest(const cli::PolicyCommand::Suggest& verb, const HttpClient& client,
                           Output& out) {
  std::filesystem::path workspace;
  if (verb.workspace) {
    workspace = *verb.workspace;
  } else {
    // With an error_code, a lookup that fails, for instance because the folder was removed, comes
    // back as a value instead of an exception.
    std::error_code error;
    workspace = std::filesystem::current_path(error);
    if (error) return std::unexpected(ClientError::io(error.message()));
  }
  auto denials = read_denials(workspace);
  if (!denials) return std::unexpected(std::move(denials.error()));
  auto current = client.sandbox_policy();
  if (!current) return std::unexpected(std::move(current.error()));
  const sandbox::Policy suggested = sandbox::policy_allow_denials(current->policy, *denials);
  // Compares the suggestion with the policy it was built from, which leaves just what the denials
  // added. A missing log and denials that are covered already both end in the empty case below,
  // even with `--propose`.
  const auto widenings = sandbox::policy_missing_grants(current->policy, suggested);
  if (widenings.empty()) {
    out.line("nothing refused that your policy does not already allow");
    return {};
  }
  // Printed before anything is proposed, so the user still sees the widenings when the proposal
  // fails.
  print_local_widenings(widenings, out);
  if (verb.propose) return propose(suggested, client, out);
  out.line("");
  // The TOML ends in a line feed of its own and `line` adds another, which makes the blank line
  // before the hint.
  out.line(suggested.to_toml());
  out.line("# `zorvi policy suggest --propose` proposes it");
  return {};
}

ClientResult<void> proposals(const HttpClient& client, Output& out) {
  auto waiting = client.policy_proposals();
  if (!waiting) return std::unexpected(std::move(waiting.error()));
  if (waiting->empty()) {
    out.line("no widening is waiting");
    return {};
  }
  for (const records::PolicyProposal& p : *waiting) {
    out.line(fmt::format("{}  for {}  over version {}  proposed {}", out.field(p.id),
                         out.field(p.user_id), p.base_version, out.field(p.proposed_at)));
    print_widening_lines(p.widenings, out);
  }
  return {};
}

ClientResult<void> approve(const std::string& id, const HttpClient& client, Output& out) {
  auto decided = client.decide_policy_proposal(id, true);
  if (!decided) return std::unexpected(std::move(decided.error()));
  // The answer may come without a version; the approval is then reported without a number.
  out.line(decided->version ? fmt::format("approved: it is version {}", *decided->version)
                            : std::string("approved"));
  return {};
}

// Differs from `approve` in the flag it sends, and ignores a version in the answer.
ClientResult<void> deny(const std::string& id, const HttpClient& client, Output& out) {
  auto decided = client.decide_policy_proposal(id, false);
  if (!decided) return std::unexpected(std::move(decided.error()));
  out.line("denied");
  return {};
}

}  // namespace

ClientResult<sandbox::Policy> read_policy_file(const std::filesystem::path& path) {
  auto text = os::read_outside_file(path, os::kWholeTextMaxBytes);
  if (!text) return std::unexpected(file_error(path, text.error().message()));
  // Comes before the parser, so a file in another encoding gets this short reason instead of a
  // TOML error.
  if (!base::text::is_valid_utf8(*text)) return std::unexpected(file_error(path, kNotUtf8));
  auto policy = sandbox::Policy::from_toml(*text);
  if (!policy) return std::unexpected(file_error(path, policy.error().message));
  return std::move(*policy);
}

ClientResult<std::vector<sandbox::Denial>> read_denials(const std::filesystem::path& workspace) {
  const std::filesystem::path path = workspace / kDenialsFile;
  // The workspace is the boundary here: a link that leads out of it is refused, whereas
  // read_policy_file follows links wherever they point.
  auto text = os::read_outside_file_beneath(workspace, path, os::kWholeTextMaxBytes);
  if (!text) {
    // `{}` is a success that holds an empty vector. A workspace without the `.zorvi` folder ends
    // here as well.
    if (text.error() == std::errc::no_such_file_or_directory) return {};
    if (text.error() == base::OutsideFileError::Outside) {
      return std::unexpected(
          file_error(path, fmt::format("leads outside the workspace {}", workspace.string())));
    }
    return std::unexpected(file_error(path, text.error().message()));
  }
  if (!base::text::is_valid_utf8(*text)) return std::unexpected(file_error(path, kNotUtf8));
  std::vector<sandbox::Denial> denials;
  // An empty result from next_denial means the end of the log. Lines it cannot read are passed
  // over inside it and do not stop the loop.
  sandbox::DenialLog log(*text);
  while (auto denial = log.next_denial()) denials.push_back(std::move(*denial));
  return denials;
}

void print_proposal_outcome(const records::ProposalOutcome& outcome, Output& out) {
  if (const auto* applied = std::get_if<records::ProposalApplied>(&outcome.value)) {
    out.line(fmt::format("applied: it allows nothing more, and is version {}", applied->version));
    return;
  }
  // std::get throws when the variant holds something else, so a further kind of outcome needs a
  // branch of its own above.
  const auto& waiting = std::get<records::ProposalAwaitingApproval>(outcome.value);
  out.line(fmt::format("waiting for an operator (proposal {}); it would allow:",
                       out.field(waiting.proposal_id)));
  print_widening_lines(waiting.widenings, out);
}

ClientResult<void> run_policy(const cli::PolicyCommand& command, const HttpClient& client,
                              Output& out) {
  using Command = cli::PolicyCommand;
  // The lambda is instantiated once per verb type and `if constexpr` drops the other branches,
  // which is why `verb.file` and `verb.id` compile although not every verb has them.
  ClientResult<void> done = std::visit(
      [&](const auto& verb) -> ClientResult<void> {
        using Verb = std::decay_t<decltype(verb)>;
        if constexpr (std::is_same_v<Verb, Command::Show>) {
          return show(client, out);
        } else if constexpr (std::is_same_v<Verb, Command::Diff>) {
          return diff(verb.file, client, out);
        } else if constexpr (std::is_same_v<Verb, Command::Set>) {
          return set(verb.file, client, out);
        } else if constexpr (std::is_same_v<Verb, Command::History>) {
          return history(client, out);
        } else if constexpr (std::is_same_v<Verb, Command::Suggest>) {
          return suggest(verb, client, out);
        } else if constexpr (std::is_same_v<Verb, Command::Proposals>) {
          return proposals(client, out);
        } else if constexpr (std::is_same_v<Verb, Command::Approve>) {
          return approve(verb.id, client, out);
        } else {
          // Takes whatever type the branches above did not name. A new verb needs its own branch
          // before this one, or it would be handled as a denial if it has an `id`.
          return deny(verb.id, client, out);
        }
      },
      command.value);
  // The verb's own error goes first; the stream is checked once the verb has succeeded.
  if (!done) return done;
  return out.finish();
}

}  // namespace zorvi::admin
