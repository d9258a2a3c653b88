// `zorvi model` through the portal's admin API: list, register and retire model versions, show
// the GPU slots and ask for a version on a slot. The verbs that only the registry host can carry
// out are refused here with one text that points there.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "admin/output.h"
#include "cli/model_command.h"
#include "platform/client_error.h"
#include "platform/config.h"

namespace zorvi::admin {

inline constexpr std::string_view kAddNeedsVersionAndDigest =
    "through the portal, `zorvi model add` needs --version and --sha256; on the registry host "
    "both are derived";

// "`zorvi model {verb}` runs on the registry host".
std::string registry_host_only(std::string_view verb);

// Carries out one verb against `server` with the configuration's stored token, printing to `out`.
// Order: a registry-host verb (or `list --task`) is refused; `add` without --version or --sha256
// is refused; then the token must be there; then one request. Every refusal is ClientError::Other.
platform::ClientResult<void> run_model(const cli::ModelCommand& command, std::string_view server,
                                       const platform::CliConfig& config, Output& out);

namespace portal {
// The `source` of a registration: {"kind": "local_path", "path": source}. Through the portal
// SOURCE names a folder already on the registry host; it is sent as typed.
nlohmann::ordered_json add_source(std::string_view source);
}  // namespace portal

}  // namespace zorvi::admin
