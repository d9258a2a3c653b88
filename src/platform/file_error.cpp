/*
 * Turns a system error code into a FileError, telling missing paths apart from the rest.
 */
#include "platform/file_error.h"

namespace zorvi::platform {

FileError FileError::from(std::error_code error) {
  const Kind kind = error == std::errc::no_such_file_or_directory ? Kind::NotFound : Kind::Other;
  return {kind, error.message()};
}

}  // namespace zorvi::platform
