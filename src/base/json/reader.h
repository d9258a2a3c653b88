// Strict pull reader over JSON text: one value at a time, in the order of the text, with the
// exact messages and places of the program's record rules (base/json/json.h has the overview).
//
// Contract:
// - Standard JSON only; white space is space, tab, line feed and carriage return. Strings are
//   decoded (escapes, surrogate pairs) and must be valid UTF-8.
// - Errors are sticky: the first failure is kept, every read function returns false from then
//   on, and no further input is read. A function that returns false has always set the error.
// - Arrays, objects and enumerations count one nesting level each, whether read for a declared
//   type, kept, captured or skipped: entering the 128th open level fails with "recursion limit
//   exceeded". Nothing recurses, so the limit bounds the work per level, not the stack.
// - Places are computed only when an error is made; reading keeps no line counters.
// - A reader over a value held in memory (Reader::HeldValue) gives errors without a
//   place, and an array form longer than its record fails with
//   "invalid length {n}, expected fewer elements in array".
// - Not thread-safe; one reader per input. The input must outlive the reader.
#pragma once

#include <bitset>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/error.h"
#include "base/json/words.h"

namespace zorvi::base::json {

// A string as messages quote it: in double quotes, with a backslash before a double quote or a
// backslash, \n \r \t \0 for line feed, carriage return, tab and NUL, other control characters
// (C0, DEL, C1) as \u{hex}, and ill-formed UTF-8 as U+FFFD.
std::string quote_for_message(std::string_view s);

// Open arrays, objects and enumerations allowed at once are one fewer than this.
inline constexpr int kNestingLimit = 128;
// The message of a value nested deeper than that.
inline constexpr std::string_view kTooDeep = "recursion limit exceeded";

struct ReadOptions {
  // For input that may carry credentials: messages then describe a string found in the wrong
  // place as "string", and leave out the word of an unknown variant and the key of an unknown
  // field, instead of quoting them.
  bool withhold_strings = false;
};

// The kind of the next value.
enum class Token { kNull, kBool, kNumber, kString, kArray, kObject };

// Result of moving to the next element of an array or member of an object.
enum class Next { kItem, kEnd, kError };

class Reader {
 public:
  // Reads JSON text (an answer body or the data of one event).
  explicit Reader(std::string_view input, ReadOptions options = {});
  // The input is not copied: a temporary string would dangle.
  template <class S>
  requires std::same_as<S, std::string>
  explicit Reader(S&& input, ReadOptions options = {}) = delete;
  // Reads a value already held in memory (see the contract above):
  //   Reader r(Reader::HeldValue{value});
  struct HeldValue {
    const nlohmann::json& value;
  };
  explicit Reader(HeldValue held, ReadOptions options = {});

  // The members of a tagged choice other than its tag, kept as JSON text until the variant is
  // known. Errors found while reading them carry no place, and an array form longer than its
  // record fails with "invalid length {n}, expected {N} elements in sequence".
  struct BufferedContent {
    std::string text;
  };
  explicit Reader(BufferedContent content, ReadOptions options = {});

  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  const ReadOptions& options() const { return options_; }

  // ---- Errors -----------------------------------------------------------------------------
  bool ok() const { return !failed_; }
  const JsonError& error() const { return error_; }
  JsonError take_error() { return std::move(error_); }
  // Fails with `message` at the current place. Returns false.
  bool fail(std::string message);
  // Fails with "invalid type: {found}, expected {expected}", reading the value found to
  // describe it. Returns false.
  bool fail_invalid_type(std::string_view expected);
  // Fails with "unknown variant `{word}`, expected {list}". Returns false.
  bool fail_unknown_variant(std::string_view word, const WordList& variants);
  // Fails with "unknown field `{key}`, expected {list}". Returns false.
  bool fail_unknown_field(std::string_view key, const WordList& fields);
  // Takes over an error found by another reader (buffered content). Returns false.
  bool adopt_error(JsonError error);

  // ---- The whole input --------------------------------------------------------------------
  // After the one value, only white space may follow ("trailing characters").
  bool finish();

