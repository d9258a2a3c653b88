/*
 * Reads the words once from left to right, with one cursor shared by nested commands, and fills an
 * ArgMatches for each command on the chosen path. A verb first closes its parent, which checks
 * conflicts and required arguments and fills in defaults, and the remaining words then belong to
 * the verb. An empty optional means carry on; an Exit stops the parse and is handed up unchanged
 * through the recursion. The stack of open levels lets a global option given below its declaring
 * command write to that command's matches. Faults in the declarations found here throw instead.
 */
#include "cli/parser.h"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "cli/value_kind.h"

namespace zorvi::cli {

namespace {

// The state of one command on the chosen path while its arguments are read.
struct Level {
  const Command& command;
  std::string path;
  ArgMatches& matches;
  // Holds addresses of the tree's own arguments, so the tree must stay in place during the parse;
  // store() compares these addresses to list a repeated argument once.
  std::vector<const Arg*> given;  // own arguments, in the order first given
  // Index into command.positionals(); it stays on a repeatable argument, which takes every later
  // positional.
  std::size_t next_positional = 0;
};

template <class Range, class T>
bool has(const Range& range, const T& value) {
  return std::ranges::find(range, value) != std::ranges::end(range);
}

std::string comma_list(const std::vector<std::string>& items) {
  std::string listed;
  for (const std::string& item : items) listed += (listed.empty() ? "" : ", ") + item;
  return listed;
}

// Serves one parse: pos_ is not reset, so a second run() would start where the first stopped. The
// words and the layout are borrowed and must outlive the object.
class Parser {
 public:
  Parser(std::span<const std::string> args, const HelpLayout& layout)
      : args_(args), layout_(layout) {}

  std::expected<ArgMatches, Exit> run(const Command& root) {
    ArgMatches matches;
    if (auto exit = parse_command(root, root.name, matches)) return std::unexpected(*exit);
    return matches;
  }

 private:
  std::optional<Exit> parse_command(const Command& command, std::string path, ArgMatches& matches) {
    // A propagated copy stores its value at the command that declared it, and help and version
    // store nothing, so neither is declared here.
    for (const Arg& arg : command.args) {
      if (!arg.propagated && arg.action == ArgAction::Value) matches.declare(arg);
    }
    Level level{command, std::move(path), matches, {}, 0};
    // The level must be on the stack before its words are read, because a global option looks
    // there for its declaring command. The pointer is to a local, so it comes off on the error
    // path too.
    levels_.push_back(&level);
    std::optional<Exit> exit = parse_words(level);
    levels_.pop_back();
    return exit;
  }

  std::optional<Exit> parse_words(Level& level) {
    const Command& command = level.command;
    // Compared with the word count at the end, this tells a command with nothing after it from one
    // that got options but no verb.
    const std::size_t start = pos_;
    const std::vector<const Arg*> positionals = command.positionals();
    bool options_ended = false;
    while (pos_ < args_.size()) {
      const std::string& word = args_[pos_];
      // Tested before the long options, which would otherwise see an option with an empty name. A
      // second `--` fails this test and becomes a positional.
      if (!options_ended && word == "--") {
        options_ended = true;
        ++pos_;
        continue;
      }
      if (!options_ended && word.starts_with("--")) {
        if (auto exit = long_option(level)) return exit;
        continue;
      }
      // The size test lets a lone `-` through to the positionals.
      if (!options_ended && word.size() > 1 && word[0] == '-') {
        if (auto exit = short_options(level)) return exit;
        continue;
      }
      // Verbs are tried before positionals, so a positional value spelled like a verb has to come
      // after `--`. A word that matches no verb is still a value if the command has positionals.
      if (!options_ended && !command.subcommands.empty()) {
        if (const Command* sub = command.find_subcommand(word)) {
          ++pos_;
          // The parent closes before the verb's words are read, so its missing arguments are
          // reported first. Its flags already hold false by then, and a global flag given after
          // the verb overwrites that.
          if (auto exit = finish_level(level)) return exit;
          return enter(level, *sub);
        }
        if (positionals.empty()) {
          return usage_error(level, "unrecognized subcommand '" + word + "'");
        }
      }
      if (level.next_positional >= positionals.size()) {
        return usage_error(level, "unexpected argument '" + word + "' found");
      }
      const Arg& arg = *positionals[level.next_positional];
      if (!arg.multiple) ++level.next_positional;
      if (auto exit = store_raw(level, arg, word)) return exit;
      ++pos_;
    }
    // Reached when the words run out without a verb. This comes before finish_level(), so a
    // missing verb is reported ahead of missing arguments.
    if (command.subcommand_required) {
      if (command.help_when_empty && start == args_.size()) {
        return Exit{kUsageStatus, render_help(command, level.path, HelpLength::Short, layout_),
                    Stream::Stderr};
      }
      std::vector<std::string> names;
      for (const Command& sub : command.subcommands) names.push_back(sub.name);
      return usage_error(level, "'" + level.path +
                                    "' requires a subcommand but one was not provided\n"
                                    "  [subcommands: " +
                                    comma_list(names) + "]");
    }
    return finish_level(level);
  }

