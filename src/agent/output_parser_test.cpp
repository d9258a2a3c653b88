/*
 * Checks the parser of model replies with tables of sample text. The ReactParser rows go through
 * run_cases, which parses each reply and compares the whole result with one built by action,
 * answer or parse_error. The ExtractJsonObject test calls the object reader directly with its own
 * table. No state is shared between rows or tests, so their order does not matter.
 */
#include "agent/output_parser.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace zorvi::agent {
namespace {

using nlohmann::json;

// A nlohmann list made up of pairs that start with a string becomes an object, so json{{"a", 1}}
// is {"a":1}. An empty object has to be written json::object(), since json{} is null.
ReactOutput action(std::string thought, std::string tool, json input) {
  // The text is taken before the return statement moves input away; a dump of the moved-from value
  // would no longer give the arguments.
  std::string text = input.dump();  // the inputs below have at most one key or sorted keys
  return ReactOutput{
      ReactOutput::Action{std::move(thought), std::move(text), std::move(tool), std::move(input)}};
}
ReactOutput answer(std::string thought, std::string text) {
  return ReactOutput{ReactOutput::FinalAnswer{std::move(thought), std::move(text)}};
}
// raw must be the reply as trimmed by the parser, so "  " is expected as "". The message is
// spelled out instead of using kReactParseErrorMessage, so a change of that constant makes these
// rows fail.
ReactOutput parse_error(std::string raw) {
  return ReactOutput{
      ReactOutput::ParseError{std::move(raw), "Could not parse Thought/Action or Final Answer"}};
}

struct Case {
  std::string name;
  std::string reply;
  ReactOutput expected;
  bool strict = false;
};

void run_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    const ReactOutput got = parse_react_output(c.strict, c.reply);
    // nlohmann treats 1 and 1.0 as equal, so for numbers it is input_text, "1" against "1.0", that
    // tells them apart here.
    EXPECT_EQ(got, c.expected) << c.name;
    if (const auto* a = got.get<ReactOutput::Action>()) {
      // The input text is always the compact, key-sorted form of the input.
      EXPECT_EQ(a->input_text, a->input.dump()) << c.name;
    }
  }
}

// The rows fix where a tool name ends and where its arguments come from. In "search with
// query=cache and path=src" the name is search, and the words with and and are dropped. An input
// line holding valid JSON keeps its type, so 42 stays a number, while plain words go under the key
// input. The input line may come before the action line, and a brace inside a JSON string, as in
// "a}b", does not close the object.
TEST(ReactParser, Actions) {
  run_cases({
      {"the three lines",
       "Thought: look first\nAction: read_file\nAction Input: {\"path\": \"a.txt\"}",
       action("look first", "read_file", json{{"path", "a.txt"}})},
      {"backticks", "Action: `read_file`\nAction Input: {}",
       action("", "read_file", json::object())},
      {"double quotes", "Action: \"read_file\"\nAction Input: {}",
       action("", "read_file", json::object())},
      {"square brackets", "Action: [read_file]\nAction Input: {}",
       action("", "read_file", json::object())},
      {"parenthesised pairs", "Action: search(query=\"two words\", limit=5)",
       action("", "search", json{{"limit", 5}, {"query", "two words"}})},
      {"with and and", "Action: search with query=cache and path=src",
       action("", "search", json{{"path", "src"}, {"query", "cache"}})},
      {"inline object", "Action: calculator {\"expression\": \"2+2\"}",
       action("", "calculator", json{{"expression", "2+2"}})},
      {"inline object after wrapping", "Action: `calculator` {\"expression\": \"1\"}",
       action("", "calculator", json{{"expression", "1"}})},
      {"input of plain words", "Action: search\nAction Input: cache misses",
       action("", "search", json{{"input", "cache misses"}})},
      {"input of a bare number", "Action: search\nAction Input: 42",
       action("", "search", json(42))},
      {"input of a string", "Action: search\nAction Input: \"x\"", action("", "search", json("x"))},
      {"empty input", "Action: search\nAction Input:", action("", "search", json::object())},
      {"input object on a later line", "Action: search\nAction Input:\n{\"q\": \"a}b\"}\nmore",
       action("", "search", json{{"q", "a}b"}})},
      {"input before the action line", "Action Input: {\"a\": 1}\nThought: t\nAction: run",
       action("t", "run", json{{"a", 1}})},
      {"action wins over final answer", "Action: run\nFinal Answer: done",
       action("", "run", json::object())},
      {"first action line counts", "Action: one\nAction: two", action("", "one", json::object())},
      {"indented markers", "  Thought:  why \n   Action: go", action("why", "go", json::object())},
      {"crlf lines", "Thought: t\r\nAction: go\r\nAction Input: {\"a\":true}\r\n",
       action("t", "go", json{{"a", true}})},
      {"empty thought line is a thought", "Thought:\nAction: go", action("", "go", json::object())},
  });
}

