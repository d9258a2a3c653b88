/*
 * Turns the text of an expression into a number for a tool call: the length and bracket limits
 * come first, then muParser evaluates, and the value is kept only when it is finite. The free
 * functions do the work and report failure as plain text; the tool method turns that text into an
 * unsuccessful outcome, or the number into readable content plus data. Nothing is shared between
 * calls, so their order does not matter.
 */
#include "agent/tools/calculator.h"

#include <fmt/format.h>
#include <muParser.h>

#include <algorithm>
#include <cmath>

#include "agent/tools/schema_builder.h"
#include "base/json/float_text.h"

namespace zorvi::agent {

// Keeps a running depth and remembers its peak: "(1+(2))" goes 1, 2, 1, 0 and gives 2. Bracket
// kinds are not matched with each other, and a close at depth 0 is ignored, so ")(" gives 1.
std::size_t bracket_depth(std::string_view text) {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  for (char c : text) {
    if (c == '(' || c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ')' || c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

std::expected<double, std::string> evaluate_expression(std::string_view expression) {
  if (expression.size() > kMaxExpressionBytes) {
    return std::unexpected(
        fmt::format("expression too long (limit {} bytes)", kMaxExpressionBytes));
  }
  if (bracket_depth(expression) > kMaxExpressionNesting) {
    return std::unexpected(
        fmt::format("expression nesting too deep (limit {})", kMaxExpressionNesting));
  }
  double value = 0;
  try {
    mu::Parser parser;
    parser.SetExpr(std::string(expression));
    int results = 0;
    const double* values = parser.Eval(results);
    // Commas make muParser return several values: "1,2" arrives here with `results` at 2.
    if (results != 1) {
      return std::unexpected(fmt::format("expected a number, found a tuple of {} values", results));
    }
    // The array belongs to `parser`, which dies with the try block, so the number is copied out
    // here.
    value = values[0];
  } catch (const mu::Parser::exception_type& e) {
    return std::unexpected(e.GetMsg());
  } catch (const std::exception& e) {
    // muParser reports its own failures with ParserError; anything else (allocation) is still
    // the evaluator's failure, not the run's.
    return std::unexpected(std::string(e.what()));
  }
  // Floating-point division does not throw: 1/0 is infinity and 0/0 is NaN, so both have to be
  // caught by value.
  if (!std::isfinite(value)) return std::unexpected(std::string("Division by zero"));
  return value;
}

std::string_view CalculatorTool::description() const {
  return "Evaluate mathematical expressions. Supports basic arithmetic: +, -, *, /, and "
         "parentheses.";
}

nlohmann::json CalculatorTool::parameters() const {
  return SchemaBuilder::object()
      .string_property("expression", "The mathematical expression to evaluate")
      .require("expression")
      .build();
}

ToolResult CalculatorTool::execute(nlohmann::json arguments) const {
  std::expected<std::string, ToolError> expression = required_string(arguments, "expression");
  if (!expression) return std::unexpected(std::move(expression.error()));
  std::expected<double, std::string> value = evaluate_expression(*expression);
  if (!value) return ToolOutcome::failed("Error: " + value.error());
  std::string content = fmt::format("{} = {}", *expression,
                                    base::json::format_f64(*value, base::json::FloatForm::kPlain));
  return ToolOutcome::succeeded(std::move(content), nlohmann::json{{"result", *value}});
}

}  // namespace zorvi::agent
