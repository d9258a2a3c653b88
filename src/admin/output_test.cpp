/*
 * Prints through Output into string streams and checks what arrives: JSON as a terminal and as a
 * pipe receive it, and the error of a stream that has failed.
 */
#include "admin/output.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace zorvi::admin {
namespace {

TEST(Output, JsonKeepsItsEscapesAndLosesRawC1OnATerminal) {
  // The JSON writer escapes C0 controls itself but writes DEL and C1 characters raw.
  const auto value = nlohmann::json::parse(R"({"b":"\u001b[2J","a":"x\u009b2J\u007f"})");
  // The expected texts name `a` before `b`, although the input has `b` first, because
  // nlohmann::json keeps the members of an object sorted by key.
  std::ostringstream terminal_text;
  Output terminal(terminal_text, true);
  terminal.json(value);
  EXPECT_EQ(terminal_text.str(), "{\n  \"a\": \"xU+009B2JU+007F\",\n  \"b\": \"\\u001b[2J\"\n}\n");
  std::ostringstream pipe_text;
  Output pipe(pipe_text, false);
  pipe.json(value);
  EXPECT_EQ(pipe_text.str(),
            "{\n  \"a\": \"x\xc2\x9b"
            "2J\x7f\",\n  \"b\": \"\\u001b[2J\"\n}\n");
}

TEST(Output, AStreamThatFailedIsAnError) {
  std::ostringstream text;
  Output out(text, false);
  out.line("fine");
  EXPECT_TRUE(out.finish());
  text.setstate(std::ios::badbit);
  // `line` returns nothing, so the lost text shows no sooner than in `finish`.
  out.line("lost");
  const auto finished = out.finish();
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error().display(), "I/O error: standard output could not be written");
}

}  // namespace
}  // namespace zorvi::admin
