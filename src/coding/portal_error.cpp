#include "coding/portal_error.h"

#include <fmt/format.h>

#include <optional>

#include "base/json/reader.h"

namespace zorvi::coding {
namespace {

using base::json::Next;
using base::json::Reader;
using base::json::Token;

// The value of "message" when the reader stands at an object that has one holding a string;
// every other member is checked and dropped. A repeated key counts with its last value.
bool read_error_object(Reader& r, std::optional<std::string>& message) {
  if (!r.begin_object("an error object")) return false;
  std::string_view key;
  for (Next next; (next = r.next_key(key)) == Next::kItem;) {
    const bool is_message = key == "message";
    if (!r.read_colon()) return false;
    Token token;
    if (is_message && r.peek(token) && token == Token::kString) {
      std::string text;
      if (!r.read_string(text)) return false;
      message = std::move(text);
    } else {
      if (is_message) message.reset();
      if (!r.skip()) return false;
    }
  }
  return r.ok() && r.end_object();
}

// The error message of an answer body, when the body has the shape described in the header.
std::optional<std::string> body_message(std::string_view body) {
  Reader r(body);
  Token token;
  if (!r.peek(token) || token != Token::kObject) return std::nullopt;
  if (!r.begin_object("an answer")) return std::nullopt;
  std::optional<std::string> message;
  std::string_view key;
  for (Next next; (next = r.next_key(key)) == Next::kItem;) {
    const bool is_error = key == "error";
    if (!r.read_colon()) return std::nullopt;
    if (is_error) {
      message.reset();
      if (r.peek(token) && token == Token::kObject) {
        if (!read_error_object(r, message)) return std::nullopt;
        continue;
      }
    }
    if (!r.skip()) return std::nullopt;
  }
  if (!r.ok() || !r.end_object() || !r.finish()) return std::nullopt;
  return message;
}

std::optional<std::string> message_of(const platform::ClientError& error) {
  if (error.kind() != platform::ClientError::Kind::Server) return error.display();
  return body_message(error.text());
}

}  // namespace

std::string portal_error_text(const platform::ClientError& error) {
  if (auto text = message_of(error)) return std::move(*text);
  return fmt::format("the portal answered {}", error.status());
}

std::string agent_bar_error_text(const platform::ClientError& error) {
  if (auto text = message_of(error)) return std::move(*text);
  if (error.status() == 404) return std::string(kUnknownAgent);
  return fmt::format("the portal answered {}", error.status());
}

}  // namespace zorvi::coding
