/*
 * Builds compact JSON text in one string, with a stack of flags, one per open container, telling
 * whether the next item needs a comma. Values pass through before_value(), which places that
 * comma, while key() places it for a member and tells the value after it to skip the step. Begin
 * and end calls must pair up, and a key must be followed by its value. A failure does not stop
 * later calls from appending; finish() then gives the first error in place of the text.
 */
#include "base/json/writer.h"

#include <fmt/format.h>

#include <charconv>
#include <utility>

#include "base/json/float_text.h"
#include "base/text/utf8.h"

namespace zorvi::base::json {
namespace {

// Takes valid UTF-8 and copies unescaped stretches whole. For a"b the quote at index 1 flushes a,
// adds the escaped quote and sets run to 2, so the last append copies b.
void append_escaped_valid(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out.append(text.substr(run));
}

bool has_non_ascii(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  }
  return false;
}

}  // namespace

void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  // Pure ASCII is valid UTF-8 already, so the full check runs only when some byte is 0x80 or
  // above.
  if (has_non_ascii(text) && !text::is_valid_utf8(text)) {
    append_escaped_valid(out, text::decode_lossy(text));
  } else {
    append_escaped_valid(out, text);
  }
  out += '"';
}

// In [1,2] the flag starts false, 1 sets it without a comma, and 2 finds it set and writes one. At
// top level there is no flag and no comma.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!has_items_.empty()) {
    if (has_items_.back()) out_ += ',';
    has_items_.back() = true;
  }
}

Writer& Writer::begin_object() {
  // Runs before the push, so the comma and the flag belong to the enclosing container.
  before_value();
  out_ += '{';
  has_items_.push_back(false);
  return *this;
}

Writer& Writer::end_object() {
  out_ += '}';
  has_items_.pop_back();
  return *this;
}

Writer& Writer::begin_array() {
  before_value();
  out_ += '[';
  has_items_.push_back(false);
  return *this;
}

Writer& Writer::end_array() {
  out_ += ']';
  has_items_.pop_back();
  return *this;
}

Writer& Writer::key(std::string_view key) {
  if (!has_items_.empty()) {
    if (has_items_.back()) out_ += ',';
    has_items_.back() = true;
  }
  append_quoted(out_, key);
  out_ += ':';
  after_key_ = true;
  return *this;
}

Writer& Writer::string(std::string_view text) {
  before_value();
  append_quoted(out_, text);
  return *this;
}

Writer& Writer::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
  return *this;
}

Writer& Writer::null() {
  before_value();
  out_ += "null";
  return *this;
}

Writer& Writer::integer(std::int64_t value) {
  before_value();
  // The longest 64-bit values take 20 characters, sign included, so to_chars cannot run out of
  // room.
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, value).ptr);
  return *this;
}

Writer& Writer::unsigned_integer(std::uint64_t value) {
  before_value();
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, value).ptr);
  return *this;
}

Writer& Writer::f64(double value) {
  before_value();
  out_ += format_f64(value);
  return *this;
}

Writer& Writer::f32(float value) {
  before_value();
  out_ += format_f32(value);
  return *this;
}

Writer& Writer::raw(std::string_view json_text) {
  before_value();
  out_ += json_text;
  return *this;
}

// Depth-first walk in which pending is the node to write now and each frame remembers the next
// child of an open container. Binary and discarded values come out as null.
Writer& Writer::value(const nlohmann::json& root) {
  struct Frame {
    const nlohmann::json* container;
    nlohmann::json::const_iterator next;
  };
  std::vector<Frame> stack;
  const nlohmann::json* pending = &root;
  for (;;) {
    if (pending != nullptr) {
      const nlohmann::json& v = *pending;
      pending = nullptr;
      switch (v.type()) {
        case nlohmann::json::value_t::object:
          begin_object();
          stack.push_back({&v, v.cbegin()});
          break;
        case nlohmann::json::value_t::array:
          begin_array();
          stack.push_back({&v, v.cbegin()});
          break;
        case nlohmann::json::value_t::string:
          string(v.get_ref<const std::string&>());
          break;
        case nlohmann::json::value_t::boolean:
          boolean(v.get<bool>());
          break;
        case nlohmann::json::value_t::number_integer:
          integer(v.get<std::int64_t>());
          break;
        case nlohmann::json::value_t::number_unsigned:
          unsigned_integer(v.get<std::uint64_t>());
          break;
        case nlohmann::json::value_t::number_float:
          f64(v.get<double>());
          break;
        case nlohmann::json::value_t::null:
        case nlohmann::json::value_t::binary:
        case nlohmann::json::value_t::discarded:
          null();
          break;
      }
    }
    if (stack.empty()) return *this;
    // Fetched afresh on each turn, because push_back may move the frames.
    Frame& top = stack.back();
    if (top.next == top.container->cend()) {
      if (top.container->is_object()) {
        end_object();
      } else {
        end_array();
      }
      stack.pop_back();
      continue;
    }
    if (top.container->is_object()) key(top.next.key());
    pending = &*top.next;
    // Advanced before the child is written, so that the walk resumes at the next sibling once a
    // nested container closes.
    ++top.next;
  }
}

bool Writer::fail(std::string message) {
  if (failed_) return false;
  failed_ = true;
  error_.message = std::move(message);
  return false;
}

bool Writer::fail_unwritable_variant(std::string_view type, std::string_view variant) {
  return fail(fmt::format("the enum variant {}::{} cannot be serialized", type, variant));
}

// Moves the text or the error out, so call it once, after the last write.
Result<std::string> Writer::finish() {
  if (failed_) return std::unexpected(std::move(error_));
  return std::move(out_);
}

std::string dump(const nlohmann::json& value) {
  Writer w;
  w.value(value);
  // value() never calls fail(), so the result holds text.
  return *w.finish();
}

}  // namespace zorvi::base::json
