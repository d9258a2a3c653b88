// The account commands that run against the platform with the stored token: `whoami`, `logout`,
// `tokens`, `budget`, `usage`, `catalog`, `models` and `feedback`.
//
// whoami, tokens, budget, usage and feedback check that a token is stored before anything is sent
// ("Not authenticated — run `zorvi login` first"); catalog and models send whatever is stored,
// none included, and leave refusing to the platform. Each makes at most one request and prints
// only once its answer has been read whole, so a failure prints nothing. Only `logout` changes
// the configuration.
#pragma once

#include "app/run_context.h"
#include "cli/account_commands.h"
#include "cli/platform_commands.h"
#include "platform/client_error.h"

namespace zorvi::app {

platform::ClientResult<void> run_whoami(RunContext& context);
platform::ClientResult<void> run_logout(RunContext& context);
platform::ClientResult<void> run_tokens(const cli::TokensCommand& command, RunContext& context);
platform::ClientResult<void> run_budget(const cli::BudgetCommand& command, RunContext& context);
platform::ClientResult<void> run_usage(RunContext& context);
platform::ClientResult<void> run_catalog(RunContext& context);
platform::ClientResult<void> run_models(RunContext& context);
platform::ClientResult<void> run_feedback(const cli::Feedback& feedback, RunContext& context);

}  // namespace zorvi::app
