// Reading policy files: toml++ parses the document and keeps every key's and value's place; the
// mapping below turns the tree into a Policy and places its first fault for the error display.
#include <fmt/format.h>
#include <toml++/toml.h>

#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/float_text.h"
#include "base/json/reader.h"
#include "base/json/words.h"
#include "base/text/lines.h"
#include "base/text/toml_scan.h"
#include "base/text/utf8.h"
#include "sandbox/policy.h"
#include "sandbox/policy_keys.h"

namespace zorvi::sandbox {
namespace {

// The key that stands for a date-time where a table is expected.
constexpr std::string_view kDatetimeKey = "$__toml_private_datetime";

std::string unknown_field(std::string_view key, std::span<const std::string_view> expected) {
  return fmt::format("unknown field `{}`, expected {}", key,
                     base::json::WordList(expected).expected_text(""));
}

std::string invalid_type(std::string_view found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found, expected);
}

std::string invalid_integer_value(std::string_view value, std::string_view expected) {
  return fmt::format("invalid value: integer `{}`, expected {}", value, expected);
}

struct Fault {
  std::string message;
  toml::source_region where;
};

// No value: the step succeeded.
using Step = std::optional<Fault>;

bool is_datetime(const toml::node& node) {
  return node.is_date() || node.is_time() || node.is_date_time();
}

// The integers of the document being read that are too wide for the TOML library, by place (see
// base/text/toml_scan.h); set while Policy::from_toml reads.
thread_local const std::map<base::text::TomlPlace, base::text::TomlWideInteger>* wide_integers =
    nullptr;

// The integer that stood in the text where the library holds a placeholder for it, if any.
const base::text::TomlWideInteger* wide_integer(const toml::node& node) {
  if (wide_integers == nullptr || !node.is_integer()) return nullptr;
  const auto it = wide_integers->find(
      base::text::TomlPlace{node.source().begin.line, node.source().begin.column});
  return it == wide_integers->end() ? nullptr : &it->second;
}

// What a type message names as found.
std::string found(const toml::node& node) {
  if (const auto* wide = wide_integer(node)) {
    // Outside both 64-bit ranges an integer is named as a 128-bit one, as a wider reader would.
    return fmt::format("integer `{}`{}", wide->text, wide->value ? "" : " as i128");
  }
  if (const auto* v = node.as_integer()) return fmt::format("integer `{}`", v->get());
  if (const auto* v = node.as_floating_point()) {
    return fmt::format("floating point `{}`",
                       base::json::format_f64(v->get(), base::json::FloatForm::kPlainPoint));
  }
  if (const auto* v = node.as_boolean()) return fmt::format("boolean `{}`", v->get());
  if (const auto* v = node.as_string()) {
    return "string " + base::json::quote_for_message(v->get());
  }
  if (node.is_array()) return "sequence";
  return "map";  // a table or a date-time
}

Fault type_error(const toml::node& node, std::string_view expected) {
  return {invalid_type(found(node), expected), node.source()};
}

// One key of a table and how its value is read into `T`.
template <class T>
struct Field {
  std::string_view key;
  Step (*read)(const toml::node& value, T& into);
};

// A table's keys in declaration order (the order of the array form) with their readers.
template <class T, std::size_t N>
struct Shape {
  std::string_view name;  // messages say "struct {name}"
  std::array<Field<T>, N> fields;