// Inline pairs are read all or nothing: "query=cache and" gives {} and loses the good pair too,
// because another pair must follow the and. The values true, 3.5 and -2 get a type, while null,
// True and [1] stay strings. An unreadable rest still leaves an Action with its tool name, not a
// ParseError.
TEST(ReactParser, InlineValues) {
  run_cases({
      {"typed values", "Action: set flag=true ratio=3.5 n=-2",
       action("", "set", json{{"flag", true}, {"n", -2}, {"ratio", 3.5}})},
      {"null and True stay text", "Action: set a=null b=True c=[1]",
       action("", "set", json{{"a", "null"}, {"b", "True"}, {"c", "[1]"}})},
      {"unclosed quote takes the rest", "Action: say text='hello there, world",
       action("", "say", json{{"text", "hello there, world"}})},
      {"colon and spaces around", "Action: f key : value, other= 'x'",
       action("", "f", json{{"key", "value"}, {"other", "x"}})},
      {"key then blank then value", "Action: f path src", action("", "f", json{{"path", "src"}})},
      {"a repeated key keeps the last", "Action: f a=1 a=2", action("", "f", json{{"a", 2}})},
      {"keys in any script", "Action: f gr\u00F6\u00DFe=1 _x=2",
       action("", "f", json{{"_x", 2}, {"gr\u00F6\u00DFe", 1}})},
      {"trailing and is unreadable", "Action: f query=cache and", action("", "f", json::object())},
      {"key without a value is unreadable", "Action: f query=", action("", "f", json::object())},
      {"not a key is unreadable", "Action: f -x=1", action("", "f", json::object())},
      {"exactly with stays", "Action: f with", action("", "f", json::object())},
      {"unbalanced object gives {}", "Action: f {\"a\": 1", action("", "f", json::object())},
      {"invalid object gives {}", "Action: f(x) {nope}", action("", "f", json::object())},
  });
}

// An answer runs on over the following lines, keeping inner blank lines and indentation and losing
// trailing blank ones. An action line that starts with a brace has no tool name, so the final
// answer after it is used. An empty marker with no thought counts as no answer, and the lenient
// fallback then returns the whole reply, marker included.
TEST(ReactParser, FinalAnswers) {
  run_cases({
      {"thought and answer", "Thought: easy\nFinal Answer: 4", answer("easy", "4")},
      {"answer continues", "Final Answer: first\nsecond", answer("", "first\nsecond")},
      {"empty marker line then text", "Final Answer:\nonly line", answer("", "only line")},
      {"blank lines after are dropped", "Final Answer: x\n\n  \n", answer("", "x")},
      {"lines kept as written", "Final Answer: a\n  b\n\nc", answer("", "a\n  b\n\nc")},
      {"action line starting with brace is no action", "Action: {\"a\":1}\nFinal Answer: ok",
       answer("", "ok")},
      {"empty answer, no thought, lenient", "Final Answer:", answer("", "Final Answer:")},
      {"no marker, lenient", "  Just text.\n", answer("", "Just text.")},
      {"no marker, lenient, multiline", "Line one\nLine two", answer("", "Line one\nLine two")},
  });
}

// A thought found anywhere rules out the lenient fallback: "Thought: nothing else" is an error
// even with strict false. Action: and Final Answer: in mid-line are not markers, so those replies
// hold just a thought. The rows without a thought need strict to fail.
TEST(ReactParser, MalformedReplies) {
  run_cases({
      {"empty answer with a thought",
       "Thought: hmm\nFinal Answer:", parse_error("Thought: hmm\nFinal Answer:")},
      {"no marker, strict", "Just text.", parse_error("Just text."), true},
      {"empty reply, strict", "  ", parse_error(""), true},
      {"thought mid-line before an action", "I think. Thought: check it Action: read_file",
       parse_error("I think. Thought: check it Action: read_file")},
      {"thought only", "Thought: nothing else", parse_error("Thought: nothing else")},
      {"thought mid-line up to final answer", "so Thought: t Final Answer: x",
       parse_error("so Thought: t Final Answer: x")},
      {"action with no name", "Thought: t\nAction: ``\nAction: (x)",
       parse_error("Thought: t\nAction: ``\nAction: (x)")},
      {"lower-case markers are no markers", "thought: a\naction: b",
       parse_error("thought: a\naction: b"), true},
  });
  // Without strictness an empty reply is an (empty) answer.
  EXPECT_EQ(parse_react_output(false, ""), answer("", ""));
}

TEST(ExtractJsonObject, FirstBalancedObject) {
  struct Case {
    std::string text;
    std::optional<json> object;
  };
  const std::vector<Case> cases = {
      {"no braces", std::nullopt},
      {"x {\"a\": {\"b\": 1}} y {\"c\": 2}", json{{"a", {{"b", 1}}}}},
      {"{\"s\": \"} and { and \\\" inside\"}", json{{"s", "} and { and \" inside"}}},
      {"{\"a\": 1", std::nullopt},
      {"{bad} {\"good\": 1}", std::nullopt},  // no later object is tried
      {"{\"n\": 1.0, \"m\": 1}", json{{"m", 1}, {"n", 1.0}}},
      {"{}", json::object()},
  };
  for (const auto& c : cases) {
    const auto got = extract_json_object(c.text);
    EXPECT_EQ(got.has_value(), c.object.has_value()) << c.text;
    if (got && c.object) {
      EXPECT_EQ(*got, *c.object) << c.text;
    }
  }
  // Integers and floats stay apart.
  EXPECT_TRUE((*extract_json_object("{\"n\": 1.0}"))["n"].is_number_float());
  // Nesting is limited like every reader of outside JSON.
  std::string deep = "{\"a\":";
  // Every bracket is closed again, so the text is balanced and only its depth, one object plus 200
  // arrays, makes it fail.
  for (int i = 0; i < 200; ++i) deep += "[";
  for (int i = 0; i < 200; ++i) deep += "]";
  deep += "}";
  EXPECT_EQ(extract_json_object(deep), std::nullopt);
}

}  // namespace
}  // namespace zorvi::agent
