// `zorvi policy`: see the sandbox policy kept on the platform, compare a policy file with it,
// propose a file or what sessions were refused, and (operators) decide waiting widenings.
//
// One platform call after another, in the order of each verb's steps; lines are printed as they
// are produced, so what was printed before a failure stays printed. The command writes no file.
#pragma once

#include <filesystem>
#include <vector>

#include "admin/output.h"
#include "cli/policy_command.h"
#include "platform/client_error.h"
#include "platform/http_client.h"
#include "records/policy_outcome.h"
#include "sandbox/denial.h"
#include "sandbox/policy.h"

namespace zorvi::admin {

// Relative to a workspace: the refused accesses its sessions recorded.
inline constexpr std::string_view kDenialsFile = ".zorvi/denials.jsonl";

// Carries out one verb with `client`, printing to `out`.
platform::ClientResult<void> run_policy(const cli::PolicyCommand& command,
                                        const platform::HttpClient& client, Output& out);

// The policy in the TOML file at `path` (links followed). A file that cannot be read, is not a
// regular file (a FIFO or a device never holds the command), is larger than the reader's limit,
// is not UTF-8 or is not a valid policy: ClientError::Other "{path}: {error}" (for the TOML
// reader's error, its whole display with the caret line).
platform::ClientResult<sandbox::Policy> read_policy_file(const std::filesystem::path& path);

// The readable denials of the workspace's log (`kDenialsFile` in it), in file order; unreadable
// lines are skipped. A missing log gives none. A log that is not a regular file, is larger than
// the reader's limit or leads out of the workspace (a link elsewhere) is a failure, like any
// other: ClientError::Other "{path}: {error}".
platform::ClientResult<std::vector<sandbox::Denial>> read_denials(
    const std::filesystem::path& workspace);

// "applied: it allows nothing more, and is version {}", or "waiting for an operator (proposal
// {}); it would allow:" followed by the indented widening lines.
void print_proposal_outcome(const records::ProposalOutcome& outcome, Output& out);

}  // namespace zorvi::admin
