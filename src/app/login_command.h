// `zorvi login` and `zorvi register`: sign the person in and keep the token in the configuration.
//
// login offers four ways, of which exactly one runs: the e-mailed one-time token
// (`--magic-link`) wins over the passkey (`--webauthn`), which wins over the password
// (`--password`); without any of them, the sign-in link. After a successful sign-in `login` goes
// on into the coding session when standard input and output are both terminals, unless
// `--no-start` is given. `register` creates an account, signs it in and ends there.
//
// Nothing is saved before the sign-in succeeds: a failed one leaves the stored token as it was.
#pragma once

#include "app/run_context.h"
#include "cli/account_commands.h"
#include "platform/client_error.h"

namespace zorvi::app {

platform::ClientResult<void> run_login(const cli::Login& login, RunContext& context);
platform::ClientResult<void> run_register(RunContext& context);

}  // namespace zorvi::app
