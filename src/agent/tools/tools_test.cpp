/*
 * Pins the exact text and JSON that the tool layer produces, along with the sharing rules of the
 * registry. The tests of tool calls separate two layers of outcome. The outer `ToolResult` is
 * false only when the arguments are unusable, while a calculation that fails still yields a
 * result, with `success` false and an "Error: " text. Schemas are compared as dumped strings, so
 * key order counts as much as content. Each test builds its own objects, except that the whoami
 * test also depends on which agent scope is active.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "agent/run_context.h"
#include "agent/tools/agent_tool.h"
#include "agent/tools/calculator.h"
#include "agent/tools/schema_builder.h"
#include "agent/tools/tool_registry.h"
#include "agent/tools/whoami.h"
#include "base/json/writer.h"
#include "testkit/fake_tool.h"

namespace zorvi::agent {
namespace {

using nlohmann::json;

TEST(ToolError, DisplayAndDebugForms) {
  struct Case {
    ToolError error;
    std::string display;
    std::string debug;
  };
  // `message()` passes the payload through raw, while `debug_string()` quotes and escapes it. The
  // last case shows the difference: its quotes and newline stay as they are in the first form and
  // become `\"` and `\n` in the second. A timeout carries a number, so its debug form has no
  // quotes.
  const std::vector<Case> cases = {
      {{ToolError::NotFound{"grep"}}, "tool not found: grep", "NotFound(\"grep\")"},
      {{ToolError::InvalidParameters{"Missing 'x' parameter"}},
       "invalid parameters: Missing 'x' parameter",
       "InvalidParameters(\"Missing 'x' parameter\")"},
      {{ToolError::ExecutionFailed{"boom"}}, "execution failed: boom", "ExecutionFailed(\"boom\")"},
      {{ToolError::Timeout{2500}}, "tool timed out after 2500ms", "Timeout(2500)"},
      {{ToolError::PermissionDenied{"a \"b\"\n"}},
       "permission denied: a \"b\"\n",
       "PermissionDenied(\"a \\\"b\\\"\\n\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.display);
    EXPECT_EQ(c.error.debug_string(), c.debug);
  }
}

TEST(SchemaBuilder, WritesSortedSchemas) {
  // An empty schema still has `properties`, but `required` is left out until something is
  // required.
  EXPECT_EQ(base::json::dump(SchemaBuilder::object().build()),
            R"({"properties":{},"type":"object"})");
  EXPECT_EQ(
      base::json::dump(SchemaBuilder::object()
                           .string_property("expression", "The mathematical expression to evaluate")
                           .require("expression")
                           .build()),
      R"({"properties":{"expression":{"description":"The mathematical expression to )"
      R"(evaluate","type":"string"}},"required":["expression"],"type":"object"})");
  // The same name twice keeps the last; other kinds go in as their own schema; required keeps
  // order and repeats.
  EXPECT_EQ(base::json::dump(SchemaBuilder::object()
                                 .string_property("a", "first")
                                 .property("flag", json{{"type", "boolean"}})
                                 .string_property("a", "second")
                                 .require("flag")
                                 .require("a")
                                 .require("a")
                                 .build()),
            R"({"properties":{"a":{"description":"second","type":"string"},)"
            R"("flag":{"type":"boolean"}},"required":["flag","a","a"],"type":"object"})");
}

TEST(ToolRegistry, OneToolPerNameAndSharedCopies) {
  ToolRegistry registry;
  auto first = std::make_shared<testkit::FakeTool>("read_file");
  auto second = std::make_shared<testkit::FakeTool>("read_file");
  registry.register_tool(first);
  registry.register_tool(second);
  EXPECT_EQ(registry.size(), 1u);
  // Comparing `shared_ptr`s compares addresses, so this tells `second` from `first` although both
  // have the same name.
  EXPECT_EQ(registry.find("read_file"), second);
  EXPECT_EQ(first.use_count(), 1);  // the registry let go of the replaced tool
  EXPECT_EQ(registry.find("read_fil"), nullptr);
  EXPECT_EQ(registry.find("READ_FILE"), nullptr);

  registry.register_whoami();
  ToolRegistry copy = registry;
  // Inserting after the copy shows that the maps are separate: the original stays at two entries
  // while the copy grows to three.
  copy.insert("other", std::make_shared<testkit::FakeTool>("other"));
  EXPECT_EQ(copy.find("read_file"), registry.find("read_file"));  // shared, not cloned
  EXPECT_EQ(registry.size(), 2u);
  EXPECT_EQ(copy.size(), 3u);
  auto names = copy.names();
  // The map's iteration order is unspecified, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"other", "read_file", "whoami"}));
}

TEST(RequiredString, MissingWrongTypeOrNotAnObject) {
  EXPECT_EQ(required_string(json{{"path", "a.txt"}}, "path"), "a.txt");
  // The array and the bare string both contain the text "path", yet neither is an object with such
  // a key. A value of the wrong type gives the same message as an absent one.
  for (const json& args :
       {json::object(), json{{"path", 3}}, json::array({"path"}), json(nullptr), json("path")}) {
    auto got = required_string(args, "path");
    ASSERT_FALSE(got) << args.dump();
    EXPECT_EQ(got.error().message(), "invalid parameters: Missing 'path' parameter");
  }
}

TEST(Calculator, Description) {
  CalculatorTool calculator;
  EXPECT_EQ(calculator.name(), "calculator");
  EXPECT_TRUE(calculator.is_read_only());
  EXPECT_EQ(base::json::dump(calculator.parameters()),
            R"({"properties":{"expression":{"description":"The mathematical expression to )"
            R"(evaluate","type":"string"}},"required":["expression"],"type":"object"})");
}

TEST(Calculator, AnswersWithTheShortestNumber) {
  struct Case {
    std::string expression;
    std::string content;
    double result;
  };
  // Some cases rule out a specific mistake. `10-4-3` gives 3 only when grouped from the left; from
  // the right it would be 9. `1/3` must divide as doubles, since integer division would give 0.
  // `1e20*10` and `1/1024` expect plain digits with no exponent.
  const std::vector<Case> cases = {
      {"2+2", "2+2 = 4", 4},
      {"3 * 4", "3 * 4 = 12", 12},
      {"0.1+0.2", "0.1+0.2 = 0.30000000000000004", 0.1 + 0.2},
      {"1/3", "1/3 = 0.3333333333333333", 1.0 / 3},
      {"-0", "-0 = -0", -0.0},
      {"2+3*4", "2+3*4 = 14", 14},
      {"10-4-3", "10-4-3 = 3", 3},
      {"-(2.5)*2", "-(2.5)*2 = -5", -5},
      {"1e20*10", "1e20*10 = 1000000000000000000000", 1e21},
      {"1/1024", "1/1024 = 0.0009765625", 0.0009765625},
  };
  CalculatorTool calculator;
  for (const auto& c : cases) {
    ToolResult got = calculator.execute(json{{"expression", c.expression}});
    // Asserted rather than expected, because the lines below dereference `got`.
    ASSERT_TRUE(got) << c.expression;
    EXPECT_EQ(got->content, c.content);
    EXPECT_TRUE(got->success);
    EXPECT_FALSE(got->untrusted);
    ASSERT_TRUE(got->data);
    EXPECT_EQ((*got->data)["result"].get<double>(), c.result);
    // `-0.0 == 0.0` holds, so the equality above can't see a lost sign; the `-0` case needs this
    // check.
    EXPECT_EQ(std::signbit((*got->data)["result"].get<double>()), std::signbit(c.result));
  }
}

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(Calculator, LimitsAreCheckedBeforeParsing) {
  struct Case {
    std::string name;
    std::string expression;
    std::string content;  // empty: evaluates successfully
  };
  const std::string too_long = "Error: expression too long (limit 4096 bytes)";
  const std::string too_deep = "Error: expression nesting too deep (limit 64)";
  // The lengths sit right at the limit: 2 + 2 * 2047 = 4096 bytes pass and 1 + 2 * 2048 = 4097 do
  // not. A run of 4097 brackets breaks both limits and must report the length. Mixed kinds add up,
  // 30 + 35 = 65 levels. In the last case a count that fell to -2 would peak at 63 and slip under
  // the limit of 64.
  const std::vector<Case> cases = {
      {"exactly 4096 bytes", "10" + repeat("+1", 2047), ""},
      {"4097 bytes", "1" + repeat("+1", 2048), too_long},
      {"too long wins over too deep", repeat("(", 4097), too_long},
      {"64 levels", repeat("(", 64) + "1" + repeat(")", 64), ""},
      {"65 levels", repeat("(", 65) + "1" + repeat(")", 65), too_deep},
      {"brackets of every kind count", repeat("[", 30) + repeat("{", 35), too_deep},
      {"closing first does not go below zero", "))" + repeat("(", 65), too_deep},
  };
  CalculatorTool calculator;
  for (const auto& c : cases) {
    ToolResult got = calculator.execute(json{{"expression", c.expression}});
    ASSERT_TRUE(got) << c.name;
    if (c.content.empty()) {
      EXPECT_TRUE(got->success) << c.name << ": " << got->content;
    } else {
      EXPECT_EQ(got->content, c.content) << c.name;
      EXPECT_FALSE(got->success) << c.name;
      EXPECT_FALSE(got->data) << c.name;
    }
  }
  // The two leading closers leave the depth at 0, so the peak is 3; a count allowed to go negative
  // would peak at 1.
  EXPECT_EQ(bracket_depth("))((("), 3u);
  EXPECT_EQ(bracket_depth(""), 0u);
  EXPECT_EQ(bracket_depth("(a)[b]{c}"), 1u);
}

TEST(Calculator, EvaluationFailuresAreResults) {
  CalculatorTool calculator;
  // Floating-point division would give infinity or NaN here without failing, so a zero divisor has
  // to be reported explicitly, whether written `0` or `0.0`.
  for (const std::string expression : {"1/0.0", "0/0", "-1/0"}) {
    ToolResult got = calculator.execute(json{{"expression", expression}});
    ASSERT_TRUE(got);
    EXPECT_EQ(got->content, "Error: Division by zero") << expression;
    EXPECT_FALSE(got->success);
  }
  for (const std::string expression : {"true", "", "2+", "x*2", "1,2", "\"text\"", "(1"}) {
    ToolResult got = calculator.execute(json{{"expression", expression}});
    ASSERT_TRUE(got) << expression;
    EXPECT_TRUE(got->content.starts_with("Error: ")) << expression;
    // "Error: " is 7 characters long, so a larger size means that some reason follows the prefix.
    // The wording itself is left open.
    EXPECT_GT(got->content.size(), 7u) << expression;
    EXPECT_FALSE(got->success) << expression;
    EXPECT_FALSE(got->data) << expression;
  }
}

TEST(Calculator, MissingExpressionIsAToolError) {
  CalculatorTool calculator;
  for (const json& args :
       {json::object(), json{{"expression", 2}}, json::array({"1+1"}), json(nullptr)}) {
    ToolResult got = calculator.execute(args);
    ASSERT_FALSE(got) << args.dump();
    // Compares the whole error, so the kind must match as well as the text.
    EXPECT_EQ(got.error(),
              (ToolError{ToolError::InvalidParameters{"Missing 'expression' parameter"}}));
  }
}

TEST(Whoami, ReportsTheRunsIdentity) {
  WhoamiTool whoami;
  EXPECT_EQ(whoami.name(), "whoami");
  EXPECT_TRUE(whoami.is_read_only());
  EXPECT_EQ(base::json::dump(whoami.parameters()), R"({"properties":{},"type":"object"})");

  // Must run before `running` is declared below, as it covers the case with no active identity.
  // That case counts as a success with an explanation and no data.
  ToolResult outside = whoami.execute(json::object());
  ASSERT_TRUE(outside);
  EXPECT_EQ(outside->content,
            "No active agent identity: not running inside an agent execution scope.");
  EXPECT_TRUE(outside->success);
  EXPECT_FALSE(outside->data);

  // Stays alive to the end of the test, so the next call sees this identity. The quotes in the
  // name check that the content is escaped as JSON.
  current_agent::Scope running("id-1", AgentIdentity{"id-1", "Ada \"A\"", "a tester"});
  // Null arguments are accepted here, unlike in the calculator, because the schema has no
  // properties to read.
  ToolResult inside = whoami.execute(json(nullptr));
  ASSERT_TRUE(inside);
  EXPECT_EQ(inside->content, R"({"id":"id-1","name":"Ada \"A\"","role":"a tester"})");
  EXPECT_EQ(*inside->data, (json{{"id", "id-1"}, {"name", "Ada \"A\""}, {"role", "a tester"}}));
  EXPECT_TRUE(inside->success);
  EXPECT_FALSE(inside->untrusted);
}

}  // namespace
}  // namespace zorvi::agent
