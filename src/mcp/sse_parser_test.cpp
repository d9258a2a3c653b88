/*
 * Checks that SseParser turns body chunks into event data, and that its two byte limits trip
 * exactly where expected. Each case feeds a fresh parser through parse(), which folds the events
 * and a possible error into one Parsed value for comparison. The first test repeats every case
 * with one byte per chunk, so the result cannot depend on where the body was cut. The second uses
 * a limit of 64 to keep the inputs short.
 */
#include "mcp/sse_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zorvi::mcp {
namespace {

struct Parsed {
  std::vector<std::string> events;
  std::string error;  // "" = none
  bool operator==(const Parsed&) const = default;
};

// gtest prints a failed comparison through this operator; without it a Parsed would show up as raw
// bytes.
std::ostream& operator<<(std::ostream& out, const Parsed& o) {
  out << "events [";
  for (const auto& e : o.events) out << '"' << e << "\" ";
  return out << "] error \"" << o.error << '"';
}

// Pushes the chunks in order and collects the events until the first error.
Parsed parse(const std::vector<std::string>& chunks, std::size_t limit = kSseLimit) {
  SseParser parser(limit);
  Parsed out;
  for (const std::string& chunk : chunks) {
    auto events = parser.push(chunk);
    // A parser is not used again after an error, so the loop stops here. Events from earlier
    // chunks stay in the outcome, but those the failing push had already completed are not
    // returned.
    if (!events) {
      out.error = events.error().to_string();
      break;
    }
    out.events.insert(out.events.end(), events->begin(), events->end());
  }
  return out;
}

TEST(SseParser, LinesAndEvents) {
  struct Case {
    const char* what;
    std::vector<std::string> chunks;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {"line feed then CR LF ends the event", {"data: a\n\r\n"}, {"a"}},
      {"CR LF lines", {"data: a\r\ndata: b\r\n\r\n"}, {"a\nb"}},
      {"several CRs before the line feed", {"data: a\r\r\n\n"}, {"a"}},
      {"a lone CR ends nothing", {"data: a\rdata: b\n\n"}, {"a\rdata: b"}},
      {"two blanks keep one", {"data:  x\n\n"}, {" x"}},
      {"JSON cut inside a data line", {"data: {\"a\"", ":1}\n", "\n"}, {"{\"a\":1}"}},
      {"bare data alone", {"data\n\n"}, {}},
      {"bare data after a value", {"data: a\ndata\n\n"}, {"a\n"}},
      {"empty value first", {"data:\ndata: b\n\n"}, {"b"}},
      {"event line alone", {"event: x\n\n"}, {}},
      {"comment alone", {": hi\n\n"}, {}},
      {"named event", {"event: message\ndata: a\n\n"}, {"a"}},
      {"capital field name", {"DATA: a\n\n"}, {}},
      {"no blank line yet", {"data: a\n"}, {}},
      {"two events in one chunk", {"data: a\n\ndata: b\n\n"}, {"a", "b"}},
      {"invalid UTF-8 replaced", {"data: a\xFF\n\n"}, {"a\xEF\xBF\xBD"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse(c.chunks), (Parsed{c.events, ""})) << c.what;
    // One byte per chunk gives the same events.
    std::vector<std::string> bytes;
    for (const auto& chunk : c.chunks) {
      // Builds a string of one byte, which also splits CR LF pairs across two pushes.
      for (char b : chunk) bytes.emplace_back(1, b);
    }
    EXPECT_EQ(parse(bytes), (Parsed{c.events, ""})) << c.what << " (byte by byte)";
  }
}

TEST(SseParser, Limits) {
  constexpr std::size_t kLimit = 64;
  const std::string line_error = "Transport error: SSE line exceeded 64 bytes without a newline";
  const std::string event_error =
      "Transport error: SSE event exceeded 64 bytes without a terminating blank line";
  // Comment and event lines never count toward the event's data.
  std::vector<std::string> flood;
  // Each of these lines is 2 + 50 + 1 = 53 bytes, which fits the limit of 64, and is dropped as
  // soon as its line feed is seen. The flood passes 1000 bytes in total without tripping anything.
  for (int i = 0; i < 20; ++i) flood.push_back(": " + std::string(50, 'c') + "\n");
  for (int i = 0; i < 20; ++i) flood.push_back("event: " + std::string(50, 'e') + "\n");
  flood.push_back("data: a\n\n");

  struct Case {
    const char* what;
    std::vector<std::string> chunks;
    Parsed outcome;
  };
  // The line limit counts the line feed too: 64 bytes may wait unfinished, but pushing the line
  // feed makes 65 and fails. It is tested on the whole chunk, so 9 + 64 + 1 = 74 bytes fail even
  // though the first event in them is complete. For event data, 32 + 32 = 64 passes and 40 + 40 =
  // 80 does not.
  const Case cases[] = {
      {"comment flood", flood, {{"a"}, ""}},
      {"a line of exactly the limit", {std::string(kLimit, 'x'), "\n"}, {{}, line_error}},
      {"unfinished line at the limit", {std::string(kLimit, 'x')}, {{}, ""}},
      {"one byte past the limit", {std::string(kLimit, 'x'), "y"}, {{}, line_error}},
      {"a chunk over the limit fails though its lines are short",
       {"data: a\n\n" + std::string(kLimit, ':') + "\n"},
       {{}, line_error}},
      {"data of exactly the limit",
       {"data: " + std::string(32, 'a') + "\n", "data: " + std::string(32, 'b') + "\n", "\n"},
       {{std::string(32, 'a') + "\n" + std::string(32, 'b')}, ""}},
      {"two data lines past the limit",
       {"data: " + std::string(40, 'a') + "\n", "data: " + std::string(40, 'b') + "\n"},
       {{}, event_error}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.chunks, kLimit), c.outcome) << c.what;
}

}  // namespace
}  // namespace zorvi::mcp
