// Record reading: a record's reader is a short declarative function over a Reader.
//
// A record is read from its object form ({"key": value, …}: keys in any order, unknown keys
// skipped, a repeated known key refused, missing required fields reported after the closing
// brace in declaration order) or its array form ([value, …] in declaration order). Each field
// has a presence rule:
//   field(key, x)        required
//   optional(key, opt)   optional: missing or null is none; the array form must still give it
//   defaulted(key, x)    defaulted: missing keeps the value x already holds (its default); in
//                        the array form a missing trailing element does too. With an
//                        std::optional target this is the "optional, defaulted" rule.
// Fields are read in place as they come, so an error names the place of the faulty value.
// read() fills only the fields the input gives: targets must start at their defaults (none for
// optionals), as in a default-constructed record; parse_record does that.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/json/reader.h"
#include "base/json/words.h"
#include "base/json/writer.h"  // detail::kIsOptional and friends

namespace zorvi::base::json {

// A reader for one value of type T, for fields whose kind the C++ type does not tell.
template <class T>
using ReadFn = bool (*)(Reader&, T&);

// The unsigned 64-bit count kind ("usize"); std::uint64_t fields read as "u64" by default.
inline bool read_usize(Reader& r, std::uint64_t& out) { return r.read_usize(out); }

template <class T>
bool read(Reader& r, T& out);

// A JSON array read element by element with read<T> (or `element` for read_list_of); anything
// else fails with the expectation "a sequence".
template <class T, class A>
bool read_list(Reader& r, std::vector<T, A>& out);
template <class T, ReadFn<T> element>
bool read_list_of(Reader& r, std::vector<T>& out);

// Null gives none; anything else is read as T.
template <class T>
bool read_optional(Reader& r, std::optional<T>& out);
template <class T, ReadFn<T> value>
bool read_optional_of(Reader& r, std::optional<T>& out);

// A JSON object read as a map from keys to values ("a map"); a repeated key keeps its last
// value.
template <class T, class C, class A>
bool read_map(Reader& r, std::map<std::string, T, C, A>& out);

// Reads `out` by its type: std::string, bool, std::uint8_t … std::uint64_t ("u8" … "u64"),
// std::int32_t, std::int64_t, float ("f32"), double ("f64"), nlohmann::json (any value),
// std::optional, std::vector, std::map<std::string, T>, and any type with
// `bool read_json(Reader&, T&)` found by argument-dependent lookup (records, enumerations),
// which is given a freshly default-constructed value.
template <class T>
bool read(Reader& r, T& out) {
  if constexpr (std::is_same_v<T, std::string>) {
    return r.read_string(out);
  } else if constexpr (std::is_same_v<T, bool>) {
    return r.read_bool(out);
  } else if constexpr (std::is_same_v<T, std::uint8_t>) {
    return r.read_u8(out);
  } else if constexpr (std::is_same_v<T, std::uint16_t>) {
    return r.read_u16(out);
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    return r.read_u32(out);
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    return r.read_u64(out);
  } else if constexpr (std::is_same_v<T, std::int32_t>) {
    return r.read_i32(out);
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return r.read_i64(out);
  } else if constexpr (std::is_same_v<T, float>) {
    return r.read_f32(out);
  } else if constexpr (std::is_same_v<T, double>) {
    return r.read_f64(out);
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    return r.read_value(out);
  } else if constexpr (detail::kIsOptional<T>) {
    return read_optional(r, out);
  } else if constexpr (detail::kIsVector<T>) {
    return read_list(r, out);
  } else if constexpr (detail::kIsStringMap<T>) {
    return read_map(r, out);
  } else {
    out = T{};
    return read_json(r, out);
  }
}

template <class T, class A>
bool read_list(Reader& r, std::vector<T, A>& out) {
  if (!r.begin_array("a sequence")) return false;
  out.clear();
  Next next;
  while ((next = r.next_element()) == Next::kItem) {
    T element{};
    if (!read(r, element)) return false;
    out.push_back(std::move(element));
  }
  return next == Next::kEnd && r.end_array();
}

template <class T, ReadFn<T> element>
bool read_list_of(Reader& r, std::vector<T>& out) {
  if (!r.begin_array("a sequence")) return false;
  out.clear();
  Next next;
  while ((next = r.next_element()) == Next::kItem) {
    T value{};
    if (!element(r, value)) return false;
    out.push_back(std::move(value));
  }
  return next == Next::kEnd && r.end_array();
}

template <class T>
bool read_optional(Reader& r, std::optional<T>& out) {
  if (r.at_null()) {
    out.reset();
    return r.read_unit();
  }
  out.emplace();
  return read(r, *out);
}

template <class T, ReadFn<T> value>
bool read_optional_of(Reader& r, std::optional<T>& out) {
  if (r.at_null()) {
    out.reset();
    return r.read_unit();
  }
  out.emplace();
  return value(r, *out);
}

template <class T, class C, class A>
bool read_map(Reader& r, std::map<std::string, T, C, A>& out) {
  if (!r.begin_object("a map")) return false;
  out.clear();
  Next next;
  std::string_view key_view;
  while ((next = r.next_key(key_view)) == Next::kItem) {
    std::string key(key_view);
    T value{};
    if (!r.read_colon() || !read(r, value)) return false;
    out.insert_or_assign(std::move(key), std::move(value));
  }
  return next == Next::kEnd && r.end_object();
}

// Reads one record: see the top of this file.
//   bool read_json(Reader& r, MeResponse& x) {
//     return RecordReader(r, "MeResponse")
//         .field("email", x.email).optional("org", x.org).defaulted("ids", x.ids)
//         .read();
//   }
class RecordReader {
 public:
  // A record named "struct {name}" in messages ("struct {name} with {N} elements" for the
  // array form's length).
  RecordReader(Reader& in, std::string_view name) : in_(in), type_(name) {}
  // A variant of a tagged choice: "struct variant {type}::{variant}".
  static RecordReader variant(Reader& in, std::string_view type, std::string_view variant) {
    return RecordReader(in, type, variant);
  }

