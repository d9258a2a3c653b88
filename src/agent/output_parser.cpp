/*
 * Turns a model's free-form reply into an action, a final answer or a parse error. The trimmed
 * reply is cut into lines; the thought is looked up first, then an action line, and a final answer
 * only when there is no action, so an action wins when both appear. The tool's input comes from
 * the text after the input marker, or without a marker from the rest of the action line. Input
 * that cannot be read becomes plain text or an empty object, so it never turns an action into a
 * parse error.
 */
#include "agent/output_parser.h"

#include <vector>

#include "base/json/record.h"
#include "base/json/writer.h"
#include "base/text/char_class.h"
#include "base/text/lines.h"
#include "base/text/utf8.h"
#include "base/text/white_space.h"

namespace zorvi::agent {
namespace {

using base::text::trim;
using base::text::trim_start;

constexpr std::string_view kThought = "Thought:";
constexpr std::string_view kAction = "Action:";
constexpr std::string_view kActionInput = "Action Input:";
constexpr std::string_view kFinalAnswer = "Final Answer:";

bool is_wrapping(char32_t c) {
  return c == U'"' || c == U'\'' || c == U'[' || c == U']' || c == U'`';
}

// The length of the longest prefix of `text` whose characters all satisfy `pred`.
template <class Pred>
std::size_t span_of(std::string_view text, Pred pred) {
  // Steps by whole decoded characters, so cutting the text at the result does not split a
  // multi-byte one.
  std::size_t pos = 0;
  while (pos < text.size()) {
    const base::text::DecodedChar c = base::text::decode_char(text, pos);
    if (!pred(c.value)) break;
    pos += c.length;
  }
  return pos;
}

std::string_view skip_space_and_wrapping(std::string_view text) {
  return text.substr(
      span_of(text, [](char32_t c) { return base::text::is_white_space(c) || is_wrapping(c); }));
}

// Any JSON value, read with the program's strict reader (nesting limited).
std::optional<nlohmann::json> parse_json(std::string_view text) {
  base::json::Result<nlohmann::json> value = base::json::parse_record<nlohmann::json>(text);
  if (!value) return std::nullopt;
  return std::move(*value);
}

std::optional<std::string> find_thought(std::string_view reply,
                                        const std::vector<std::string_view>& lines) {
  for (std::string_view line : lines) {
    const std::string_view t = trim(line);
    // A marked line counts even when nothing follows: the result is then "" and not nullopt, which
    // keeps parse_react_output from taking the whole reply as the answer.
    if (t.starts_with(kThought)) return std::string(trim(t.substr(kThought.size())));
  }
  // No line begins with the marker, so it is looked for inside the text: "Well, Thought: check it
  // Action: run" gives "check it". Here an empty thought counts as none.
  const std::size_t at = reply.find(kThought);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view after = reply.substr(at + kThought.size());
  std::size_t end = after.find(kAction);
  // The answer marker ends the thought only when no action marker follows; with neither, the
  // thought runs to the end of the reply.
  if (end == std::string_view::npos) end = after.find(kFinalAnswer);
  const std::string_view thought = trim(after.substr(0, end));
  if (thought.empty()) return std::nullopt;
  return std::string(thought);
}

// Both members are views into the reply and are valid only as long as it is.
struct ActionLine {
  std::string_view tool;
  std::string_view inline_text;
};

std::optional<ActionLine> find_action_line(const std::vector<std::string_view>& lines) {
  for (std::string_view line : lines) {
    const std::string_view t = trim(line);
    if (!t.starts_with(kAction) || t.starts_with(kActionInput)) continue;
    const std::string_view rest = trim(t.substr(kAction.size()));
    // There is no tool name on this line, so it is passed over and a later action line may still
    // serve.
    if (rest.empty() || rest.front() == '{') continue;
    const std::string_view unwrapped = skip_space_and_wrapping(rest);
    const bool skipped = unwrapped.size() != rest.size();
    // The name also ends at an opening bracket or brace: "search(q=1)" gives the tool "search" and
    // the inline text "(q=1)".
    const std::size_t name_length = span_of(unwrapped, [](char32_t c) {
      return !base::text::is_white_space(c) && !is_wrapping(c) && c != U'(' && c != U'{';
    });
    if (name_length == 0) continue;
    std::string_view inline_text = trim_start(unwrapped.substr(name_length));
    // When opening quotes or brackets were skipped, their closing partners now lead the inline
    // text: "run" in double quotes followed by with a=1 leaves a stray quote before "with".
    // Otherwise a leading quote belongs to the input and stays.
    if (skipped) inline_text = trim_start(skip_space_and_wrapping(inline_text));
    return ActionLine{unwrapped.substr(0, name_length), inline_text};
  }
  return std::nullopt;
}

nlohmann::json input_after_marker(std::string_view after_marker) {
  const std::string_view t = trim(after_marker);
  // The object is tried first because it may span lines or follow other words. Failing that, only
  // the first line counts: "42" becomes a number, "weather in Rome" becomes the member "input" of
  // a new object, and nothing at all gives an empty object.
  if (auto object = extract_json_object(t)) return std::move(*object);
  const std::string_view line = base::text::first_line(t);
  if (auto value = parse_json(line)) return std::move(*value);
  const std::string_view words = trim(line);
  if (words.empty()) return nlohmann::json::object();
  return nlohmann::json{{"input", std::string(words)}};
}

bool starts_with_word(std::string_view text, std::string_view word) {
  // White space must follow the word, so a key such as "android" is not taken for "and".
  return text.starts_with(word) && text.size() > word.size() &&
         base::text::is_white_space(base::text::decode_char(text, word.size()).value);
}

// Inline "key=value" pairs; none when the list cannot be read.
std::optional<nlohmann::json> parse_pairs(std::string_view rest) {
  // The sign between key and value is optional, and commas, white space or "and" separate the
  // pairs: "city=Rome, days: 3 and brief true" gives city "Rome", days 3 and brief true. A later
  // pair replaces an earlier one with the same key.
  nlohmann::json object = nlohmann::json::object();
  while (true) {
    if (starts_with_word(rest, "and")) {
      rest = trim_start(rest.substr(3));
      if (rest.empty()) return object;
    }
    const std::size_t key_length =
        span_of(rest, [](char32_t c) { return base::text::is_alphanumeric(c) || c == U'_'; });
    if (key_length == 0) return std::nullopt;
    const std::string key(rest.substr(0, key_length));
    rest = trim_start(rest.substr(key_length));
    if (!rest.empty() && (rest.front() == '=' || rest.front() == ':')) {
      rest = trim_start(rest.substr(1));
    }
    // A key without a value makes the whole list unreadable; the pairs read so far are dropped
    // too.
    if (rest.empty()) return std::nullopt;

    nlohmann::json value;
    if (rest.front() == '"' || rest.front() == '\'') {
      // Quoted values have no escapes: the next quote of the same kind closes them, and without
      // one the value takes all that is left.
      const std::size_t close = rest.find(rest.front(), 1);
      value = std::string(rest.substr(1, close == std::string_view::npos ? rest.npos : close - 1));
      rest = close == std::string_view::npos ? std::string_view() : rest.substr(close + 1);
    } else {
      const std::size_t length =
          span_of(rest, [](char32_t c) { return !base::text::is_white_space(c) && c != U','; });
      const std::string_view run = rest.substr(0, length);
      std::optional<nlohmann::json> parsed = parse_json(run);
      // Only numbers and booleans keep their JSON type; a run such as "null" or "[1]" stays text.
      if (parsed && (parsed->is_boolean() || parsed->is_number())) {
        value = std::move(*parsed);
      } else {
        value = std::string(run);
      }
      rest = rest.substr(length);
    }
    object[key] = std::move(value);

    rest = rest.substr(
        span_of(rest, [](char32_t c) { return base::text::is_white_space(c) || c == U','; }));
    if (rest.empty()) return object;
  }
}

nlohmann::json input_from_inline(std::string_view text) {
  if (starts_with_word(text, "with")) text = trim(text.substr(4));
  // The brackets are removed only as a pair around the whole text, so "with (city=Rome)" is read
  // as "city=Rome".
  if (text.size() > 1 && text.front() == '(' && text.back() == ')') {
    text = text.substr(1, text.size() - 2);
  }
  text = trim(text);
  if (text.starts_with('{')) {
    return extract_json_object(text).value_or(nlohmann::json::object());
  }
  return parse_pairs(text).value_or(nlohmann::json::object());
}

std::optional<std::string> find_final_answer(const std::vector<std::string_view>& lines) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view t = trim_start(lines[i]);
    if (!t.starts_with(kFinalAnswer)) continue;
    std::string answer(trim_start(t.substr(kFinalAnswer.size())));
    std::string following;
    // Later lines are joined unchanged, so the indentation of lists or code within the answer
    // survives.
    for (std::size_t j = i + 1; j < lines.size(); ++j) {
      if (j > i + 1) following += '\n';
      following += lines[j];
    }
    if (!base::text::is_blank(following)) {
      if (!answer.empty()) answer += '\n';
      answer += following;
    }
    std::string trimmed(trim(answer));
    // The first marker decides: if nothing follows it, no later one is tried.
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
  }
  return std::nullopt;
}

}  // namespace

