/*
 * Answers from glibc's own storage but returns copies, so a later change to the environment cannot
 * alter a result already handed out.
 */
#include <errno.h>

#include <cstdlib>

#include "base/text/nul.h"
#include "base/text/utf8.h"
#include "os/env.h"

namespace zorvi::os {

std::optional<std::string> env_var(std::string_view name) {
  if (base::text::holds_nul(name)) return std::nullopt;
  // getenv needs a terminating NUL, which a string_view need not have.
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr || !base::text::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> program_argument0() {
  // glibc keeps argv[0] here from the start of the process.
  const char* argument = program_invocation_name;
  if (argument == nullptr || *argument == '\0') return std::nullopt;
  return std::string(argument);
}

}  // namespace zorvi::os
