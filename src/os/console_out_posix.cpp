/*
 * Collects text written to a stream in a string and sends it to a descriptor in large pieces,
 * replacing control characters on the way when the descriptor is a terminal. Stream insertions
 * arrive through overflow and xsputn, which append to pending_; drain turns that into output, and
 * write_out does the system calls. The first error stays in error_, and from then on drain and
 * both entry points refuse work. The free functions find a ConsoleOut behind a plain std::ostream
 * by dynamic_cast and treat other streams as ordinary ones.
 */
#include <errno.h>
#include <unistd.h>

#include "base/text/terminal_safe.h"
#include "os/console.h"
#include "os/console_out.h"

namespace zorvi::os {
namespace {

// The buffer is written out once it holds this much.
constexpr std::size_t kFlushAt = 8192;

// The length of a UTF-8 sequence that starts with `lead`; 0 for a byte that cannot start one.
std::size_t sequence_length(unsigned char lead) {
  // C0 and C1 could only begin overlong forms, and bytes above F4 would pass U+10FFFF, so they get
  // 0, as ASCII and continuation bytes do.
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// Where the character that `bytes` ends in the middle of starts; bytes.size() when it ends on a
// boundary (or in bytes that are ill-formed anyway).
std::size_t incomplete_tail(std::string_view bytes) {
  std::size_t at = bytes.size();
  // An unfinished character has at most three bytes present, so looking further back is pointless.
  // For 61 E2 82 the loop skips 82, stops at E2 with `at` 1, and 3 > 2 gives 1: the last two bytes
  // wait.
  for (int back = 0; back < 3 && at > 0; ++back) {
    const auto byte = static_cast<unsigned char>(bytes[at - 1]);
    --at;
    if ((byte & 0xC0) != 0x80) {
      const std::size_t length = sequence_length(byte);
      return length > bytes.size() - at ? at : bytes.size();
    }
  }
  return bytes.size();
}

}  // namespace

std::string for_terminal(std::string_view text, bool terminal) {
  return terminal ? base::text::neutralize_controls(text) : std::string(text);
}

std::string one_line_for_terminal(std::string_view field, bool terminal) {
  return terminal ? base::text::neutralize_one_line(field) : std::string(field);
}

std::ostream& operator<<(std::ostream& out, OneLine shown) {
  // The replacement happens before the text enters the buffer, because the buffer's own pass lets
  // line feeds and tabs through.
  const auto* console = dynamic_cast<const ConsoleOut*>(&out);
  return out << one_line_for_terminal(shown.field, console != nullptr && console->terminal());
}

ConsoleOut::Buffer::Buffer(int fd, bool terminal) : fd_(fd), terminal_(terminal) {}

bool ConsoleOut::Buffer::write_out(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error_ = std::error_code(errno, std::generic_category());
      return false;
    }
    // Without this a write that takes nothing would loop forever.
    if (n == 0) {
      error_ = std::make_error_code(std::errc::io_error);
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool ConsoleOut::Buffer::drain(bool all) {
  if (error_) {
    pending_.clear();
    return false;
  }
  if (!terminal_) {
    const bool ok = write_out(pending_);
    // Cleared after a failure too: part of it may already be out, and keeping it would hold text
    // that can no longer be sent.
    pending_.clear();
    return ok;
  }
  const std::size_t cut = all ? pending_.size() : incomplete_tail(pending_);
  const bool ok =
      write_out(base::text::neutralize_controls(std::string_view(pending_).substr(0, cut)));
  pending_.erase(0, cut);
  if (!ok) pending_.clear();
  return ok;
}

bool ConsoleOut::Buffer::write_own(std::string_view bytes) {
  // Draining everything, even an unfinished character, keeps the order of output and stops `bytes`
  // from landing inside a held character.
  if (!drain(true)) return false;
  return write_out(bytes);
}

ConsoleOut::Buffer::int_type ConsoleOut::Buffer::overflow(int_type ch) {
  if (error_) return traits_type::eof();
  if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
  // No put area is ever set, so characters put singly arrive here one by one.
  pending_.push_back(traits_type::to_char_type(ch));
  if (pending_.size() >= kFlushAt && !drain(false)) return traits_type::eof();
  return ch;
}

std::streamsize ConsoleOut::Buffer::xsputn(const char* s, std::streamsize n) {
  if (error_) return 0;
  pending_.append(s, static_cast<std::size_t>(n));
  if (pending_.size() >= kFlushAt && !drain(false)) return 0;
  return n;
}

// A flush on a terminal still holds back an unfinished character, since its remaining bytes may
// come with the next write.
int ConsoleOut::Buffer::sync() { return drain(false) ? 0 : -1; }

ConsoleOut::ConsoleOut(int fd) : ConsoleOut(fd, is_terminal(fd)) {}

ConsoleOut::ConsoleOut(int fd, bool terminal) : std::ostream(nullptr), buffer_(fd, terminal) {
  // The base is built before buffer_, so it starts with a null buffer, which marks the stream bad;
  // setting the real one clears that state.
  rdbuf(&buffer_);
}

ConsoleOut::~ConsoleOut() { buffer_.drain(true); }

void ConsoleOut::write_own(std::string_view bytes) {
  // This call bypasses the stream's own output functions, so the failure has to be marked by hand.
  if (!buffer_.write_own(bytes)) setstate(std::ios::badbit);
}

std::expected<void, std::error_code> write_shown(int fd, std::string_view text) {
  const std::string shown = for_terminal(text, is_terminal(fd));
  std::string_view rest = shown;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    if (n == 0) return std::unexpected(std::make_error_code(std::errc::io_error));
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

void write_own(std::ostream& out, std::string_view bytes) {
  if (auto* console = dynamic_cast<ConsoleOut*>(&out)) {
    console->write_own(bytes);
  } else {
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
}

std::error_code write_failure(std::ostream& out) {
  if (auto* console = dynamic_cast<ConsoleOut*>(&out)) {
    // A plain flush would leave an unfinished character behind, so finish is used.
    auto done = console->finish();
    return done ? std::error_code() : done.error();
  }
  if (!out.flush()) return std::make_error_code(std::errc::io_error);
  return {};
}

std::expected<void, std::error_code> ConsoleOut::finish() {
  if (!buffer_.drain(true)) setstate(std::ios::badbit);
  if (buffer_.error()) return std::unexpected(buffer_.error());
  // Reached when the stream was marked bad though no write to the descriptor failed.
  if (bad()) return std::unexpected(std::make_error_code(std::errc::io_error));
  return {};
}

}  // namespace zorvi::os
