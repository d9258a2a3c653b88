// Plain console input and output of the account commands: printing a JSON value, reading all of
// standard input, asking for one line, asking for a password without echo, and the JSON result
// line of `prompt --json`.
//
// Input is read from a descriptor without a buffer of ours, never past the end of an answer, so
// whatever the person typed after it is still there for the next reader. Output goes to an
// ostream and is flushed before any read. Tests pass pipes, pseudo-terminals and string streams.
#pragma once

#include <cstdint>
#include <iostream>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <string_view>

#include "os/console.h"
#include "platform/client_error.h"

namespace zorvi::platform {

// Where the person's answers come from and where the texts for them go.
struct Console {
  int input = os::kStandardInput;
  std::ostream* output = &std::cout;
};

// The prompts of the account commands.
inline constexpr std::string_view kUsernameOrEmailPrompt = "Username or email: ";
inline constexpr std::string_view kPasswordPrompt = "Password: ";
inline constexpr std::string_view kAuthenticatorCodePrompt = "Authenticator code: ";

// The error of a command whose output to `out` (standard output) could not be written: "cannot
// write to standard output: {cause}", the cause as os::write_failure finds it.
ClientError output_failed(std::ostream& out);

// Writes `value` indented by two blanks per level (one member or element per line), then a line
// feed.
void print_json(const nlohmann::json& value, std::ostream& out = std::cout);

// Standard input to its end, as it is (nothing trimmed). A read failure or text that is not
// UTF-8: ClientError::Io.
ClientResult<std::string> read_stdin(int input = os::kStandardInput);

// Writes `prompt` (no line feed), flushes, reads one line and returns it without white space at
// both ends; the end of input gives the empty text. A failed read, or a line that is not UTF-8:
// ClientError::Io; a failed flush: output_failed.
ClientResult<std::string> prompt_line(std::string_view prompt, const Console& console = {});

// Like prompt_line, but what is typed is not echoed when the input is a terminal (os/console.h
// has the terminal's handling, Ctrl-C included). Only the line end is removed from the answer: a
// password keeps its blanks.
ClientResult<std::string> prompt_password(std::string_view prompt, const Console& console = {});

// One line of compact JSON: {"output":…,"processing_time_ms":…,"tokens_generated":…}.
void prompt_result_json(std::string_view output, std::uint64_t processing_time_ms,
                        std::uint64_t tokens_generated, std::ostream& out = std::cout);

}  // namespace zorvi::platform
