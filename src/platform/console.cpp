/*
 * Carries out the console exchange of the commands: a prompt is written and flushed, an answer is
 * read from a descriptor, and its text is checked as UTF-8 before it is trimmed or returned.
 * Failures come back as ClientError values. The two JSON printers return nothing, so a write
 * failure there shows only in the stream's state.
 */
#include "platform/console.h"

#include "base/json/writer.h"
#include "base/text/utf8.h"
#include "base/text/white_space.h"
#include "os/console_out.h"

namespace zorvi::platform {
namespace {

// The text of a read that gave bytes which are not UTF-8.
constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

ClientResult<void> show_prompt(std::string_view prompt, std::ostream& out) {
  out << prompt;
  // One test covers both steps: if writing the prompt failed, the stream is already in a failed
  // state and stays so through the flush.
  if (!out.flush()) return std::unexpected(output_failed(out));
  return {};
}

ClientResult<std::string> checked_text(std::expected<std::string, std::error_code> read) {
  if (!read) return std::unexpected(ClientError::io(read.error().message()));
  if (!base::text::is_valid_utf8(*read))
    return std::unexpected(ClientError::io(std::string(kNotUtf8)));
  return std::move(*read);
}

}  // namespace

ClientError output_failed(std::ostream& out) {
  std::error_code cause = os::write_failure(out);
  // A stream can fail without a recorded system error; the fallback keeps the message from ending
  // in a success text.
  if (!cause) cause = std::make_error_code(std::errc::io_error);
  return ClientError::other("cannot write to standard output: " + cause.message());
}

void print_json(const nlohmann::json& value, std::ostream& out) {
  // With the default handler, dump throws on a string that is not UTF-8; `replace` writes U+FFFD
  // instead.
  out << value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
  out.flush();
}

ClientResult<std::string> read_stdin(int input) { return checked_text(os::read_to_end(input)); }

ClientResult<std::string> prompt_line(std::string_view prompt, const Console& console) {
  if (auto shown = show_prompt(prompt, *console.output); !shown) {
    return std::unexpected(std::move(shown.error()));
  }
  auto line = checked_text(os::read_line(console.input));
  if (!line) return line;
  return std::string(base::text::trim(*line));
}

ClientResult<std::string> prompt_password(std::string_view prompt, const Console& console) {
  if (auto shown = show_prompt(prompt, *console.output); !shown) {
    return std::unexpected(std::move(shown.error()));
  }
  auto line = checked_text(os::read_line_without_echo(console.input));
  if (!line) return line;
  // The order matters, since "\r\n" ends in the line feed. At most one of each is removed, so "
  // pass word \r\n" gives " pass word ".
  if (line->ends_with('\n')) line->pop_back();
  if (line->ends_with('\r')) line->pop_back();
  return line;
}

void prompt_result_json(std::string_view output, std::uint64_t processing_time_ms,
                        std::uint64_t tokens_generated, std::ostream& out) {
  base::json::Writer w;
  w.begin_object()
      .key("output")
      .string(output)
      .key("processing_time_ms")
      .unsigned_integer(processing_time_ms)
      .key("tokens_generated")
      .unsigned_integer(tokens_generated)
      .end_object();
  out << w.finish().value_or(std::string()) << '\n';
  out.flush();
}

}  // namespace zorvi::platform
