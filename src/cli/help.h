// Help, usage, version and error texts of a finalized command tree (see command.h).
//
// Layout: the about (short help) or long about (long help), "Usage: …", then the sections
// "Commands:" (verbs, `help` last), "Arguments:" (positionals) and "Options:". Short help (-h) puts
// each item and its help on one line; long help (--help, the `help` verb) puts the help below
// the item. Hidden arguments are left out; defaults and possible values are shown after the help.
// Texts are wrapped at `HelpLayout::width` display columns.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "cli/command.h"

namespace zorvi::cli {

struct HelpLayout {
  // Display columns; the dispatcher may pass the terminal's width (at most 100 reads best).
  std::size_t width = 100;
};

enum class HelpLength { Short, Long };

// `path` is how the command is typed from the root, e.g. "zorvi budget set".
std::string render_help(const Command& command, std::string_view path, HelpLength length,
                        const HelpLayout& layout = {});

// "zorvi budget set [OPTIONS] [AMOUNT]": required options and positionals by name, the rest as
// [OPTIONS], and <COMMAND> or [COMMAND] for a command with verbs.
std::string render_usage(const Command& command, std::string_view path);

// "error: {message}", the usage line and a pointer to --help, each block ending with a newline.
std::string render_error(std::string_view message, const Command& command, std::string_view path);

// "{name} {version}\n".
std::string render_version(const Command& root);

}  // namespace zorvi::cli
