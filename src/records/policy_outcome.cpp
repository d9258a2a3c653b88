#include "records/policy_outcome.h"

#include <fmt/format.h>

namespace zorvi::records {

std::string widening_text(const WideningLine& line) {
  return fmt::format("{} (for example: {})", line.allows, line.example);
}

}  // namespace zorvi::records
