// The error of local file work (the configuration file, the trusted-folders file): a kind the
// caller may branch on and the text it shows.
#pragma once

#include <string>
#include <system_error>

namespace zorvi::platform {

struct FileError {
  enum class Kind {
    NotFound,     // the file or folder is missing, or there is no configuration folder
    InvalidData,  // the contents cannot be read as what they should be
    Other,        // any other failure of the system
  };

  Kind kind = Kind::Other;
  std::string message;

  // The error of a failed system call, with the system's text.
  static FileError from(std::error_code error);
};

}  // namespace zorvi::platform
