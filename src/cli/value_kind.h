// Checking one command-line value against its kind and converting it.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "cli/arg_matches.h"
#include "cli/command.h"

namespace zorvi::cli {

// Converts `raw` to the Value its kind holds. On failure the error is the reason shown after
// "invalid value '{raw}' for '{arg}': ", or, for text that is not UTF-8, `kInvalidUtf8`, which is
// the whole message. Possible values are not checked here.
std::expected<Value, std::string> convert_value(ValueKind kind, std::string_view raw);

// The message of a Text value that is not valid UTF-8.
inline constexpr std::string_view kInvalidUtf8 = "invalid UTF-8 was detected";


}  // namespace zorvi::cli