  // The verb's matches stay local until it has parsed without an Exit, and are then moved into the
  // parent's.
  std::optional<Exit> enter(Level& parent, const Command& sub) {
    ArgMatches matches;
    if (auto exit = parse_command(sub, parent.path + " " + sub.name, matches)) return exit;
    // The help verb is parsed like any other, its names collected under `command`, but they are
    // looked up from the parent: `t help run` shows the help of `t run`. With no names the parent
    // itself is shown.
    if (sub.help_verb) {
      auto names = matches.remove_one<std::vector<std::string>>("command");
      return help_of(parent.command, parent.path, names.value_or(std::vector<std::string>{}));
    }
    parent.matches.set_subcommand(sub.name, std::move(matches));
    return std::nullopt;
  }

  // The `help` verb: the long help of the command named by `names` below `command`.
  Exit help_of(const Command& command, const std::string& path,
               const std::vector<std::string>& names) {
    const Command* target = &command;
    std::string target_path = path;
    for (const std::string& name : names) {
      const Command* next = target->find_subcommand(name);
      if (next == nullptr) {
        return Exit{kUsageStatus,
                    render_error("unrecognized subcommand '" + name + "'", *target, target_path),
                    Stream::Stderr};
      }
      target = next;
      target_path += " " + name;
    }
    return Exit{0, render_help(*target, target_path, HelpLength::Long, layout_), Stream::Stdout};
  }

  // Splits at the first `=`, so `--name=a=b` has the value `a=b`. `--name=` attaches an empty
  // value, which differs from attaching none.
  std::optional<Exit> long_option(Level& level) {
    std::string_view body = std::string_view(args_[pos_]).substr(2);
    std::size_t equals = body.find('=');
    std::string name(body.substr(0, equals));
    std::optional<std::string_view> attached;
    if (equals != std::string_view::npos) attached = body.substr(equals + 1);
    const Arg* arg = level.command.find_long(name);
    if (arg == nullptr) return usage_error(level, "unexpected argument '--" + name + "' found");
    std::optional<Exit> exit = apply(level, *arg, attached, HelpLength::Long);
    // apply() leaves pos_ on the last word it used, either the option or its separate value, so
    // one step reaches the next unread word.
    ++pos_;
    return exit;
  }

  std::optional<Exit> short_options(Level& level) {
    // Bound before the loop because apply() may move pos_ to a separate value while the letters
    // are still being read.
    const std::string& word = args_[pos_];
    for (std::size_t i = 1; i < word.size(); ++i) {
      const Arg* arg = level.command.find_short(word[i]);
      if (arg == nullptr) {
        // A non-ASCII byte is part of a character: name the whole argument.
        std::string shown =
            static_cast<unsigned char>(word[i]) < 0x80 ? std::string{'-', word[i]} : word;
        return usage_error(level, "unexpected argument '" + shown + "' found");
      }
      if (!arg->takes_value()) {
        if (auto exit = apply(level, *arg, std::nullopt, HelpLength::Short)) return exit;
        continue;
      }
      std::optional<std::string_view> attached;
      // What follows the letter in the same word is its value, less one leading `=`: in `-abn5`,
      // `n` gets `5`. Nothing is left to read as flags, hence the break below.
      if (i + 1 < word.size()) {
        std::string_view rest = std::string_view(word).substr(i + 1);
        if (rest.front() == '=') rest.remove_prefix(1);
        attached = rest;
      }
      if (auto exit = apply(level, *arg, attached, HelpLength::Short)) return exit;
      break;
    }
    ++pos_;
    return std::nullopt;
  }