  // ---- Scalars: each reads one value of its kind or fails with the kind's message ----------
  bool read_string(std::string& out);
  bool read_bool(bool& out);
  bool read_u8(std::uint8_t& out);
  bool read_u16(std::uint16_t& out);
  bool read_u32(std::uint32_t& out);
  bool read_u64(std::uint64_t& out);
  bool read_usize(std::uint64_t& out);  // an unsigned 64-bit count, named "usize"
  bool read_i32(std::int32_t& out);
  bool read_i64(std::int64_t& out);
  bool read_f32(float& out);
  bool read_f64(double& out);
  // The literal null (expectation "unit").
  bool read_unit();
  // Any value, kept as a free-form value (integers and floats stay apart; a repeated key keeps
  // its last value). Nesting counts as for declared types.
  bool read_value(nlohmann::json& out);
  // Any value, kept as its exact JSON text.
  bool read_raw(std::string& out);
  // Checks one value for well-formedness and drops it. Nesting counts as for declared types.
  bool skip();

  // ---- Looking ahead ----------------------------------------------------------------------
  // The kind of the next value; fails at the end of the input or at a byte that starts none.
  bool peek(Token& token);
  // Whether the next value starts with 'n' (the caller then reads it with read_unit()).
  bool at_null();

  // ---- Containers, for readers of their own ------------------------------------------------
  // Enters an array (or object); anything else fails with the invalid-type error naming
  // `expected`. Counts one nesting level.
  bool begin_array(std::string_view expected);
  bool begin_object(std::string_view expected);
  // Moves to the next element; kEnd at the closing bracket, which end_array() then consumes.
  Next next_element();
  bool end_array();
  // Moves to the next member and reads its key (the view lasts until the next read); the colon
  // is read by read_colon(). kEnd at the closing brace, which end_object() then consumes.
  Next next_key(std::string_view& key);
  bool read_colon();
  bool end_object();
  // After the declared elements of an array form: the array must close here. Fails with
  // "trailing characters" (or the in-memory texts of the contract, naming `element_count`
  // elements in sequence for buffered content).
  bool end_array_form(std::size_t element_count);
  // Reads a string naming a variant or a field; anything else fails with the invalid-type
  // error naming `expected` ("variant identifier", "field identifier").
  bool read_identifier(std::string_view expected, std::string_view& word);
  // Checks the next value like read_value() would (nesting counted, strings decoded) and gives
  // its exact text, a view into the input.
  bool capture(std::string_view& text);
  // The last key read by next_key() as written in the input, quotes included.
  std::string_view last_key_text() const { return last_key_text_; }

  // ---- Enumerations -----------------------------------------------------------------------
  // What an unlisted word does: fail with "unknown variant …", or read as the catch-all.
  enum class Unlisted { kFail, kCatchAll };
  // Reads an enumeration word given as a string, or as an object with one member whose key is
  // the word and whose value is null (another value: invalid type, expected "unit"). Any other
  // shape fails with "expected value". `index` is the word's position in `words`, or
  // words.size() for an unlisted word under kCatchAll.
  bool read_enum(const WordList& words, Unlisted unlisted, std::size_t& index);

 private:
  enum class Source { kText, kContent, kValue };
  enum class Scan { kSkip, kCapture };
  struct Number;

  void init(std::string_view input);
  bool fail_at(std::size_t index, std::string message);
  bool fail_consumed(std::string message);
  bool fail_peek(std::string message);
  std::string describe_string(std::string_view s) const;
  bool skip_ws();  // false at the end of the input
  bool enter_level();
  bool parse_ident(std::string_view rest);
  bool scan_number(bool& is_integer);
  bool parse_number(Number& n);
  bool parse_hex4(std::uint16_t& out);
  bool parse_escape(std::string& out);
  bool parse_string(std::string_view& out);
  bool ignore_string();
  bool scan_key(Scan mode);
  bool scan_value(Scan mode);
  bool read_number(Number& n, std::string_view kind);
  bool read_integer(std::string_view kind, std::int64_t min, std::uint64_t max,
                    std::uint64_t& magnitude, bool& negative);
  template <class T>
  bool read_int(T& out, std::string_view kind);

  std::string owned_;
  const char* begin_ = nullptr;
  const char* cur_ = nullptr;
  const char* end_ = nullptr;
  Source source_ = Source::kText;
  ReadOptions options_;
  int depth_ = 0;
  // Per open level: whether its first element or member is still to come.
  std::bitset<kNestingLimit + 1> first_;
  bool failed_ = false;
  JsonError error_;
  std::string scratch_;
  std::string_view last_key_text_;
  std::vector<unsigned char> frames_;
};

}  // namespace zorvi::base::json
