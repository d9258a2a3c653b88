// The zsh script: one function per command, each describing its options and positionals to
// `_arguments`; a command with verbs offers them with `_describe` and hands the words after the
// chosen verb to that verb's function. It works both autoloaded from $fpath and sourced.
#include <string>

#include "cli/completion_tree.h"

namespace zorvi::cli::completion {

namespace {
// The pieces of the zsh script, apart from those of the other shells.
namespace zsh {

// An option's description inside the brackets of an `_arguments` spec.
std::string description_text(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == '[' || c == ']' || c == ':') out += '\\';
    out += c;
  }
  return out;
}

// The message of a value in an `_arguments` spec: a colon would end it, and it is shown through
// prompt expansion, where '%' starts an escape.
std::string message_text(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == ':') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

// A `name:description` entry of `_describe`, which takes backslash escapes in both.
std::string describe_entry(std::string_view name, std::string_view description) {
  std::string out;
  for (char c : name) {
    if (c == '\\' || c == ':') out += '\\';
    out += c;
  }
  out += ':';
  for (char c : description) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

bool is_plain(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("_-.,+@%/=").find(c) != std::string_view::npos;
}

// A possible value inside an `(a b c)` action, whose words the shell splits.
std::string choice_word(std::string_view value) {
  std::string out;
  for (char c : value) {
    if (!is_plain(c) && static_cast<unsigned char>(c) < 0x80) out += '\\';
    out += c;
  }
  return out.empty() ? "''" : out;
}

std::string action(const ValueHint& value) {
  if (value.path) return "_files";
  if (value.choices.empty()) return " ";  // a message, and nothing to offer
  std::string words;
  for (const std::string& choice : value.choices) {
    words += (words.empty() ? "" : " ") + choice_word(choice);
  }
  return "(" + words + ")";
}

std::string exclusions(const Option& option) {
  if (option.ends_line) return "(- : *)";
  std::string names;
  for (const std::string& name : option.excludes) names += (names.empty() ? "" : " ") + name;
  return "(" + names + ")";
}

std::vector<std::string> option_specs(const Option& option) {
  std::vector<std::string> specs;
  for (const std::string& name : option.names()) {
    std::string spec = exclusions(option) + name;
    if (option.takes_value()) spec += name.size() == 2 ? "+" : "=";
    if (!option.description.empty()) spec += "[" + description_text(option.description) + "]";
    if (option.takes_value()) {
      spec += ":" + message_text(option.value_name) + ":" + action(option.value);
    }
    specs.push_back(sh_quoted(spec));
  }
  return specs;
}

std::string positional_spec(const Positional& positional) {
  const std::string& message =
      positional.description.empty() ? positional.value_name : positional.description;
  return sh_quoted((positional.rest ? "*:" : ":") + message_text(message) + ":" +
                   action(positional.value));
}

std::string function_name(std::string_view program, const Node& node) {
  return "_" + node.id(program);
}

std::string arguments_call(const Node& node, bool with_states) {
  std::vector<std::string> specs;
  for (const Option& option : node.options) {
    for (std::string& spec : option_specs(option)) specs.push_back(std::move(spec));
  }
  if (with_states) {
    specs.push_back("': :->verb'");
    specs.push_back("'*:: :->argument'");
  } else {
    for (const Positional& positional : node.positionals) {
      specs.push_back(positional_spec(positional));
    }
  }
  // Options after the verb belong to the verb's function: -A stops this level's option parsing
  // at the verb, which also keeps the words handed down complete.
  std::string out = with_states ? "  _arguments -s -S -A '-*' -C" : "  _arguments -s -S";
  for (const std::string& spec : specs) out += " \\\n    " + spec;
  return out;
}

std::string node_function(std::string_view program, const Node& node) {
  std::string out = function_name(program, node) + "() {\n";
  if (!node.has_verbs()) {
    return out + arguments_call(node, false) + "\n}\n";
  }
  out += "  local curcontext=$curcontext state state_descr line ret=1\n";
  out += "  typeset -A opt_args\n";
  out += arguments_call(node, true) + " \\\n    && ret=0\n";
  out += "  case $state in\n";
  out += "    (verb)\n";
  out += "      # After \"--\" no verb is read.\n";
  out += "      local -a before=(\"${(@)words[1,CURRENT-1]}\")\n";
  out += "      (( ${before[(I)--]} )) && return ret\n";
  out += "      local -a verbs\n";
  out += "      verbs=(\n";
  for (const Verb& verb : node.verbs) {
    out += "        " + sh_quoted(describe_entry(verb.name, verb.description)) + "\n";
  }
  out += "      )\n";
  out += "      _describe -t commands " + sh_quoted(node.id(program, " ") + " command") +
         " verbs && ret=0\n";
  out += "      ;;\n";
  out += "    (argument)\n";
  out += "      curcontext=${curcontext%:*:*}:" + node.id(program, "-") + "-${words[1]}:\n";
  out += "      case ${words[1]} in\n";
  for (const Verb& verb : node.verbs) {
    Node child{.path = node.path};
    child.path.push_back(verb.name);
    out += "        (" + verb.name + ") " + function_name(program, child) + " && ret=0 ;;\n";
  }
  out += "      esac\n";
  out += "      ;;\n";
  out += "  esac\n";
  out += "  return ret\n";
  return out + "}\n";
}

constexpr std::string_view kHead = R"(#compdef @NAME@

# zsh completion for @NAME@.
#
# Generated by `@NAME@ completion zsh`. Save it as a file named _@NAME@ in a folder of $fpath
# before compinit runs, or load it into a running shell that has run compinit with
#     source <(@NAME@ completion zsh)
)";

constexpr std::string_view kTail = R"(
# Autoloaded from $fpath, this file is the body of _@NAME@ and completes at once; sourced, it
# registers the function.
if [[ $funcstack[1] == _@NAME@ ]]; then
  _@NAME@ "$@"
else
  compdef _@NAME@ @NAME@
fi
)";

}  // namespace zsh
}  // namespace

std::string zsh_script(std::string_view program, const std::vector<Node>& nodes) {
  using namespace zsh;
  std::string out = with_program(kHead, program);
  for (const Node& node : nodes) out += "\n" + node_function(program, node);
  return out + with_program(kTail, program);
}

}  // namespace zorvi::cli::completion
