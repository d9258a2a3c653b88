/*
 * Turns a command description into the plain text a terminal shows: help pages, usage lines, error
 * messages and a version line. render_help builds its sections as strings ending in a newline and
 * joins them with one more, which leaves a blank line between sections. Arguments first become
 * Item records that pair the left column with help and notes; the short or the long layout then
 * prints those records. Widths are counted in display columns rather than bytes, so padding and
 * wrapping agree for non-ASCII text.
 */
#include "cli/help.h"

#include <utf8proc.h>

#include <algorithm>
#include <vector>

namespace zorvi::cli {

namespace {

constexpr std::size_t kLongHelpIndent = 10;
// Help text never gets fewer columns than this, however wide the item column is.
constexpr std::size_t kMinimumTextColumns = 20;

// Adds up utf8proc's column widths per code point, so a wide character counts 2 and a combining
// mark 0. Two CJK ideographs are six bytes in UTF-8 but four columns.
std::size_t display_width(std::string_view text) {
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  auto left = static_cast<utf8proc_ssize_t>(text.size());
  std::size_t width = 0;
  while (left > 0) {
    utf8proc_int32_t code_point;
    utf8proc_ssize_t used = utf8proc_iterate(bytes, left, &code_point);
    if (used <= 0) {  // an ill-formed byte shows as one replacement character
      // utf8proc reports a decoding error as a negative count. Stepping one byte instead keeps the
      // loop moving forward; subtracting a negative count would make `left` grow.
      used = 1;
      code_point = 0xFFFD;
    }
    // A negative width cast to std::size_t would become a huge number, so it is clamped first.
    width += static_cast<std::size_t>(std::max(0, utf8proc_charwidth(code_point)));
    bytes += used;
    left -= used;
  }
  return width;
}

// The parts are views into `text`, which must outlive them. Adjacent separators yield empty parts,
// and an empty text yields one empty part, so the result has at least one element.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t end = text.find(separator, start);
    if (end == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

// Breaks `text` into lines of at most `columns` display columns at spaces; a word longer than
// that stands alone on its line. Line breaks in `text` are kept.
std::vector<std::string> wrap(std::string_view text, std::size_t columns) {
  // Callers pass 0 when their indent uses up the layout. Raised to 20 here, such lines run past
  // the layout width instead of breaking after nearly every word.
  columns = std::max(columns, kMinimumTextColumns);
  std::vector<std::string> lines;
  for (std::string_view paragraph : split(text, '\n')) {
    std::string line;
    std::size_t line_width = 0;
    for (std::string_view word : split(paragraph, ' ')) {
      // Empty words come from leading, trailing or repeated spaces. Skipping them collapses a run
      // of spaces to one, so indentation inside a help text is not kept.
      if (word.empty()) continue;
      std::size_t word_width = display_width(word);
      // The extra 1 is the joining space. At 20 columns, a line of 12 takes a word of 7 (exactly
      // 20), while a word of 8 makes 21 and starts a new line. The empty check stops an overlong
      // word from pushing a blank line ahead of itself.
      if (!line.empty() && line_width + 1 + word_width > columns) {
        lines.push_back(std::move(line));
        // A moved-from string has an unspecified value, so it is cleared before reuse.
        line.clear();
        line_width = 0;
      }
      if (!line.empty()) {
        line += ' ';
        ++line_width;
      }
      line += word;
      line_width += word_width;
    }
    // Pushed even when empty, which is how a blank line between two paragraphs survives.
    lines.push_back(std::move(line));
  }
  return lines;
}

// The separator goes in only once something has been written, so leading empty items leave no
// trace, while a later empty item still gets its separator.
std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string joined;
  for (const std::string& item : items) {
    if (!joined.empty()) joined += separator;
    joined += item;
  }
  return joined;
}

// A flag that is off by default gets no note. An empty default is written as a pair of quotes,
// since nothing would be visible after the colon otherwise.
std::string default_note(const Arg& arg) {
  if (!arg.default_value) return "";
  if (arg.kind == ValueKind::Flag && *arg.default_value == "false") return "";
  return "[default: " + (arg.default_value->empty() ? "\"\"" : *arg.default_value) + "]";
}

std::string possible_values_note(const Arg& arg) {
  if (arg.possible_values.empty()) return "";
  return "[possible values: " + join(arg.possible_values, ", ") + "]";
}

// A positional as usage and help show it: <NAME> when it must always be given, else [NAME];
// "..." after one that takes every remaining value.
std::string positional_spec(const Arg& arg) {
  std::string name = arg.shown_value_name();
  // render_usage applies the same test to options; keep the two in step so that usage marks both
  // kinds of argument alike.
  const bool always = arg.required && arg.required_unless_present.empty();
  return (always ? "<" + name + ">" : "[" + name + "]") + (arg.multiple ? "..." : "");
}

// The item column of an argument: "-s, --server <SERVER>", "    --json", "<SHELL>".
std::string item_spec(const Arg& arg) {
  if (arg.is_positional()) return positional_spec(arg);
  std::string spec;
  if (arg.short_name != 0) {
    spec = std::string{'-', arg.short_name};
    if (!arg.long_name.empty()) spec += ", ";
  } else {
    // Four spaces are as wide as "-s, ", so long names line up whether or not a short one precedes
    // them.
    spec = "    ";
  }
  if (!arg.long_name.empty()) spec += "--" + arg.long_name;
  if (arg.takes_value()) spec += " <" + arg.shown_value_name() + ">";
  return spec;
}

// One help entry prepared for both layouts: the short one prints `text`, the long one `long_text`
// and `notes`. Entries for subcommands fill only `spec` and `text`.
struct Item {
  std::string spec{};
  std::string text{};                // short help: help and notes on one line
  std::vector<std::string> notes{};  // long help: each on its own line after the help
  std::string long_text{};
};

Item arg_item(const Arg& arg) {
  Item item{.spec = item_spec(arg), .long_text = arg.long_help.empty() ? arg.help : arg.long_help};
  std::vector<std::string> parts;
  if (!arg.help.empty()) parts.push_back(arg.help);
  // The default comes before the possible values in both layouts. For the `input` option of
  // ExternalAddArgs, `text` becomes "What one call takes in [default: text] [possible values:
  // text, text_image]".
  for (std::string note : {default_note(arg), possible_values_note(arg)}) {
    if (note.empty()) continue;
    // This copy must come before the next line, which moves `note` away.
    parts.push_back(note);
    item.notes.push_back(std::move(note));
  }
  item.text = join(parts, " ");
  return item;
}

void append_short_items(std::string& out, const std::vector<Item>& items, std::size_t spec_width,
                        std::size_t width) {
  // Two columns of margin, the widest spec, then a gap of two. A spec_width of 21 starts the text
  // after 25 columns and leaves 75 of 100 for it.
  const std::size_t column = 2 + spec_width + 2;
  for (const Item& item : items) {
    std::string line = "  " + item.spec;
    if (item.text.empty()) {
      out += line + "\n";
      continue;
    }
    // spec_width must be no less than the display width of any item, or this unsigned subtraction
    // wraps; callers get it from widest_spec. With column 25, a spec 10 wide is padded by 13.
    line.append(column - 2 - display_width(item.spec), ' ');
    std::vector<std::string> text = wrap(item.text, width > column ? width - column : 0);
    for (std::size_t i = 0; i < text.size(); ++i) {
      // Only the first line carries the spec; continuation lines get blanks so that the text stays
      // in its column.
      if (i > 0) line = std::string(column, ' ');
      out += line + text[i] + "\n";
    }
  }
}

void append_indented(std::string& out, std::string_view text, std::size_t width) {
  for (const std::string& line :
       wrap(text, width > kLongHelpIndent ? width - kLongHelpIndent : 0)) {
    // Blank lines are written without the indent, so they carry no trailing spaces.
    if (line.empty()) {
      out += "\n";
    } else {
      out += std::string(kLongHelpIndent, ' ') + line + "\n";
    }
  }
}

void append_long_items(std::string& out, const std::vector<Item>& items, std::size_t width) {
  for (std::size_t i = 0; i < items.size(); ++i) {
    const Item& item = items[i];
    if (i > 0) out += "\n";
    out += "  " + item.spec + "\n";
    if (!item.long_text.empty()) append_indented(out, item.long_text, width);
    if (!item.notes.empty()) {
      // The blank line sets the notes apart from the help, so it is left out when there is no help
      // above them.
      if (!item.long_text.empty()) out += "\n";
      for (const std::string& note : item.notes) append_indented(out, note, width);
    }
  }
}

std::size_t widest_spec(const std::vector<Item>& items) {
  std::size_t widest = 0;
  for (const Item& item : items) widest = std::max(widest, display_width(item.spec));
  return widest;
}

}  // namespace

std::string render_usage(const Command& command, std::string_view path) {
  std::string usage(path);
  bool optional_options = false;
  std::string required_options;
  for (const Arg& arg : command.args) {
    if (arg.hidden || arg.is_positional()) continue;
    if (arg.required && arg.required_unless_present.empty()) {
      required_options += " " + arg.display();
    } else {
      optional_options = true;
    }
  }
  // Options that may be omitted collapse into one marker placed ahead of the required ones,
  // whatever their order in `command.args`. Hidden options affect neither part.
  if (optional_options) usage += " [OPTIONS]";
  usage += required_options;
  for (const Arg* arg : command.positionals()) {
    if (!arg->hidden) usage += " " + positional_spec(*arg);
  }
  if (!command.subcommands.empty()) {
    usage += command.subcommand_required ? " <COMMAND>" : " [COMMAND]";
  }
  return usage;
}

std::string render_help(const Command& command, std::string_view path, HelpLength length,
                        const HelpLayout& layout) {
  std::vector<std::string> blocks;
  const std::string& head = length == HelpLength::Long && !command.long_about.empty()
                                ? command.long_about
                                : command.about;
  if (!head.empty()) blocks.push_back(join(wrap(head, layout.width), "\n") + "\n");
  blocks.push_back("Usage: " + render_usage(command, path) + "\n");

  if (!command.subcommands.empty()) {
    std::vector<Item> verbs;
    for (const Command& sub : command.subcommands) {
      verbs.push_back(Item{.spec = sub.name, .text = sub.about});
    }
    std::string block = "Commands:\n";
    // Subcommands use the one-line layout in long help too, with a column width of their own.
    append_short_items(block, verbs, widest_spec(verbs), layout.width);
    blocks.push_back(std::move(block));
  }

  std::vector<Item> positionals, options;
  for (const Arg& arg : command.args) {
    if (arg.hidden) continue;
    (arg.is_positional() ? positionals : options).push_back(arg_item(arg));
  }
  // Taken over both lists so that the help texts of arguments and options start in the same column
  // in short help. An empty list contributes 0.
  const std::size_t spec_width = std::max(widest_spec(positionals), widest_spec(options));
  for (auto [title, items] : {std::pair{"Arguments:\n", &positionals}, {"Options:\n", &options}}) {
    if (items->empty()) continue;
    std::string block = title;
    if (length == HelpLength::Short) {
      append_short_items(block, *items, spec_width, layout.width);
    } else {
      append_long_items(block, *items, layout.width);
    }
    blocks.push_back(std::move(block));
  }
  return join(blocks, "\n");
}

std::string render_error(std::string_view message, const Command& command, std::string_view path) {
  return "error: " + std::string(message) + "\n\nUsage: " + render_usage(command, path) +
         "\n\nFor more information, try '--help'.\n";
}

std::string render_version(const Command& root) { return root.name + " " + root.version + "\n"; }

}  // namespace zorvi::cli