  template <class T>
  RecordReader& field(std::string_view key, T& target) {
    return add(key, &target, nullptr, &generic<T>, Presence::kRequired);
  }
  template <class T>
  RecordReader& field(std::string_view key, T& target, std::type_identity_t<ReadFn<T>> read) {
    return add(key, &target, erase(read), &custom<T>, Presence::kRequired);
  }
  template <class T>
  RecordReader& optional(std::string_view key, std::optional<T>& target) {
    return add(key, &target, nullptr, &generic<std::optional<T>>, Presence::kOptional);
  }
  template <class T>
  RecordReader& optional(std::string_view key, std::optional<T>& target,
                         std::type_identity_t<ReadFn<T>> read) {
    return add(key, &target, erase(read), &custom_optional<T>, Presence::kOptional);
  }
  template <class T>
  RecordReader& defaulted(std::string_view key, T& target) {
    return add(key, &target, nullptr, &generic<T>, Presence::kDefaulted);
  }
  template <class T>
  RecordReader& defaulted(std::string_view key, T& target, std::type_identity_t<ReadFn<T>> read) {
    return add(key, &target, erase(read), &custom<T>, Presence::kDefaulted);
  }
  template <class T>
  RecordReader& defaulted(std::string_view key, std::optional<T>& target,
                          std::type_identity_t<ReadFn<T>> read) {
    return add(key, &target, erase(read), &custom_optional<T>, Presence::kDefaulted);
  }
  // An unknown key fails with "unknown field `{key}`, expected {the record's keys}".
  RecordReader& deny_unknown_fields() {
    deny_unknown_ = true;
    return *this;
  }

  // Reads the record in whichever form the input holds.
  bool read();

  static constexpr std::size_t kMaxFields = 32;

 private:
  enum class Presence : unsigned char { kRequired, kOptional, kDefaulted };
  using AnyFn = void (*)();
  using Thunk = bool (*)(Reader&, void* target, AnyFn fn);
  struct Binding {
    std::string_view key;
    void* target;
    AnyFn fn;
    Thunk thunk;
    Presence presence;
  };

  template <class T>
  static AnyFn erase(ReadFn<T> fn) {
    return reinterpret_cast<AnyFn>(fn);
  }
  template <class T>
  static bool generic(Reader& r, void* target, AnyFn) {
    return json::read(r, *static_cast<T*>(target));
  }
  template <class T>
  static bool custom(Reader& r, void* target, AnyFn fn) {
    return reinterpret_cast<ReadFn<T>>(fn)(r, *static_cast<T*>(target));
  }
  template <class T>
  static bool custom_optional(Reader& r, void* target, AnyFn fn) {
    auto& out = *static_cast<std::optional<T>*>(target);
    if (r.at_null()) {
      out.reset();
      return r.read_unit();
    }
    out.emplace();
    return reinterpret_cast<ReadFn<T>>(fn)(r, *out);
  }

  RecordReader(Reader& in, std::string_view type, std::string_view variant)
      : in_(in), type_(type), variant_(variant) {}
  RecordReader& add(std::string_view key, void* target, AnyFn fn, Thunk thunk, Presence presence) {
    if (count_ == kMaxFields) too_many_fields();
    fields_[count_++] = Binding{key, target, fn, thunk, presence};
    return *this;
  }
  [[noreturn]] static void too_many_fields();
  bool read_object();
  bool read_array();
  std::size_t find(std::string_view key, std::size_t hint) const;
  std::string expected() const;
  std::string length_text() const;

