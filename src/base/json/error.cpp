#include "base/json/error.h"

namespace zorvi::base::json {

std::string JsonError::to_string() const {
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

}  // namespace zorvi::base::json