  // Acts on one option at pos_; a separate value it takes is consumed (pos_ then points at it).
  std::optional<Exit> apply(Level& level, const Arg& arg, std::optional<std::string_view> attached,
                            HelpLength help_length) {
    if (!arg.takes_value() && attached) {
      return usage_error(level, "unexpected value '" + std::string(*attached) + "' for '" +
                                    arg.display() + "' found; no more were expected");
    }
    // Help and version end the parse before finish_level() runs, so they work even when required
    // arguments are missing. The version is the root's, whichever command was asked.
    switch (arg.action) {
      case ArgAction::Help:
        return Exit{0, render_help(level.command, level.path, help_length, layout_),
                    Stream::Stdout};
      case ArgAction::Version:
        return Exit{0, render_version(levels_.front()->command), Stream::Stdout};
      case ArgAction::Value:
        break;
    }
    if (arg.kind == ValueKind::Flag) {
      store(level, arg, Value(true));
      return std::nullopt;
    }
    if (attached) return store_raw(level, arg, *attached);
    if (pos_ + 1 >= args_.size()) return missing_value(level, arg);
    const std::string& next = args_[pos_ + 1];
    // A known option here means the value was forgotten, so the message names the option that
    // needs it: `--on --purge` says `--on` lacks a value. An unknown one, as in `-n -5`, is itself
    // named as unexpected.
    if (!arg.allow_hyphen_values && next.size() > 1 && next[0] == '-') {
      if (is_known_option(level.command, next)) return missing_value(level, arg);
      return usage_error(level, "unexpected argument '" + next + "' found");
    }
    ++pos_;
    return store_raw(level, arg, next);
  }

  // The word must start with '-' and have at least two characters, as apply() has checked. A bare
  // `--` counts as known, so `--on --` reports a missing value.
  static bool is_known_option(const Command& command, std::string_view word) {
    if (word.starts_with("--")) {
      std::string_view name = word.substr(2);
      name = name.substr(0, name.find('='));
      return name.empty() || command.find_long(name) != nullptr;
    }
    return command.find_short(word[1]) != nullptr;
  }

  Exit missing_value(const Level& level, const Arg& arg) {
    return usage_error(level,
                       "a value is required for '" + arg.display() + "' but none was supplied");
  }

  // Converts first and then compares the raw text, not the converted value, with the allowed
  // values. Text that is not valid UTF-8 is reported without being quoted, and an empty name
  // counts as no value at all.
  std::optional<Exit> store_raw(Level& level, const Arg& arg, std::string_view raw) {
    auto value = convert_value(arg.kind, raw);
    if (!value) {
      if (value.error() == kInvalidUtf8) return usage_error(level, value.error());
      if (value.error() == kEmptyName) return missing_value(level, arg);
      return usage_error(level, "invalid value '" + std::string(raw) + "' for '" + arg.display() +
                                    "': " + value.error());
    }
    if (!arg.possible_values.empty() && !has(arg.possible_values, raw)) {
      return usage_error(level, "invalid value '" + std::string(raw) + "' for '" + arg.display() +
                                    "'\n  [possible values: " + comma_list(arg.possible_values) +
                                    "]");
    }
    store(level, arg, std::move(*value));
    return std::nullopt;
  }

