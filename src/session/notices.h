// Where the session's helpers put the lines they show the person: a plain note, or a problem.
// The session's screen implements it (and mirrors the lines to the portal when a link is
// attached); tests record what was shown.
#pragma once

#include <string_view>

namespace zorvi::session {

class Notices {
 public:
  virtual ~Notices() = default;
  virtual void note(std::string_view text) = 0;
  virtual void problem(std::string_view text) = 0;
};

}  // namespace zorvi::session
