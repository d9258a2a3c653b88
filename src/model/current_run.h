// The id of the run the current task works for (a run-context value).
//
// A host that runs an agent on behalf of a run installs its id around the run with `scope`; the
// serving provider reads it to tell the server which run a prediction belongs to. Absent outside
// every scope. It lives here, below the agent core, because the provider reads it; the agent's
// run context re-exports it and carries it into sub-agent tasks.
#pragma once

#include <optional>
#include <string>

#include "base/sync/task_local.h"

namespace zorvi::model::current_run {

inline const base::TaskLocal<std::string>& slot() {
  static const base::TaskLocal<std::string> value;
  return value;
}

// A copy of the installed run id, or none.
inline std::optional<std::string> run_id() { return slot().snapshot(); }

// Installs `run_id` (none hides an outer value) until the guard is destroyed.
[[nodiscard]] inline base::TaskLocal<std::string>::Scope scope(std::optional<std::string> run_id) {
  return slot().scope(std::move(run_id));
}

}  // namespace zorvi::model::current_run