ReactOutput parse_react_output(bool strict, std::string_view reply) {
  const std::string_view r = trim(reply);
  const std::vector<std::string_view> lines = base::text::lines(r);
  std::optional<std::string> thought = find_thought(r, lines);

  if (std::optional<ActionLine> action = find_action_line(lines)) {
    nlohmann::json input;
    // The first marker anywhere in the reply counts, and once there is one the inline text is
    // ignored, even if nothing follows the marker.
    const std::size_t marker = r.find(kActionInput);
    if (marker != std::string_view::npos) {
      input = input_after_marker(r.substr(marker + kActionInput.size()));
    } else {
      input = input_from_inline(action->inline_text);
    }
    // Written out first, because `input` is moved into the result below.
    std::string input_text = base::json::dump(input);
    return ReactOutput{ReactOutput::Action{thought.value_or(""), std::move(input_text),
                                           std::string(action->tool), std::move(input)}};
  }
  if (std::optional<std::string> answer = find_final_answer(lines)) {
    return ReactOutput{ReactOutput::FinalAnswer{thought.value_or(""), std::move(*answer)}};
  }
  // Outside strict mode, a reply in which nothing was recognised is itself the answer. One with a
  // thought but no action or answer is an error in both modes.
  if (!thought && !strict) return ReactOutput{ReactOutput::FinalAnswer{"", std::string(r)}};
  return ReactOutput{ReactOutput::ParseError{std::string(r), std::string(kReactParseErrorMessage)}};
}

std::optional<nlohmann::json> extract_json_object(std::string_view text) {
  const std::size_t start = text.find('{');
  if (start == std::string_view::npos) return std::nullopt;
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = start; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // Skips the escaped character, so an escaped quote does not end the string and let a brace
      // inside it be counted.
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}') {
      // The scan starts at a brace, so `depth` is at least 1 here. Only this first balanced object
      // is tried: if it does not parse, later ones are not looked at.
      if (depth == 1) return parse_json(text.substr(start, i - start + 1));
      --depth;
    }
  }
  return std::nullopt;
}

}  // namespace zorvi::agent
