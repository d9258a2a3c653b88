// Standard input and output handed over to a protocol peer (the editor of `zorvi acp`).
//
// Once taken, the program's own descriptors 0 and 1 no longer reach the peer: 0 reads from the
// null device and 1 writes where standard error goes. So nothing else the process prints (a log
// line, a stray print, a child that was given descriptor 1 by mistake) can corrupt the message
// stream; only the descriptors returned here carry it. They are close-on-exec, so no child
// inherits them.
#pragma once

#include <expected>
#include <system_error>

namespace zorvi::os {

class ProtocolStreams {
 public:
  // Moves standard input and output to private descriptors (see above).
  static std::expected<ProtocolStreams, std::error_code> take();
  ProtocolStreams(ProtocolStreams&& other) noexcept;
  ProtocolStreams& operator=(ProtocolStreams&&) = delete;
  ProtocolStreams(const ProtocolStreams&) = delete;
  // Closes the private descriptors.
  ~ProtocolStreams();

  int input() const { return in_; }
  int output() const { return out_; }

 private:
  ProtocolStreams(int in, int out) : in_(in), out_(out) {}
  int in_ = -1;
  int out_ = -1;
};

}  // namespace zorvi::os
