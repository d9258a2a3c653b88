/*
 * Declares the arguments of the verbs that open or drive a session and reads them back into their
 * records. Code, Acp and Attach have one optional value each and take it straight from the
 * matches, while Chat and Prompt go through a FieldReader whose finish yields the result. The
 * options common to those two live in add_sampling_args and read_sampling, which have to be
 * changed together.
 */
#include "cli/session_commands.h"

#include <utility>

namespace zorvi::cli {

namespace {

// Not marked required, so leaving it out is valid and each verb's help text says what happens
// then. Being a Name, a model that is given as an empty string is refused instead of counting as
// left out.
Arg model_arg(std::string help) {
  return Arg{.id = "model",
             .short_name = 'm',
             .long_name = "model",
             .value_name = "MODEL",
             .kind = ValueKind::Name,
             .help = std::move(help)};
}

// `chat` and `prompt` share the system message, the stream flag and the sampling options.
void add_sampling_args(Command& verb) {
  verb.args.push_back(Arg{.id = "system", .long_name = "system", .value_name = "SYSTEM"});
  verb.args.push_back(Arg{.id = "stream", .long_name = "stream", .kind = ValueKind::Flag});
  verb.args.push_back(Arg{.id = "temperature",
                          .long_name = "temperature",
                          .value_name = "TEMPERATURE",
                          .kind = ValueKind::F32});
  verb.args.push_back(
      Arg{.id = "top_p", .long_name = "top-p", .value_name = "TOP_P", .kind = ValueKind::F32});
  verb.args.push_back(
      Arg{.id = "top_k", .long_name = "top-k", .value_name = "TOP_K", .kind = ValueKind::U32});
  verb.args.push_back(Arg{.id = "max_tokens",
                          .long_name = "max-tokens",
                          .value_name = "MAX_TOKENS",
                          .kind = ValueKind::U32});
}

// A template because Chat and Prompt are unrelated types that merely share these field names;
// renaming such a field in one of them stops this from compiling.
template <class Record>
void read_sampling(FieldReader& read, Record& record) {
  record.system = read.optional<std::string>("system");
  record.stream = read.required<bool>("stream");
  // The type asked for has to be the one convert_value stores for the declared kind: float for
  // F32, std::uint32_t for U32, bool for Flag.
  record.temperature = read.optional<float>("temperature");
  record.top_p = read.optional<float>("top_p");
  record.top_k = read.optional<std::uint32_t>("top_k");
  record.max_tokens = read.optional<std::uint32_t>("max_tokens");
}

}  // namespace

Command Code::augment_args(Command verb) {
  verb.args.push_back(model_arg(
      "The model that decides each step; without it, choose from the models running right now"));
  return verb;
}

// There is no error branch: a missing model is an ordinary case and becomes an empty optional.
CliResult<Code> Code::from_arg_matches(ArgMatches& matches) {
  return Code{matches.remove_one<std::string>("model")};
}

Command Acp::augment_args(Command verb) {
  verb.args.push_back(
      model_arg("The model that decides each step; without it, the one the portal picks"));
  return verb;
}

CliResult<Acp> Acp::from_arg_matches(ArgMatches& matches) {
  return Acp{matches.remove_one<std::string>("model")};
}

Command Attach::augment_args(Command verb) {
  // Without a long_name this is positional, and it is not required, so a bare `attach` is
  // accepted.
  verb.args.push_back(Arg{.id = "which",
                          .value_name = "WHICH",
                          .help = "Which session: its number in the list, or part of its folder. "
                                  "Without it, the only one running; with several, they are "
                                  "listed"});
  return verb;
}

// The text is passed on unparsed, so a number that matches no session is not noticed here.
CliResult<Attach> Attach::from_arg_matches(ArgMatches& matches) {
  return Attach{matches.remove_one<std::string>("which")};
}

Command Chat::augment_args(Command verb) {
  verb.args.push_back(model_arg(
      "The model to talk to; without it, the one the portal picks — a GPU-served model when one "
      "runs"));
  add_sampling_args(verb);
  verb.args.push_back(Arg{.id = "resume",
                          .long_name = "resume",
                          .value_name = "RESUME",
                          .kind = ValueKind::Path,
                          .help = "Resume from a saved `chat /save` JSON file"});
  return verb;
}

CliResult<Chat> Chat::from_arg_matches(ArgMatches& matches) {
  FieldReader read(matches);
  // Starts from the defaults and fills the fields by name, since read_sampling needs an existing
  // record to write into.
  Chat chat;
  chat.model = read.optional<std::string>("model");
  read_sampling(read, chat);
  chat.resume = read.optional<std::filesystem::path>("resume");
  // Has to follow the last read, including those made inside read_sampling, so that finish covers
  // them all.
  return read.finish(std::move(chat));
}

Command Prompt::augment_args(Command verb) {
  verb.args.push_back(model_arg(
      "The model to answer with; without it, the one the portal picks — a GPU-served model when "
      "one runs"));
  verb.args.push_back(Arg{.id = "input",
                          .short_name = 'i',
                          .long_name = "input",
                          .value_name = "INPUT",
                          .help = "Literal input string. If absent, stdin is consumed"});
  add_sampling_args(verb);
  return verb;
}

CliResult<Prompt> Prompt::from_arg_matches(ArgMatches& matches) {
  FieldReader read(matches);
  Prompt prompt;
  prompt.model = read.optional<std::string>("model");
  // Standard input is not touched here; an empty optional only tells the handler to read it.
  prompt.input = read.optional<std::string>("input");
  read_sampling(read, prompt);
  return read.finish(std::move(prompt));
}

}  // namespace zorvi::cli
