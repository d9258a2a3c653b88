/*
 * Stores the parsed values of one command in slots, each tied to the variant alternative its
 * declaration calls for. An argument has to be declared before a value can be stored or read, and
 * both sides compare the alternative's index, so a disagreement between declaration and use throws
 * instead of giving a wrong value. Missing user input takes another path: it is returned as a
 * CliError. A chosen verb hangs below as a nested object of the same class.
 */
#include "cli/arg_matches.h"

#include <stdexcept>

namespace zorvi::cli {

namespace {

std::size_t index_for(const Arg& arg) {
  // Checked before the kind, so a multiple argument holds a list of texts whatever kind it
  // declares.
  if (arg.multiple) return detail::value_index<std::vector<std::string>>();
  switch (arg.kind) {
    case ValueKind::Text:
    case ValueKind::Name:
      return detail::value_index<std::string>();
    case ValueKind::Path:
      return detail::value_index<std::filesystem::path>();
    case ValueKind::F64:
      return detail::value_index<double>();
    case ValueKind::F32:
      return detail::value_index<float>();
    case ValueKind::U32:
      return detail::value_index<std::uint32_t>();
    case ValueKind::I32:
      return detail::value_index<std::int32_t>();
    case ValueKind::Flag:
      return detail::value_index<bool>();
  }
  return detail::value_index<std::string>();
}

// Indexed by the Value alternative, so the order must follow that variant. The assertion below
// compares the counts but can't notice a swapped order.
constexpr const char* kTypeNames[] = {"text", "path", "f64",  "f32",
                                      "u32",  "i32",  "bool", "list of text"};
static_assert(std::size(kTypeNames) == std::variant_size_v<Value>);

[[noreturn]] void mismatch(std::string_view id, const std::string& why) {
  throw std::logic_error("Mismatch between definition and access of `" + std::string(id) + "`. " +
                         why);
}

}  // namespace

CliError CliError::missing_argument(std::string_view id) {
  return {Kind::MissingRequiredArgument,
          "the following required argument was not provided: " + std::string(id)};
}

CliError CliError::missing_subcommand() {
  return {Kind::MissingSubcommand, "a subcommand is required but one was not provided"};
}

CliError CliError::unrecognized_subcommand(std::string_view name) {
  return {Kind::InvalidSubcommand, "the subcommand '" + std::string(name) + "' wasn't recognized"};
}

void ArgMatches::declare(const Arg& arg) {
  // Declaring an id again keeps the first slot, with its type and any value already stored.
  if (find(arg.id) != nullptr) return;
  slots_.push_back(Slot{arg.id, index_for(arg), std::nullopt});
}

void ArgMatches::set(std::string_view id, Value value) {
  Slot* slot = find(id);
  // The alternative must match exactly; nothing is converted, so a double is refused for an
  // argument declared as F32.
  if (slot == nullptr || slot->index != value.index()) {
    mismatch(id, "The parser stored a value the declaration does not allow");
  }
  slot->value = std::move(value);
}

void ArgMatches::append(std::string_view id, std::string value) {
  Slot* slot = find(id);
  if (slot == nullptr || slot->index != detail::value_index<std::vector<std::string>>()) {
    mismatch(id, "The parser appended to a value that takes one");
  }
  // The list is created by the first append, so an argument that was not given reads as absent,
  // not as an empty list.
  if (!slot->value) slot->value = std::vector<std::string>{};
  std::get<std::vector<std::string>>(*slot->value).push_back(std::move(value));
}

bool ArgMatches::contains(std::string_view id) const {
  const Slot* slot = find(id);
  // An undeclared id simply gives false here, unlike in the storing and reading methods, which
  // throw.
  return slot != nullptr && slot->value.has_value();
}

void ArgMatches::set_subcommand(std::string name, ArgMatches matches) {
  sub_name_ = std::move(name);
  // The name and the matches are set together; remove_subcommand relies on this when it
  // dereferences both.
  sub_ = std::make_unique<ArgMatches>(std::move(matches));
}

std::optional<std::pair<std::string, ArgMatches>> ArgMatches::remove_subcommand() {
  if (!sub_name_) return std::nullopt;
  std::pair<std::string, ArgMatches> chosen{std::move(*sub_name_), std::move(*sub_)};
  // A moved-from optional still counts as holding a value, so it is reset to make a second call
  // return none.
  sub_name_.reset();
  sub_.reset();
  return chosen;
}

CliResult<std::pair<std::string, ArgMatches>> ArgMatches::remove_required_subcommand() {
  auto chosen = remove_subcommand();
  if (!chosen) return std::unexpected(CliError::missing_subcommand());
  return std::move(*chosen);
}

ArgMatches::Slot* ArgMatches::find(std::string_view id) {
  for (Slot& slot : slots_) {
    if (slot.id == id) return &slot;
  }
  return nullptr;
}

const ArgMatches::Slot* ArgMatches::find(std::string_view id) const {
  for (const Slot& slot : slots_) {
    if (slot.id == id) return &slot;
  }
  return nullptr;
}

// Checks the declaration only. A declared slot without a value is returned as it is, and
// remove_one turns it into an empty optional.
ArgMatches::Slot& ArgMatches::slot_for_read(std::string_view id, std::size_t wanted_index) {
  Slot* slot = find(id);
  if (slot == nullptr) {
    mismatch(id, "Unknown argument id: the command declares no argument with it");
  }
  if (slot->index != wanted_index) {
    mismatch(id, std::string("Could not read it as ") + kTypeNames[wanted_index] +
                     ", it is declared as " + kTypeNames[slot->index]);
  }
  return *slot;
}

}  // namespace zorvi::cli
