// Compact JSON writing: records in declaration order, free-form values with sorted keys.
//
// Output has no white space. Strings escape the double quote, the backslash and the characters
// below U+0020 (\b \t \n \f \r, others as \u00xx); the slash, U+007F and all other text are
// written as they are. Invalid UTF-8 is replaced by U+FFFD (one per maximal ill-formed
// subpart); writing never throws. Floats are written by format_f64 / format_f32 (kJson):
// shortest round-trip digits, whole numbers with ".0", not-finite values as null.
// Errors are sticky, as in the reader: the only failure is one a caller raises with fail()
// (an enumeration value that cannot be written); finish() then gives the error, without a place.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/json/error.h"
#include "base/json/words.h"

namespace zorvi::base::json {

class Writer {
 public:
  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  // A member's key; its value is the next thing written.
  Writer& key(std::string_view key);
  Writer& string(std::string_view text);
  Writer& boolean(bool value);
  Writer& null();
  Writer& integer(std::int64_t value);
  Writer& unsigned_integer(std::uint64_t value);
  Writer& f64(double value);
  Writer& f32(float value);
  // A free-form value: object keys in ascending byte order. Iterative: any depth is written.
  Writer& value(const nlohmann::json& value);
  // JSON text written as it stands; the caller vouches for it.
  Writer& raw(std::string_view json_text);

  // Fails the write with `message`. Returns false.
  bool fail(std::string message);
  // Fails with "the enum variant {type}::{variant} cannot be serialized".
  bool fail_unwritable_variant(std::string_view type, std::string_view variant);
  bool ok() const { return !failed_; }

  // The text written, or the error.
  Result<std::string> finish();

 private:
  void before_value();

  std::string out_;
  std::vector<bool> has_items_;  // per open array or object
  bool after_key_ = false;
  bool failed_ = false;
  JsonError error_;
};

namespace detail {
template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;
template <class T>
inline constexpr bool kIsVector = false;
template <class T, class A>
inline constexpr bool kIsVector<std::vector<T, A>> = true;
template <class T>
inline constexpr bool kIsStringMap = false;
template <class T, class C, class A>
inline constexpr bool kIsStringMap<std::map<std::string, T, C, A>> = true;
}  // namespace detail

// Writes `value` by its type: bool, integers, float (f32), double (f64), text, nlohmann::json,
// std::optional (null when unset), std::vector (an array), std::map<std::string, T> (an
// object), and any type with `void write_json(Writer&, const T&)` found by argument-dependent
// lookup (records and enumerations).
template <class T>
void write(Writer& w, const T& value) {
  if constexpr (std::is_same_v<T, nlohmann::json>) {
    w.value(value);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.boolean(value);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    w.string(value);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    w.integer(value);
  } else if constexpr (std::is_integral_v<T>) {
    w.unsigned_integer(value);
  } else if constexpr (std::is_same_v<T, float>) {
    w.f32(value);
  } else if constexpr (std::is_same_v<T, double>) {
    w.f64(value);
  } else if constexpr (detail::kIsOptional<T>) {
    if (value) {
      write(w, *value);
    } else {
      w.null();
    }
  } else if constexpr (detail::kIsVector<T>) {
    w.begin_array();
    for (const auto& element : value) write(w, element);
    w.end_array();
  } else if constexpr (detail::kIsStringMap<T>) {
    w.begin_object();
    for (const auto& [k, v] : value) {
      w.key(k);
      write(w, v);
    }
    w.end_object();
  } else {
    write_json(w, value);
  }
}

// Writes a record's members in the order of the calls, between braces:
//   RecordWriter(w).field("rule", s.rule).field_if_set("zone", s.zone).end();
class RecordWriter {
 public:
  explicit RecordWriter(Writer& w) : w_(w) { w_.begin_object(); }

  // Always written; an unset optional as null.
  template <class T>
  RecordWriter& field(std::string_view key, const T& value) {
    w_.key(key);
    write(w_, value);
    return *this;
  }
  // Written with a function of the caller's, `void(Writer&, const T&)`.
  template <class T, class F>
  RecordWriter& field(std::string_view key, const T& value, F&& write_value) {
    w_.key(key);
    write_value(w_, value);
    return *this;
  }
  // Left out when unset.
  template <class T>
  RecordWriter& field_if_set(std::string_view key, const std::optional<T>& value) {
    if (value) field(key, *value);
    return *this;
  }
  // Left out when empty.
  template <class T, class A>
  RecordWriter& field_if_not_empty(std::string_view key, const std::vector<T, A>& value) {
    if (!value.empty()) field(key, value);
    return *this;
  }
  void end() { w_.end_object(); }

 private:
  Writer& w_;
};

// Writes the word of `value`; false (nothing written) when the table does not list it, so the
// caller can fail with fail_unwritable_variant().
template <class E>
bool write_enum(Writer& w, E value, std::type_identity_t<std::span<const EnumWord<E>>> words) {
  for (const auto& word : words) {
    if (word.value == value) {
      w.string(word.word);
      return true;
    }
  }
  return false;
}

// The compact JSON text of `value` (written by write()), or the writer's error.
template <class T>
Result<std::string> write_compact(const T& value) {
  Writer w;
  write(w, value);
  return w.finish();
}

// The compact text of a free-form value, keys sorted. Never fails.
std::string dump(const nlohmann::json& value);

// Appends `text` as a JSON string (quotes included), escaped as above.
void append_quoted(std::string& out, std::string_view text);

}  // namespace zorvi::base::json