  std::array<std::string_view, N> keys() const {
    std::array<std::string_view, N> out;
    for (std::size_t i = 0; i < N; ++i) out[i] = fields[i].key;
    return out;
  }
};

// Reads a table (keys in ascending byte order) or its positional array form into `into`, which
// holds the defaults of absent keys. `seen` tells which keys were given.
template <class T, std::size_t N>
Step read_struct(const toml::node& node, const Shape<T, N>& shape, T& into,
                 std::array<bool, N>& seen) {
  const std::array<std::string_view, N> names = shape.keys();
  if (const toml::table* table = node.as_table()) {
    std::vector<std::pair<const toml::key*, const toml::node*>> entries;
    for (const auto& [key, value] : *table) entries.emplace_back(&key, &value);
    std::ranges::sort(entries, [](const auto& a, const auto& b) {
      return a.first->str() < b.first->str();  // char_traits<char> compares bytes unsigned
    });
    for (const auto& [key, value] : entries) {
      const auto it = std::ranges::find(names, key->str());
      if (it == names.end()) return Fault{unknown_field(key->str(), names), key->source()};
      const auto index = static_cast<std::size_t>(it - names.begin());
      seen[index] = true;
      if (Step fault = shape.fields[index].read(*value, into)) return fault;
    }
    return std::nullopt;
  }
  if (const toml::array* array = node.as_array()) {
    // Values beyond the table's keys are ignored.
    for (std::size_t i = 0; i < std::min(array->size(), N); ++i) {
      seen[i] = true;
      if (Step fault = shape.fields[i].read(*array->get(i), into)) return fault;
    }
    return std::nullopt;
  }
  if (is_datetime(node)) return Fault{unknown_field(kDatetimeKey, names), node.source()};
  return type_error(node, fmt::format("struct {}", shape.name));
}

template <class T, std::size_t N>
Step read_struct(const toml::node& node, const Shape<T, N>& shape, T& into) {
  std::array<bool, N> seen{};
  return read_struct(node, shape, into, seen);
}

// Reads an array whose elements go through `read_element` in order.
template <class Element>
Step read_list(const toml::node& node, std::vector<Element>& into,
               std::expected<Element, Fault> (*read_element)(const toml::node&)) {
  const toml::array* array = node.as_array();
  if (array == nullptr) return type_error(node, keys::kSequence);
  into.clear();
  for (const toml::node& element : *array) {
    auto value = read_element(element);
    if (!value) return std::move(value.error());
    into.push_back(std::move(*value));
  }
  return std::nullopt;
}

std::expected<std::string, Fault> read_string(const toml::node& node) {
  const auto* text = node.as_string();
  if (text == nullptr) return std::unexpected(type_error(node, keys::kString));
  return text->get();
}

// A string through one of the policy's validators; a refusal is placed at the value.
template <class T>
std::expected<T, Fault> read_checked(const toml::node& node,
                                     std::expected<T, std::string> (*check)(std::string)) {
  auto text = read_string(node);
  if (!text) return std::unexpected(std::move(text.error()));
  auto value = check(std::move(*text));
  if (!value) return std::unexpected(Fault{std::move(value.error()), node.source()});
  return std::move(*value);
}

template <class Unsigned>
std::expected<Unsigned, Fault> read_unsigned(const toml::node& node, std::string_view expected) {
  const auto* integer = node.as_integer();
  if (integer == nullptr) return std::unexpected(type_error(node, expected));
  if (const auto* wide = wide_integer(node)) {
    if (!wide->value) return std::unexpected(type_error(node, expected));
    if (*wide->value > std::numeric_limits<Unsigned>::max()) {
      return std::unexpected(Fault{invalid_integer_value(wide->text, expected), node.source()});
    }
    return static_cast<Unsigned>(*wide->value);
  }
  const std::int64_t value = integer->get();
  // toml++ keeps integers as int64, so only the upper bound of narrower types needs a test.
  if (value < 0 || static_cast<std::uint64_t>(value) > std::numeric_limits<Unsigned>::max()) {
    return std::unexpected(
        Fault{invalid_integer_value(fmt::format("{}", value), expected), node.source()});
  }
  return static_cast<Unsigned>(value);
}

std::expected<Folder, Fault> read_folder(const toml::node& node) {
  return read_checked(node, parse_folder);
}

std::expected<SocketAddressV4, Fault> read_direct(const toml::node& node) {
  const auto* text = node.as_string();
  if (text == nullptr) return std::unexpected(type_error(node, keys::kSocketAddress));
  auto address = parse_socket_address(text->get());
  if (!address) return std::unexpected(Fault{std::string(kBadSocketAddress), node.source()});
  return *address;
}

std::expected<std::string, Fault> read_method(const toml::node& node) {
  return read_checked(node, parse_http_method);
}

Step read_methods(const toml::node& node, HttpRule& rule) {
  std::vector<std::string> names;
  if (Step fault = read_list(node, names, read_method)) return fault;
  auto methods = parse_method_list(std::move(names));
  if (!methods) return Fault{std::move(methods.error()), node.source()};
  rule.methods = std::move(*methods);
  return std::nullopt;
}

// Assigns a read value to a member, or passes the fault on.
template <class T, class Target>
Step assign(std::expected<T, Fault> value, Target& target) {
  if (!value) return std::move(value.error());
  target = std::move(*value);
  return std::nullopt;
}

const Shape<HttpRule, 5> kHttpRuleShape{
    keys::kHttpRuleName,
    {{
        {"host", [](const toml::node& n,
                    HttpRule& r) { return assign(read_checked(n, parse_host_pattern), r.host); }},
        {"port",
         [](const toml::node& n, HttpRule& r) {
           return assign(read_unsigned<std::uint16_t>(n, keys::kU16), r.port);
         }},
        {"methods", read_methods},
        {"path", [](const toml::node& n,
                    HttpRule& r) { return assign(read_checked(n, parse_rule_path), r.path); }},
        {"credential",
         [](const toml::node& n, HttpRule& r) {
           return assign(read_checked(n, parse_credential_name), r.credential);
         }},
    }}};

std::expected<HttpRule, Fault> read_http_rule(const toml::node& node) {
  HttpRule rule;
  std::array<bool, 5> seen{};
  if (Step fault = read_struct(node, kHttpRuleShape, rule, seen)) return std::unexpected(*fault);
  if (!seen[0]) {
    if (node.is_array())
      return std::unexpected(
          Fault{"invalid length 0, expected struct HttpRule with 5 elements", node.source()});
    return std::unexpected(Fault{"missing field `host`", node.source()});
  }
  return rule;
}

const Shape<FileRules, 2> kFileRulesShape{
    keys::kFileRulesName,
    {{
        {"read",
         [](const toml::node& n, FileRules& f) { return read_list(n, f.read, read_folder); }},
        {"write",
         [](const toml::node& n, FileRules& f) { return read_list(n, f.write, read_folder); }},
    }}};

const Shape<NetworkRules, 2> kNetworkRulesShape{
    keys::kNetworkRulesName,
    {{
        {"direct",
         [](const toml::node& n, NetworkRules& r) { return read_list(n, r.direct, read_direct); }},
        {"http",
         [](const toml::node& n, NetworkRules& r) { return read_list(n, r.http, read_http_rule); }},
    }}};

const Shape<ProcessLimits, 4> kProcessLimitsShape{
    keys::kProcessLimitsName,
    {{
        {"max_processes",
         [](const toml::node& n, ProcessLimits& p) {
           return assign(read_unsigned<std::uint64_t>(n, keys::kU64), p.max_processes);
         }},
        {"max_open_files",
         [](const toml::node& n, ProcessLimits& p) {
           return assign(read_unsigned<std::uint64_t>(n, keys::kU64), p.max_open_files);
         }},
        {"memory_bytes",
         [](const toml::node& n, ProcessLimits& p) {
           return assign(read_unsigned<std::uint64_t>(n, keys::kU64), p.memory_bytes);
         }},
        {"gpu",
         [](const toml::node& n, ProcessLimits& p) -> Step {
           const auto* flag = n.as_boolean();
           if (flag == nullptr) return type_error(n, keys::kBoolean);
           p.gpu = flag->get();
           return std::nullopt;
         }},
    }}};

const Shape<Policy, 3> kPolicyShape{
    keys::kPolicyName,
    {{
        {"files",
         [](const toml::node& n, Policy& p) { return read_struct(n, kFileRulesShape, p.files); }},
        {"network", [](const toml::node& n,
                       Policy& p) { return read_struct(n, kNetworkRulesShape, p.network); }},
        {"process", [](const toml::node& n,
                       Policy& p) { return read_struct(n, kProcessLimitsShape, p.process); }},
    }}};

// The 1-based line `number` of `text`, without its line end; empty past the last line.
std::string_view source_line(std::string_view text, std::size_t number) {
  // toml++ skips a byte-order mark before it counts lines.
  if (text.starts_with(base::text::kByteOrderMark))
    text.remove_prefix(base::text::kByteOrderMark.size());
  const std::vector<std::string_view> all = base::text::lines(text);
  return number >= 1 && number <= all.size() ? all[number - 1] : std::string_view();
}

// "TOML parse error at line L, column C", the source line in a numbered margin with carets under
// the fault, then the message.
std::string display(std::string_view text, const toml::source_region& where,
                    std::string_view message) {
  const std::size_t line_number = where.begin.line;
  const std::size_t column = std::max<std::size_t>(where.begin.column, 1);
  const std::string_view line = source_line(text, line_number);
  const std::size_t line_chars = base::text::char_count(line);
  std::size_t width = 1;
  if (where.end.line == where.begin.line && where.end.column > where.begin.column) {
    width = where.end.column - where.begin.column;
  } else if (where.end.line > where.begin.line && line_chars >= column) {
    width = line_chars - column + 1;
  }
  const std::string margin(fmt::formatted_size("{}", line_number), ' ');
  return fmt::format("TOML parse error at line {}, column {}\n{} |\n{} | {}\n{} | {}{}\n{}",
                     line_number, column, margin, line_number, line, margin,
                     std::string(column - 1, ' '), std::string(width, '^'), message);
}

}  // namespace

std::expected<Policy, PolicyError> Policy::from_toml(std::string_view text) {
  auto scanned = base::text::scan_toml(text, /*replace_wide_integers=*/true);
  if (!scanned) {
    const toml::source_position at{static_cast<toml::source_index>(scanned.error().place.line),
                                   static_cast<toml::source_index>(scanned.error().place.column)};
    return std::unexpected(
        PolicyError{display(text, toml::source_region{at, at, nullptr}, scanned.error().message)});
  }
  toml::table document;
  try {
    document = toml::parse(scanned->text);
  } catch (const toml::parse_error& error) {
    return std::unexpected(PolicyError{display(text, error.source(), error.description())});
  }
  struct WideIntegers {
    explicit WideIntegers(const std::map<base::text::TomlPlace, base::text::TomlWideInteger>& map) {
      wide_integers = &map;
    }
    ~WideIntegers() { wide_integers = nullptr; }
  } scope(scanned->wide_integers);
  Policy policy;
  if (Step fault = read_struct(document, kPolicyShape, policy)) {
    return std::unexpected(PolicyError{display(text, fault->where, fault->message)});
  }
  return policy;
}

}  // namespace zorvi::sandbox
