/*
 * Reads records and tagged choices by driving a Reader. A record is a table of bindings, each with
 * a key, a target and a function that reads into it; the object form matches members by key, the
 * array form by position. A tagged choice is read in one pass that finds the tag and keeps
 * everything else as JSON text, which a second Reader then reads for the chosen variant. Failures
 * are left in the caller's Reader.
 */
#include "base/json/record.h"

#include <fmt/format.h>

#include <stdexcept>

namespace zorvi::base::json {

// Throws instead of setting a reader error, since the cause is the record's declaration and not
// the input. The limit keeps every field index inside the 32-bit mask of read_object().
void RecordReader::too_many_fields() {
  throw std::logic_error("a JSON record has too many fields");
}

std::string RecordReader::expected() const {
  if (variant_.empty()) return fmt::format("struct {}", type_);
  return fmt::format("struct variant {}::{}", type_, variant_);
}

std::string RecordReader::length_text() const {
  return fmt::format("{} with {} element{}", expected(), count_, count_ == 1 ? "" : "s");
}

// Fields usually come in declaration order, so the one after the last match is tried first.
std::size_t RecordReader::find(std::string_view key, std::size_t hint) const {
  // The hint equals count_ after the last field has matched, so its range is checked before the
  // lookup. A result of count_ means the key is unknown.
  if (hint < count_ && fields_[hint].key == key) return hint;
  for (std::size_t i = 0; i < count_; ++i) {
    if (fields_[i].key == key) return i;
  }
  return count_;
}

bool RecordReader::read() {
  Token token;
  if (!in_.peek(token)) return false;
  if (token == Token::kObject) return read_object();
  if (token == Token::kArray) return read_array();
  return in_.fail_invalid_type(expected());
}

bool RecordReader::read_object() {
  // read() has already seen the opening brace, so the empty expectation can't reach a message.
  if (!in_.begin_object("")) return false;
  std::uint32_t seen = 0;
  static_assert(kMaxFields <= 32);
  std::size_t hint = 0;
  std::string_view key;
  Next next;
  while ((next = in_.next_key(key)) == Next::kItem) {
    const std::size_t i = find(key, hint);
    if (i == count_) {
      if (deny_unknown_) {
        const WordList keys(fields_, count_, [](const void* data, std::size_t k) {
          return static_cast<const Binding*>(data)[k].key;
        });
        return in_.fail_unknown_field(key, keys);
      }
      // An unknown member is dropped, but its value must still be well-formed and within the
      // nesting limit.
      if (!in_.read_colon() || !in_.skip()) return false;
      continue;
    }
    const Binding& field = fields_[i];
    // Checked before the value is read, so a repeated key never overwrites the first value.
    if (seen & (std::uint32_t{1} << i)) {
      return in_.fail(fmt::format("duplicate field `{}`", field.key));
    }
    if (!in_.read_colon() || !field.thunk(in_, field.target, field.fn)) return false;
    seen |= std::uint32_t{1} << i;
    hint = i + 1;
  }
  if (next == Next::kError || !in_.end_object()) return false;
  // Runs only after the closing brace, as members may come in any order. The first missing field
  // in declaration order is the one reported.
  for (std::size_t i = 0; i < count_; ++i) {
    if (!(seen & (std::uint32_t{1} << i)) && fields_[i].presence == Presence::kRequired) {
      return in_.fail(fmt::format("missing field `{}`", fields_[i].key));
    }
  }
  return true;
}

bool RecordReader::read_array() {
  if (!in_.begin_array("")) return false;
  for (std::size_t i = 0; i < count_; ++i) {
    const Next next = in_.next_element();
    if (next == Next::kError) return false;
    if (next == Next::kEnd) {
      // The array ended early: defaulted fields keep their defaults; the first other one fails.
      for (std::size_t j = i; j < count_; ++j) {
        // Stricter than the object form: only defaulted fields may be left out. With three fields
        // of which the second is defaulted and the third is not, "[7]" fails with length 2, not 1.
        if (fields_[j].presence != Presence::kDefaulted) {
          if (!in_.end_array()) return false;
          return in_.fail(fmt::format("invalid length {}, expected {}", j, length_text()));
        }
      }
      return in_.end_array();
    }
    const Binding& field = fields_[i];
    if (!field.thunk(in_, field.target, field.fn)) return false;
  }
  return in_.end_array_form(count_);
}

namespace detail {

// The tag may stand anywhere in an object but must come first in an array. With the tag "kind",
// {"a":1,"kind":"x","b":2} leaves {"a":1,"b":2} for the variant, and ["x",1,2] leaves [1,2].
bool read_tagged(Reader& r, std::string_view type, std::string_view tag, const WordList& variants,
                 VariantReader read_variant, std::optional<std::size_t> unlisted) {
  const auto missing_tag = [&] { return r.fail(fmt::format("missing field `{}`", tag)); };
  const auto read_tag = [&](std::optional<std::size_t>& index) {
    std::string_view word;
    if (!r.read_identifier("variant identifier", word)) return false;
    index = variants.find(word);
    // An unknown word takes the caller's fallback index if there is one, and is an error
    // otherwise.
    if (!index) index = unlisted;
    return index ? true : r.fail_unknown_variant(word, variants);
  };
  Token token;
  if (!r.peek(token)) return false;
  std::optional<std::size_t> index;
  std::string content;
  if (token == Token::kObject) {
    if (!r.begin_object("")) return false;
    content.push_back('{');
    std::string_view key;
    Next next;
    while ((next = r.next_key(key)) == Next::kItem) {
      if (key == tag) {
        if (index) return r.fail(fmt::format("duplicate field `{}`", tag));
        if (!r.read_colon() || !read_tag(index)) return false;
        continue;
      }
      // The key is copied as written, quotes and escapes included, so it needs no quoting again.
      const std::string_view key_text = r.last_key_text();
      std::string_view value_text;
      if (!r.read_colon() || !r.capture(value_text)) return false;
      // A size above 1 means something already follows the opening bracket.
      if (content.size() > 1) content += ',';
      content.append(key_text).append(":").append(value_text);
    }
    if (next == Next::kError || !r.end_object()) return false;
    if (!index) return missing_tag();
    content += '}';
  } else if (token == Token::kArray) {
    if (!r.begin_array("")) return false;
    Next next = r.next_element();
    if (next == Next::kError) return false;
    if (next == Next::kEnd) return r.end_array() && missing_tag();
    if (!read_tag(index)) return false;
    content.push_back('[');
    while ((next = r.next_element()) == Next::kItem) {
      std::string_view value_text;
      if (!r.capture(value_text)) return false;
      if (content.size() > 1) content += ',';
      content.append(value_text);
    }
    if (next == Next::kError || !r.end_array()) return false;
    content += ']';
  } else {
    return r.fail_invalid_type(fmt::format("internally tagged enum {}", type));
  }
  // The caller's options are passed on, so withheld strings stay withheld in the variant's errors.
  Reader content_reader(Reader::BufferedContent{std::move(content)}, r.options());
  if (read_variant.call(read_variant.object, *index, content_reader)) return true;
  return r.adopt_error(error_of(content_reader));
}

// A false result without a stored error is a mistake in a read function, so it throws instead of
// passing on an empty error.
JsonError error_of(Reader& r) {
  if (r.ok()) throw std::logic_error("a JSON read function failed without an error");
  return r.take_error();
}

}  // namespace detail
}  // namespace zorvi::base::json
