/*
 * Builds the argument lists of the model verbs and reads the parsed values back into plain
 * records. An augment_args takes a command by value, appends its arguments and returns it, so it
 * can wrap a freshly built verb; the matching from_arg_matches fetches values by the same ids.
 * Helpers in the unnamed namespace fix the usual shapes of positionals, options and flags. An
 * argument's id, its value kind and the type it is read as belong together, so a change on the
 * declaring side needs one on the reading side.
 */
#include "cli/model_args.h"

#include <utility>

namespace zorvi::cli {

namespace {

constexpr const char* kModelNameHelp = "Model name, as registered";
constexpr const char* kVersionDateHelp = "Version date, `YYYY-MM-DD`";

// Sets no short or long name, unlike the option and flag helpers below, and marks the argument as
// required.
Arg positional(std::string id, std::string value_name, std::string help) {
  return Arg{.id = std::move(id),
             .value_name = std::move(value_name),
             .help = std::move(help),
             .required = true};
}

Arg option(std::string id, std::string value_name, std::string help) {
  // Copied before `id` is moved from below. The id doubles as the long name, so "bucket" is typed
  // `--bucket`; an option whose two spellings differ, such as context_window, is built without
  // this helper.
  std::string long_name = id;
  return Arg{.id = std::move(id),
             .long_name = std::move(long_name),
             .value_name = std::move(value_name),
             .help = std::move(help)};
}

Arg required_option(std::string id, std::string value_name, std::string help) {
  Arg arg = option(std::move(id), std::move(value_name), std::move(help));
  // Being required moves the option out of the [OPTIONS] marker: render_usage then writes it out
  // by name.
  arg.required = true;
  return arg;
}

// Id and long name are separate parameters because they can differ, as in yes_i_know and
// `--yes-i-know`. The readers fetch flags as a plain bool, not as an optional.
Arg flag(std::string id, std::string long_name, std::string help) {
  return Arg{.id = std::move(id),
             .long_name = std::move(long_name),
             .kind = ValueKind::Flag,
             .help = std::move(help)};
}

// `--version` of the verbs that act on one registered version; it takes a value there and never
// prints the program's version.
Arg required_version(std::string help = kVersionDateHelp) {
  return required_option("version", "VERSION", std::move(help));
}

}  // namespace

Command CheckArgs::augment_args(Command verb) {
  verb.args.push_back(positional("name", "NAME", kModelNameHelp));
  verb.args.push_back(required_version());
  // Not required, so a command line without it still parses and leaves the record's `image` empty.
  verb.args.push_back(option(
      "image", "IMAGE",
      "The signed GPU image carrying the model-check program, pinned by digest "
      "(`<image>@sha256:<digest>`, as quillstamp prints it). Not needed when the version cannot "
      "be tested yet: that is recorded without running anything"));
  Arg node = option("node", "NODE",
                    "The GPU node the check runs on, as deployment's `node/nodes/` names it");
  // The default is what lets from_arg_matches read this with `required` although the option may be
  // left out. CheckArgs repeats the same value as its member initializer for records built without
  // parsing, so change both together.
  node.default_value = "ws-01";
  verb.args.push_back(std::move(node));
  return verb;
}

CliResult<CheckArgs> CheckArgs::from_arg_matches(ArgMatches& matches) {
  FieldReader read(matches);
  // Values land by position, so the reads must follow the member order in the header. Name,
  // version and node are all strings, and the compiler would not notice two of them swapped.
  CheckArgs args{read.required<std::string>("name"), read.required<std::string>("version"),
                 read.optional<std::string>("image"), read.required<std::string>("node")};
  // The finish call comes after the last read, and its CliResult is what reaches the caller.
  return read.finish(std::move(args));
}

Command StoreArgs::augment_args(Command verb) {
  verb.args.push_back(positional("name", "NAME", kModelNameHelp));
  verb.args.push_back(required_version());
  // Required and without a default, so the choice has to be typed. The two bucket names appear in
  // the help text only, not in a possible_values list.
  verb.args.push_back(required_option(
      "bucket", "BUCKET",
      "The bucket: `public` for vendor weights (the one a node's fetch reads), `owned` for "
      "ZORVI's own, which must never be public. Asked for, not assumed: a version registered "
      "before the buckets carries no record of where its weights came from"));
  return verb;
}

CliResult<StoreArgs> StoreArgs::from_arg_matches(ArgMatches& matches) {
  FieldReader read(matches);
  StoreArgs args{read.required<std::string>("name"), read.required<std::string>("version"),
                 read.required<std::string>("bucket")};
  return read.finish(std::move(args));
}

Command PromoteArgs::augment_args(Command verb) {
  verb.args.push_back(positional("name", "NAME", kModelNameHelp));
  // The only verb record here that replaces the standard help of `--version`; the id and the way
  // it is read stay the same.
  verb.args.push_back(
      required_version("Version date, `YYYY-MM-DD`. Required: promotion vouches for one set of "
                       "weights that passed its check, never for whatever is newest"));
  return verb;
}

CliResult<PromoteArgs> PromoteArgs::from_arg_matches(ArgMatches& matches) {
  FieldReader read(matches);
  PromoteArgs args{read.required<std::string>("name"), read.required<std::string>("version")};
  return read.finish(std::move(args));
}

Command ReferenceArgs::augment_args(Command verb) {
  verb.args.push_back(positional("name", "NAME", kModelNameHelp));
  verb.args.push_back(required_version());
  Arg file = positional("file", "FILE",
                        "The reference answers: a `.zorvi-reference.json` (format 1 or 2) the "
                        "vendor's own implementation produced");
  // Must agree with the std::filesystem::path read below. The positional helper leaves the kind at
  // its default, which the other positionals here read as std::string.
  file.kind = ValueKind::Path;
  verb.args.push_back(std::move(file));
  return verb;
}

CliResult<ReferenceArgs> ReferenceArgs::from_arg_matches(ArgMatches& matches) {
  FieldReader read(matches);
  ReferenceArgs args{read.required<std::string>("name"), read.required<std::string>("version"),
                     read.required<std::filesystem::path>("file")};
  return read.finish(std::move(args));
}

Command ExternalAddArgs::augment_args(Command verb) {
  verb.args.push_back(positional(
      "provider", "PROVIDER",
      "`openai`, `anthropic` or `google`; the registry refuses a provider it cannot price"));
  verb.args.push_back(
      positional("model_id", "MODEL_ID",
                 "The provider's own model id, passed verbatim to its API (`claude-sonnet-5`)"));
  verb.args.push_back(
      required_option("name", "NAME", "The name a person reads (`Claude Sonnet 5`)"));
  // Built in place because the long name has a hyphen where the id has an underscore, and because
  // the kind must match the std::int32_t read below. With no default it is read as an optional, so
  // leaving it out stays distinct from typing 0.
  verb.args.push_back(
      Arg{.id = "context_window",
          .long_name = "context-window",
          .value_name = "CONTEXT_WINDOW",
          .kind = ValueKind::I32,
          .help = "The most tokens one request may hold, as the provider states it"});
  Arg input = option("input", "INPUT", "What one call takes in");
  // The default must be one of the possible values and equal the member initializer in
  // ExternalAddArgs. It also lets the reader use `required` for an option that may be omitted;
  // `reasoning` follows the same pattern.
  input.default_value = "text";
  input.possible_values = {"text", "text_image"};
  verb.args.push_back(std::move(input));
  Arg reasoning = option(
      "reasoning", "REASONING",
      "How an agent reads its output; every current provider model speaks a native tool-use API");
  reasoning.default_value = "native_tools";
  reasoning.possible_values = {"native_tools", "react", "completion"};
  verb.args.push_back(std::move(reasoning));
  verb.args.push_back(
      flag("thinking", "thinking", "It has a thinking phase a request can switch on or off"));
  Arg notes = option("notes", "NOTES", "Short guidance for someone choosing it");
  // Given a default so that the reader can fetch it with `required`, like `input` and `reasoning`.
  notes.default_value = "";
  verb.args.push_back(std::move(notes));
  return verb;
}

CliResult<ExternalAddArgs> ExternalAddArgs::from_arg_matches(ArgMatches& matches) {
  FieldReader read(matches);
  // Eight reads in member order. Six of them are strings, so a new member added to the header in
  // the middle needs its read at the same place here.
  ExternalAddArgs args{
      read.required<std::string>("provider"), read.required<std::string>("model_id"),
      read.required<std::string>("name"),     read.optional<std::int32_t>("context_window"),
      read.required<std::string>("input"),    read.required<std::string>("reasoning"),
      read.required<bool>("thinking"),        read.required<std::string>("notes")};
  return read.finish(std::move(args));
}

Command AddArgs::augment_args(Command verb) {
  verb.args.push_back(positional(
      "name", "NAME", "Model name, e.g. `qwen3-reranker-0.6b`; forms `weights/<name>/<version>/`"));
  verb.args.push_back(positional(
      "source", "SOURCE",
      "Where the model comes from: `hf:owner/name`, optionally with `@<branch|tag|commit>` and a "
      "`/path` inside the repo (a GGUF file, an `onnx` folder); a Hugging Face page address; "
      "`modelscope:owner/name` (same form); `ollama:model[:tag]`; "
      "`github:owner/repo[@tag][/asset]`; `bucket:<public|owned>/<model>/<date>` to re-admit a "
      "version already in a weights bucket; an HTTPS URL of one file; or a file or directory on "
      "this machine"));
  // Built with the plain option helper, not required_version: a missing date then reaches the
  // handler as an empty optional instead of being refused by the parser. The digest below works
  // the same way.
  verb.args.push_back(option(
      "version", "VERSION",
      "The version date, `YYYY-MM-DD`. The registry host derives it (the commit's date, else "
      "today) and uses this only to override it; the portal requires it"));
  verb.args.push_back(option(
      "sha256", "SHA256",
      "A combined SHA-256 the bytes must also match, e.g. one printed by an earlier `hash` that "
      "was reviewed. The registry host derives the pin from the vendor's listing and refuses the "
      "add if this differs; the portal requires it"));
  return verb;
}

CliResult<AddArgs> AddArgs::from_arg_matches(ArgMatches& matches) {
  FieldReader read(matches);
  AddArgs args{read.required<std::string>("name"), read.required<std::string>("source"),
               read.optional<std::string>("version"), read.optional<std::string>("sha256")};
  return read.finish(std::move(args));
}

Command RunArgs::augment_args(Command verb) {
  verb.args.push_back(positional(
      "choice", "CHOICE",
      "The version to run, as `<model>@<version>` (e.g. `qwen3.5-2b@2026-03-02`): promoted, and "
      "with an image that passed its check on the slot's GPU"));
  // The user types `--on`, but the value is stored under the id "slot", which is the key
  // from_arg_matches uses. Renaming the option therefore leaves the reader untouched, while
  // renaming the id does not.
  verb.args.push_back(
      Arg{.id = "slot",
          .long_name = "on",
          .value_name = "SLOT",
          .help = "The slot, `<node>/<role>` (e.g. `ws-01/chat`); `zorvi model where` lists them",
          .required = true});
  return verb;
}

CliResult<RunArgs> RunArgs::from_arg_matches(ArgMatches& matches) {
  FieldReader read(matches);
  RunArgs args{read.required<std::string>("choice"), read.required<std::string>("slot")};
  return read.finish(std::move(args));
}

Command RemoveArgs::augment_args(Command verb) {
  // The name is the request's path and the version its query: an empty one would name every
  // model, or every version of it.
  Arg name = positional("name", "NAME", "Model name");
  name.kind = ValueKind::Name;
  verb.args.push_back(std::move(name));
  Arg version =
      option("version", "VERSION",
             "Version date, `YYYY-MM-DD`; without it every active version of the model is retired");
  // Only the kind differs from an ordinary option; the value is still read as an optional string.
  // Absent means every active version, so absence must stay distinguishable from typed text.
  version.kind = ValueKind::Name;
  verb.args.push_back(std::move(version));
  Arg purge = flag("purge", "purge",
                   "Also delete the version directories from disk. Irreversible, so it needs "
                   "`--yes-i-know`");
  // Lists argument ids, not typed names, so it must match the id of the flag pushed below. The
  // dependency runs one way: `--yes-i-know` declares no need for `--purge`.
  purge.requires_args = {"yes_i_know"};
  verb.args.push_back(std::move(purge));
  verb.args.push_back(
      flag("yes_i_know", "yes-i-know", "Acknowledge that `--purge` cannot be undone"));
  return verb;
}

CliResult<RemoveArgs> RemoveArgs::from_arg_matches(ArgMatches& matches) {
  FieldReader read(matches);
  RemoveArgs args{read.required<std::string>("name"), read.optional<std::string>("version"),
                  read.required<bool>("purge"), read.required<bool>("yes_i_know")};
  return read.finish(std::move(args));
}

}  // namespace zorvi::cli