  Reader& in_;
  std::string_view type_;
  std::string_view variant_;  // empty for a plain record
  bool deny_unknown_ = false;
  std::size_t count_ = 0;
  Binding fields_[kMaxFields];
};

// An enumeration read from its words: a string, or an object with one member whose key is the
// word and whose value is null. An unlisted word fails with
// "unknown variant `{word}`, expected {words}"; with `unlisted`, it reads as that value instead.
template <class E>
bool read_enum(Reader& r, E& out, std::type_identity_t<std::span<const EnumWord<E>>> words) {
  std::size_t index = 0;
  if (!r.read_enum(WordList(words), Reader::Unlisted::kFail, index)) return false;
  out = words[index].value;
  return true;
}
template <class E>
bool read_enum(Reader& r, E& out, std::type_identity_t<std::span<const EnumWord<E>>> words,
               E unlisted) {
  std::size_t index = 0;
  if (!r.read_enum(WordList(words), Reader::Unlisted::kCatchAll, index)) return false;
  out = index < words.size() ? words[index].value : unlisted;
  return true;
}

// Reads an internally tagged choice: an object whose member `tag` (which may stand anywhere
// among the members) names the variant, or an array whose first element does. The other
// members (elements) are kept as buffered content, and `read_variant(index, content)` then
// reads the variant from that reader — typically with RecordReader::variant, or nothing for a
// variant without fields. Faults in the content carry no place. Messages: a tag that is not a
// string names "variant identifier"; an unlisted tag "unknown variant …"; a missing tag
// "missing field `{tag}`"; a repeated tag "duplicate field `{tag}`"; any other value
// "internally tagged enum {type}".
template <class F>
requires std::invocable<F&, std::size_t, Reader&>
bool read_tagged(Reader& r, std::string_view type, std::string_view tag, const WordList& variants,
                 F&& read_variant);
// The same, but a tag that names no listed variant reads as the variant `unlisted` (a catch-all
// such as `Unknown`) instead of failing.
template <class F>
requires std::invocable<F&, std::size_t, Reader&>
bool read_tagged_or(Reader& r, std::string_view type, std::string_view tag,
                    const WordList& variants, std::size_t unlisted, F&& read_variant);

namespace detail {
struct VariantReader {
  void* object;
  bool (*call)(void* object, std::size_t index, Reader& content);
};
bool read_tagged(Reader& r, std::string_view type, std::string_view tag, const WordList& variants,
                 VariantReader read_variant, std::optional<std::size_t> unlisted = std::nullopt);
// The error of a reader whose read function returned false.
JsonError error_of(Reader& r);
}  // namespace detail

template <class F>
requires std::invocable<F&, std::size_t, Reader&>
bool read_tagged(Reader& r, std::string_view type, std::string_view tag, const WordList& variants,
                 F&& read_variant) {
  using Fn = std::remove_reference_t<F>;
  detail::VariantReader erased{const_cast<void*>(static_cast<const void*>(&read_variant)),
                               [](void* object, std::size_t index, Reader& content) -> bool {
                                 return (*static_cast<Fn*>(object))(index, content);
                               }};
  return detail::read_tagged(r, type, tag, variants, erased);
}

template <class F>
requires std::invocable<F&, std::size_t, Reader&>
bool read_tagged_or(Reader& r, std::string_view type, std::string_view tag,
                    const WordList& variants, std::size_t unlisted, F&& read_variant) {
  using Fn = std::remove_reference_t<F>;
  detail::VariantReader erased{const_cast<void*>(static_cast<const void*>(&read_variant)),
                               [](void* object, std::size_t index, Reader& content) -> bool {
                                 return (*static_cast<Fn*>(object))(index, content);
                               }};
  return detail::read_tagged(r, type, tag, variants, erased, unlisted);
}

// Reads the whole of `body` (an answer body, or the data of one event) as one T with `read_fn`,
// `bool(Reader&, T&)`; only white space may follow the value.
template <class T, class F>
requires std::invocable<F&, Reader&, T&> Result<T> parse_record(std::string_view body, F&& read_fn,
                                                                ReadOptions options = {}) {
  Reader r(body, options);
  T out{};
  if (read_fn(r, out) && r.finish()) return out;
  return std::unexpected(detail::error_of(r));
}
// The same with read<T>: records with their read_json, lists of them, and the built-in kinds.
template <class T>
Result<T> parse_record(std::string_view body, ReadOptions options = {}) {
  return parse_record<T>(
      body, [](Reader& r, T& out) { return read(r, out); }, options);
}

// Reads a record from a value held in memory (errors carry no place; object keys come in
// ascending byte order; an array form longer than its record gives
// "invalid length {n}, expected fewer elements in array").
template <class T, class F>
requires std::invocable<F&, Reader&, T&> Result<T> parse_value(const nlohmann::json& value,
                                                               F&& read_fn,
                                                               ReadOptions options = {}) {
  Reader r(Reader::HeldValue{value}, options);
  T out{};
  if (read_fn(r, out) && r.finish()) return out;
  return std::unexpected(detail::error_of(r));
}
template <class T>
Result<T> parse_value(const nlohmann::json& value, ReadOptions options = {}) {
  return parse_value<T>(
      value, [](Reader& r, T& out) { return read(r, out); }, options);
}

}  // namespace zorvi::base::json