  void store(Level& level, const Arg& arg, Value value) {
    ArgMatches& target = arg.propagated ? declaring_matches(arg.id) : level.matches;
    if (arg.multiple) {
      // A repeatable argument must have a kind that converts to text; std::get throws for any
      // other.
      target.append(arg.id, std::get<std::string>(std::move(value)));
    } else {
      target.set(arg.id, std::move(value));
    }
    // Conflicts and requirements are between a command's own arguments.
    if (!arg.propagated && !has(level.given, &arg)) level.given.push_back(&arg);
  }

  // The matches of the command that declared the global argument `id`.
  ArgMatches& declaring_matches(std::string_view id) {
    // Searches from the innermost level outwards and passes over propagated copies, which would
    // lead back to the level where the option was typed.
    for (auto it = levels_.rbegin(); it != levels_.rend(); ++it) {
      const Arg* own = (*it)->command.find_id(id);
      if (own != nullptr && own->global && !own->propagated) return (*it)->matches;
    }
    throw std::logic_error("global argument `" + std::string(id) + "` has no declaring command");
  }

  // Checks conflicts and required arguments of a command whose own words are all read, then fills
  // in defaults.
  std::optional<Exit> finish_level(Level& level) {
    const Command& command = level.command;
    // A conflict declared on either side is enough, and the message names the argument given
    // first. Defaults are filled in later and cannot cause a conflict.
    for (std::size_t i = 0; i < level.given.size(); ++i) {
      for (std::size_t j = i + 1; j < level.given.size(); ++j) {
        const Arg& first = *level.given[i];
        const Arg& second = *level.given[j];
        if (has(first.conflicts_with, second.id) || has(second.conflicts_with, first.id)) {
          return usage_error(level, "the argument '" + first.display() + "' cannot be used with '" +
                                        second.display() + "'");
        }
      }
    }
    auto was_given = [&](std::string_view id) {
      return std::ranges::any_of(level.given, [&](const Arg* arg) { return arg->id == id; });
    };
    std::vector<std::string> missing;
    for (const Arg& arg : command.args) {
      if (arg.propagated || arg.action != ArgAction::Value || was_given(arg.id)) continue;
      bool needed_by_other = std::ranges::any_of(
          level.given, [&](const Arg* other) { return has(other->requires_args, arg.id); });
      // Any one of the listed arguments lifts `required`, but not a demand made by another given
      // argument through requires_args.
      bool excused = std::ranges::any_of(arg.required_unless_present, was_given);
      if (needed_by_other || (arg.required && !excused)) missing.push_back(arg.display());
    }
    if (!missing.empty()) {
      std::string message = "the following required arguments were not provided:";
      for (const std::string& shown : missing) message += "\n  " + shown;
      return usage_error(level, message);
    }
    for (const Arg& arg : command.args) {
      if (arg.propagated || arg.action != ArgAction::Value || level.matches.contains(arg.id)) {
        continue;
      }
      // An ungiven flag becomes false unless it has a default, so readers find a value for it.
      // Another argument without a default stays declared but empty.
      if (arg.default_value) {
        auto value = convert_value(arg.kind, *arg.default_value);
        if (!value) {
          throw std::logic_error("default of `" + arg.id +
                                 "` does not fit its kind: " + value.error());
        }
        level.matches.set(arg.id, std::move(*value));
      } else if (arg.kind == ValueKind::Flag) {
        level.matches.set(arg.id, Value(false));
      }
    }
    return std::nullopt;
  }

  Exit usage_error(const Level& level, const std::string& message) const {
    return Exit{kUsageStatus, render_error(message, level.command, level.path), Stream::Stderr};
  }

  std::span<const std::string> args_;
  const HelpLayout& layout_;
  std::size_t pos_ = 0;
  // Outermost command first; the pointers are to locals of the parse_command() calls still
  // running.
  std::vector<Level*> levels_;
};

}  // namespace

std::expected<ArgMatches, Exit> parse(const Command& root, std::span<const std::string> args,
                                      const HelpLayout& layout) {
  // The default layout is a temporary that lives until the caller's full expression ends, so the
  // parser may keep a reference to it.
  return Parser(args, layout).run(root);
}

}  // namespace zorvi::cli
