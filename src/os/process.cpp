/*
 * Gives refusals to spawn the shape of a std::error_code, so callers handle them like system
 * errors. refuse_nul picks a SpawnError, which converts implicitly through make_error_code; the
 * category turns its number into text.
 */
#include "os/process.h"

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "base/text/nul.h"
#include "os/child_groups.h"

namespace zorvi::os {
namespace {

using base::text::holds_nul;

class SpawnErrorCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "spawn"; }
  std::string message(int code) const override {
    switch (static_cast<SpawnError>(code)) {
      case SpawnError::ArgumentHoldsNul:
        return "an argument holds a NUL character";
      case SpawnError::VariableHoldsNul:
        return "an environment variable holds a NUL character";
      case SpawnError::FolderHoldsNul:
        return "the working folder holds a NUL character";
      case SpawnError::NoChildrenList:
        return fmt::format("cannot open the spawning thread's list of children ({})",
                           kOwnChildrenList);
    }
    // Reached for a number that is no enumerator, such as 0.
    return "unknown error";
  }
};

}  // namespace

const std::error_category& spawn_error_category() {
  // Error codes compare categories by address, so all of them must share this one object.
  static const SpawnErrorCategory category;
  return category;
}

std::error_code make_error_code(SpawnError error) {
  return {static_cast<int>(error), spawn_error_category()};
}

std::error_code refuse_nul(const ProcessSpec& spec) {
  for (const std::string& argument : spec.argv) {
    if (holds_nul(argument)) return SpawnError::ArgumentHoldsNul;
  }
  for (const auto& [name, value] : spec.env) {
    if (holds_nul(name) || holds_nul(value)) return SpawnError::VariableHoldsNul;
  }
  if (holds_nul(spec.folder.native())) return SpawnError::FolderHoldsNul;
  // Value 0 tests as no error, so no SpawnError may ever be 0.
  return {};
}

}  // namespace zorvi::os
