/*
 * Checks prompts, whole-input reads and JSON printing through pipes, a pseudo-terminal and string
 * streams. Input and output are separate in these tests, so the answer and the text shown to the
 * person can be compared on their own.
 */
#include "platform/console.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include "testkit/console_streams.h"

namespace zorvi::platform {
namespace {

using namespace std::chrono_literals;

TEST(PromptLine, WritesThePromptAndTrimsTheAnswer) {
  // Two lines are queued at once: the first prompt must stop after its own line feed, or "bob"
  // would be lost to the second.
  testkit::InputPipe in("  alice \r\nbob\n");
  std::ostringstream out;
  auto answer = prompt_line(kUsernameOrEmailPrompt, {in.fd(), &out});
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, "alice");
  EXPECT_EQ(out.str(), "Username or email: ");
  // The next line is still there for the next question.
  EXPECT_EQ(prompt_line(kAuthenticatorCodePrompt, {in.fd(), &out}).value(), "bob");
}

TEST(PromptLine, TrimsUnicodeWhiteSpace) {
  // The ideographic space, no-break space and em space at the ends go, while the plain blank
  // inside "code 12" stays.
  testkit::InputPipe in("\u3000\u00a0code 12\u2003\n");
  std::ostringstream out;
  EXPECT_EQ(prompt_line("Token: ", {in.fd(), &out}).value(), "code 12");
}

TEST(PromptLine, EndOfInputIsTheEmptyAnswer) {
  testkit::InputPipe in("");
  std::ostringstream out;
  auto answer = prompt_line("Email: ", {in.fd(), &out});
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, "");
}

TEST(PromptLine, ReadAndWriteFailures) {
  std::ostringstream out;
  // In UTF-8 the byte 0xE9 opens a three-byte sequence, and no continuation bytes follow it here.
  testkit::InputPipe not_utf8("caf\xe9\n");
  auto bad_text = prompt_line("Email: ", {not_utf8.fd(), &out});
  ASSERT_FALSE(bad_text.has_value());
  EXPECT_EQ(bad_text.error().kind(), ClientError::Kind::Io);
  EXPECT_EQ(bad_text.error().display(), "I/O error: stream did not contain valid UTF-8");

  // No open file has descriptor -1, so the read itself fails, after the prompt has gone out.
  auto bad_fd = prompt_line("Email: ", {-1, &out});
  ASSERT_FALSE(bad_fd.has_value());
  EXPECT_EQ(bad_fd.error().kind(), ClientError::Kind::Io);

  std::ostringstream broken;
  // A stream already marked bad makes the prompt fail, so the waiting answer is not what decides
  // the result.
  broken.setstate(std::ios::badbit);
  testkit::InputPipe in("x\n");
  auto bad_out = prompt_line("Email: ", {in.fd(), &broken});
  ASSERT_FALSE(bad_out.has_value());
  // Said as every command says an output it could not write.
  EXPECT_EQ(bad_out.error().display(), "cannot write to standard output: Input/output error");
}

TEST(ReadStdin, ReadsEverythingUntrimmedAndRefusesNonUtf8) {
  testkit::InputPipe in("  two\nlines  \n");
  EXPECT_EQ(read_stdin(in.fd()).value(), "  two\nlines  \n");
  testkit::InputPipe bad("\xff\xfe");
  auto read = read_stdin(bad.fd());
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().kind(), ClientError::Kind::Io);
}

TEST(PromptPassword, KeepsBlanksButNotTheLineEnd) {
  // Both characters of the "\r\n" go, but the blanks around the password are part of it.
  testkit::InputPipe in(" pass word \r\nnext\n");
  std::ostringstream out;
  EXPECT_EQ(prompt_password(kPasswordPrompt, {in.fd(), &out}).value(), " pass word ");
  EXPECT_EQ(out.str(), "Password: ");
}

TEST(PromptPassword, TerminalDoesNotEchoThePassword) {
  testkit::PseudoTerminal terminal;
  std::ostringstream out;
  // prompt_password blocks until a line arrives, so it runs on another thread while this one plays
  // the person typing.
  auto answer = std::async(std::launch::async, [&] {
    return prompt_password(kPasswordPrompt, {terminal.fd(), &out});
  });
  // Typing must wait until echo is off; input sent earlier could be echoed by the terminal and
  // make the check of shown() fail.
  ASSERT_TRUE(terminal.wait_echo(false));
  terminal.type("hunter2\n");
  EXPECT_EQ(answer.get().value(), "hunter2");
  // Just a line end appears on the terminal; the prompt went to `out`.
  EXPECT_EQ(terminal.shown(), "\r\n");
}

TEST(PrintJson, IndentsByTwoBlanks) {
  std::ostringstream out;
  print_json(nlohmann::json::object(), out);
  EXPECT_EQ(out.str(), "{}\n");
  out.str("");
  // The inner {"a", "b"} becomes an array, because its elements are not key and value pairs.
  print_json(nlohmann::json{{"name", "Ada"}, {"permissions", {"a", "b"}}}, out);
  EXPECT_EQ(out.str(),
            "{\n  \"name\": \"Ada\",\n  \"permissions\": [\n    \"a\",\n    \"b\"\n  ]\n}\n");
}

TEST(PromptResultJson, CompactInItsKeyOrder) {
  std::ostringstream out;
  prompt_result_json("hi", 12, 3, out);
  EXPECT_EQ(out.str(), "{\"output\":\"hi\",\"processing_time_ms\":12,\"tokens_generated\":3}\n");
  out.str("");
  // The number is 2^64-1, the largest std::uint64_t; passing through a signed or floating-point
  // type would change its digits.
  prompt_result_json("a \"q\"\n", 18446744073709551615u, 18446744073709551615u, out);
  EXPECT_EQ(out.str(),
            "{\"output\":\"a \\\"q\\\"\\n\",\"processing_time_ms\":18446744073709551615,"
            "\"tokens_generated\":18446744073709551615}\n");
}

}  // namespace
}  // namespace zorvi::platform
