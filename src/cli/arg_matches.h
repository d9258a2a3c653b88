// The parse result of one command, and the error type of the reading step that turns parse
// results into the command-line records.
//
// The parser fills an `ArgMatches` per command on the chosen path: every argument the command
// declares is known to it with its kind, given values (and defaults) are stored, and the chosen
// verb's own matches hang below. Readers then move the values out with `remove_one`. Asking for
// an id that was never declared, or with a type other than the declared kind's, is a fault of the
// program: it throws std::logic_error "Mismatch between definition and access of `{id}`. {why}".
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "cli/command.h"

namespace zorvi::cli {

// One parsed value; the alternative follows the argument's ValueKind (a multiple positional
// holds a list of texts).
using Value = std::variant<std::string, std::filesystem::path, double, float, std::uint32_t,
                           std::int32_t, bool, std::vector<std::string>>;

// A failure of the reading step. The parser refuses every command line that could cause one, so
// these are a safety net; the message is what the user sees after "error: ".
struct CliError {
  enum class Kind { MissingRequiredArgument, MissingSubcommand, InvalidSubcommand };
  Kind kind;
  std::string message;

  static CliError missing_argument(std::string_view id);
  static CliError missing_subcommand();
  static CliError unrecognized_subcommand(std::string_view name);
  bool operator==(const CliError&) const = default;
};

template <class T>
using CliResult = std::expected<T, CliError>;

class ArgMatches {
 public:
  ArgMatches() = default;
  ArgMatches(ArgMatches&&) noexcept = default;
  ArgMatches& operator=(ArgMatches&&) noexcept = default;

  // Parser side.
  void declare(const Arg& arg);
  // Stores (or replaces) the value of a declared id.
  void set(std::string_view id, Value value);
  // Appends one text to a multiple positional.
  void append(std::string_view id, std::string value);
  bool contains(std::string_view id) const;
  void set_subcommand(std::string name, ArgMatches matches);

  // Reader side. T is the declared kind's type (see Value).
  template <class T>
  std::optional<T> remove_one(std::string_view id);
  // As remove_one; an absent value is CliError::missing_argument(id).
  template <class T>
  CliResult<T> remove_required(std::string_view id) {
    auto value = remove_one<T>(id);
    if (!value) return std::unexpected(CliError::missing_argument(id));
    return std::move(*value);
  }
  // The chosen verb's name and matches, moved out; none when no verb was chosen.
  std::optional<std::pair<std::string, ArgMatches>> remove_subcommand();
  // As remove_subcommand; no verb is CliError::missing_subcommand().
  CliResult<std::pair<std::string, ArgMatches>> remove_required_subcommand();
  const std::string* subcommand_name() const { return sub_name_ ? &*sub_name_ : nullptr; }

 private:
  struct Slot {
    std::string id;
    std::size_t index;  // the Value alternative the declaration calls for
    std::optional<Value> value;
  };
  Slot* find(std::string_view id);
  const Slot* find(std::string_view id) const;
  Slot& slot_for_read(std::string_view id, std::size_t wanted_index);

  std::vector<Slot> slots_;
  std::optional<std::string> sub_name_;
  std::unique_ptr<ArgMatches> sub_;
};

// Reads one record field by field, in declaration order. The first missing required value is
// the error of the whole record; after it nothing more is read and the record is dropped:
//   FieldReader read(matches);
//   Issue issue{read.required<std::string>("name")};   // braced: fields read left to right
//   return read.finish(std::move(issue));
class FieldReader {
 public:
  explicit FieldReader(ArgMatches& matches) : matches_(matches) {}

  template <class T>
  T required(std::string_view id) {
    if (error_) return T{};
    auto value = matches_.remove_required<T>(id);
    if (!value) {
      error_ = std::move(value.error());
      return T{};
    }
    return std::move(*value);
  }
  template <class T>
  std::optional<T> optional(std::string_view id) {
    if (error_) return std::nullopt;
    return matches_.remove_one<T>(id);
  }
  template <class R>
  CliResult<R> finish(R record) {
    if (error_) return std::unexpected(std::move(*error_));
    return record;
  }

 private:
  ArgMatches& matches_;
  std::optional<CliError> error_;
};

// Reads `Record` from a verb's matches and wraps it as the alternative of `Holder` (a group's
// value such as `Commands` or `ModelCommand`); an error of the record is the result unchanged.
template <class Holder, class Record>
CliResult<Holder> read_wrapped(ArgMatches& matches) {
  auto record = Record::from_arg_matches(matches);
  if (!record) return std::unexpected(std::move(record.error()));
  return Holder{std::move(*record)};
}

namespace detail {
template <class T, std::size_t I = 0>
constexpr std::size_t value_index() {
  static_assert(I < std::variant_size_v<Value>, "not a type a parsed value can have");
  if constexpr (std::is_same_v<T, std::variant_alternative_t<I, Value>>) {
    return I;
  } else {
    return value_index<T, I + 1>();
  }
}
}  // namespace detail

template <class T>
std::optional<T> ArgMatches::remove_one(std::string_view id) {
  Slot& slot = slot_for_read(id, detail::value_index<T>());
  if (!slot.value) return std::nullopt;
  std::optional<T> value(std::get<T>(std::move(*slot.value)));
  slot.value.reset();
  return value;
}

}  // namespace zorvi::cli
