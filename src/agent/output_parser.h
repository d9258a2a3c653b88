// Reads one reply of the model in the ReAct text protocol ("Thought:", "Action:",
// "Action Input:", "Final Answer:") and says what the model wants: run one tool with some
// arguments, give a final answer, or neither.
//
// Models follow the protocol loosely, so the parser accepts markers at the start of any line (a
// thought anywhere), tool names wrapped in quotes, brackets or backticks, arguments as a JSON
// object, as a JSON value on the input line, as plain text, or inline after the tool name as key
// and value pairs ("search with query=cache and path=src", "search(query=\"a b\", limit=5)").
// It never fails: the worst case is `ParseError`. Markers are case-sensitive.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace zorvi::agent {

struct ReactOutput {
  struct Action {
    std::string thought;     // empty when the reply had none
    std::string input_text;  // `input` as compact JSON (sorted keys)
    std::string tool;
    nlohmann::json input;
    bool operator==(const Action&) const = default;
  };
  struct FinalAnswer {
    std::string thought;  // empty when the reply had none
    std::string answer;
    bool operator==(const FinalAnswer&) const = default;
  };
  struct ParseError {
    std::string raw;  // the whole trimmed reply
    std::string message;
    bool operator==(const ParseError&) const = default;
  };
  using Value = std::variant<Action, FinalAnswer, ParseError>;

  Value value;

  template <class V>
  bool is() const {
    return std::holds_alternative<V>(value);
  }
  template <class V>
  const V* get() const {
    return std::get_if<V>(&value);
  }
  bool operator==(const ReactOutput&) const = default;
};

inline constexpr std::string_view kReactParseErrorMessage =
    "Could not parse Thought/Action or Final Answer";

// With `strict` false, a reply with no thought, no action and no final answer is taken whole as
// the final answer; with `strict` true it is a ParseError.
ReactOutput parse_react_output(bool strict, std::string_view reply);

// The first balanced {…} of `text` (braces inside JSON strings ignored), parsed; none when there
// is no "{", the object is not closed, or it is not valid JSON (no later "{" is tried). Nesting
// deeper than 127 levels is not valid.
std::optional<nlohmann::json> extract_json_object(std::string_view text);

}  // namespace zorvi::agent
