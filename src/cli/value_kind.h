// Checking one command-line value against its kind and converting it.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "cli/arg_matches.h"
#include "cli/command.h"

namespace zorvi::cli {

// Converts `raw` to the Value its kind holds. On failure the error is the reason shown after
// "invalid value '{raw}' for '{arg}': ", or one of the markers below, which the parser words
// itself. Possible values are not checked here.
std::expected<Value, std::string> convert_value(ValueKind kind, std::string_view raw);

// The message of a Text value that is not valid UTF-8.
inline constexpr std::string_view kInvalidUtf8 = "invalid UTF-8 was detected";
// The marker of an empty Name: the parser reports it as a value that was not supplied.
inline constexpr std::string_view kEmptyName = "empty name";

}  // namespace zorvi::cli
