/*
 * Checks the exact text of the JSON and console lines, the NO_COLOR switch and the rounding of
 * durations. Most line tests install a dispatcher with a fixed clock for their scope, log through
 * the macros and compare what a collecting sink received; the escaping test builds its event by
 * hand. Values that differ between runs, such as thread numbers and span durations, are masked or
 * matched by pattern.
 */
#include "base/log/text_outputs.h"

#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <thread>

#include "base/sync/task.h"
#include "testkit/scoped_env.h"

namespace zorvi::base::log {
namespace {

using std::chrono::system_clock;

// 2024-03-10T08:15:00.123456Z
system_clock::time_point fixed_time() {
  return system_clock::time_point(std::chrono::microseconds(1710058500123456LL));
}

// Collects lines written by an output.
struct Lines {
  // Guards the list while logging threads append. The tests read it without the lock, after those
  // threads have been joined.
  std::mutex mutex;
  std::vector<std::string> lines;
  LineSink sink() {
    // The sink captures this, so a Lines object must outlive the outputs that use it. The tests
    // declare it before the dispatch scope, which is therefore destroyed first.
    return [this](std::string_view line) {
      std::lock_guard lock(mutex);
      // Stores a copy, because the view points into a buffer that the output reuses for its next
      // line.
      lines.emplace_back(line);
    };
  }
};

// The fixed clock makes the timestamp the same in each event, so whole lines can be compared as
// text.
std::shared_ptr<Dispatch> dispatch_to(std::shared_ptr<Output> output) {
  return std::make_shared<Dispatch>(*Filter::parse("trace"),
                                    std::vector<std::shared_ptr<Output>>{std::move(output)},
                                    [] { return fixed_time(); });
}

std::string without_thread_number(std::string line) {
  // Thread numbers depend on which threads ran earlier in the process, so the number is replaced
  // by N before comparing.
  return std::regex_replace(line, std::regex(R"j("ThreadId\(\d+\)")j"), "\"ThreadId(N)\"");
}

TEST(JsonLine, KeysInOrderWithNestedSpans) {
  Lines out;
  DispatchScope scope(dispatch_to(std::make_shared<JsonLineOutput>(out.sink())));
  // The task's name is what shows up as "threadName" in the expected lines.
  Task task("worker-1", [] {
    Span outer =
        ZORVI_SPAN(Level::Info, "agent::execution::react", "react.execute", {"task_len", 5});
    auto in_outer = outer.enter();
    // The field "later" is recorded as empty and must be missing from the expected output.
    Span inner = ZORVI_SPAN(Level::Info, "agent::execution::react", "react.step", {"messages", 2},
                            {"later", empty}, {"provider", "zorvi-serving"});
    // Locals are destroyed in reverse order, so the inner span closes before the outer one. This
    // fixes the order of the two close lines.
    auto in_inner = inner.enter();
    ZORVI_INFO("agent::execution::react", "step done", {"step", 3}, {"tool", "calc"});
  });
  task.join();
  ASSERT_EQ(out.lines.size(), 3u);  // the event, then the close events of inner and outer
  EXPECT_EQ(without_thread_number(out.lines[0]),
            R"j({"timestamp":"2024-03-10T08:15:00.123456Z","level":"INFO",)j"
            R"j("fields":{"message":"step done","step":3,"tool":"calc"},)j"
            R"j("target":"agent::execution::react",)j"
            R"j("span":{"messages":2,"provider":"zorvi-serving","name":"react.step"},)j"
            R"j("spans":[{"task_len":5,"name":"react.execute"},)j"
            R"j({"messages":2,"provider":"zorvi-serving","name":"react.step"}],)j"
            R"j("threadName":"worker-1","threadId":"ThreadId(N)"})j"
            "\n");
  const std::regex close_line(
      R"j(\{"timestamp":"[^"]+","level":"INFO","fields":\{"message":"close",)j"
      R"j("time\.busy":"[0-9.]+(ns|µs|ms|s)","time\.idle":"[0-9.]+(ns|µs|ms|s)"\},)j"
      R"j("target":"agent::execution::react","span":\{"messages":2,"provider":"zorvi-serving",)j"
      R"j("name":"react\.step"\},"spans":\[\{"task_len":5,"name":"react\.execute"\},.*\],)j"
      R"j("threadName":"worker-1","threadId":"ThreadId\(\d+\)"\}\n)j");
  // regex_match has to cover the whole line, so extra text before or after the object would fail
  // the test.
  EXPECT_TRUE(std::regex_match(out.lines[1], close_line)) << out.lines[1];
  // Once the inner span has closed, the outer one is both the current span and the only entry in
  // "spans".
  const std::string outer_close = R"j("span":{"task_len":5,"name":"react.execute"},)j"
                                  R"j("spans":[{"task_len":5,"name":"react.execute"}])j";
  EXPECT_NE(out.lines[2].find(outer_close), std::string::npos) << out.lines[2];
}

TEST(JsonLine, OutsideSpansAndUnnamedThreadLeaveKeysOut) {
  Lines out;
  DispatchScope scope(dispatch_to(std::make_shared<JsonLineOutput>(out.sink())));
  // A plain std::thread is given no name here, so "threadName" must be absent. Joining at once
  // makes sure the line has arrived before it is checked.
  std::thread([] { ZORVI_ERROR("platform", "failed"); }).join();
  ASSERT_EQ(out.lines.size(), 1u);
  EXPECT_EQ(without_thread_number(out.lines[0]),
            R"j({"timestamp":"2024-03-10T08:15:00.123456Z","level":"ERROR",)j"
            R"j("fields":{"message":"failed"},"target":"platform","threadId":"ThreadId(N)"})j"
            "\n");
}

TEST(JsonLine, EscapesAndReplacesInvalidUtf8) {
  // 1 << 63 is one more than the largest signed 64-bit value, so it shows that unsigned numbers
  // are not printed through the signed type.
  const Field fields[] = {
      {"path", "a\"b\\c"}, {"ratio", 0.25}, {"big", std::uint64_t{1} << 63}, {"none", empty}};
  // The message mixes a short escape (\n), a four-digit one (0x01), an invalid byte (0xff) that
  // becomes U+FFFD, and a valid three-byte character that must pass unchanged.
  EventRecord event{fixed_time(),
                    Level::Warn,
                    "t",
                    "line\nnext\x01\xff end \xe2\x80\xa6",
                    fields,
                    nullptr,
                    ThreadInfo{"", false, 4}};
  std::string line;
  append_json_line(line, event);
  EXPECT_EQ(line, R"j({"timestamp":"2024-03-10T08:15:00.123456Z","level":"WARN",)j"
                  R"j("fields":{"message":"line\nnext\u0001)j"
                  "\xEF\xBF\xBD end \xe2\x80\xa6"
                  R"j(","path":"a\"b\\c","ratio":0.25,"big":9223372036854775808},)j"
                  R"j("target":"t","threadId":"ThreadId(4)"})j"
                  "\n");
}

TEST(HumanLine, PlainAndColouredForms) {
  Lines plain;
  Lines coloured;
  auto outputs = std::vector<std::shared_ptr<Output>>{
      std::make_shared<HumanOutput>(plain.sink(), Colours::Off),
      std::make_shared<HumanOutput>(coloured.sink(), Colours::On)};
  DispatchScope scope(
      std::make_shared<Dispatch>(*Filter::parse("trace"), outputs, [] { return fixed_time(); }));
  {
    // The inner block ends the span before the checks, so each sink holds two lines: the event and
    // the close.
    Span span = ZORVI_SPAN(Level::Info, "agent", "react.execute", {"task_len", 5});
    auto in = span.enter();
    ZORVI_INFO("agent::execution", "step \x1b[31mred", {"tool", "calc"}, {"n", 2});
  }
  ASSERT_EQ(plain.lines.size(), 2u);
  EXPECT_EQ(plain.lines[0],
            "2024-03-10T08:15:00.123456Z  INFO react.execute{task_len=5}: agent::execution: "
            "step \\u001b[31mred tool=\"calc\" n=2\n");
  // Only the start is compared, because the busy time differs from run to run.
  EXPECT_NE(plain.lines[1].find("react.execute{task_len=5}: agent: close time.busy=\""),
            std::string::npos)
      << plain.lines[1];
  EXPECT_NE(coloured.lines[0].find("\x1b[32mINFO\x1b[0m"), std::string::npos);
  // Info is drawn in green (32), so a raw red code (31) could only have come from the message.
  EXPECT_EQ(coloured.lines[0].find("\x1b[31m"), std::string::npos);  // the message's ESC is escaped
}

TEST(HumanLine, NoColorVariable) {
  {
    testkit::ScopedEnv env("NO_COLOR", "1");
    EXPECT_EQ(colours_from_env(), Colours::Off);
  }
  {
    testkit::ScopedEnv env("NO_COLOR", "");
    EXPECT_EQ(colours_from_env(), Colours::On);
  }
  // The three cases are a variable with a value, an empty one and none; only the first turns
  // colours off.
  testkit::ScopedEnv env("NO_COLOR", std::nullopt);
  EXPECT_EQ(colours_from_env(), Colours::On);
}

TEST(Durations, ThreeSignificantDigits) {
  using namespace std::chrono;
  EXPECT_EQ(format_duration(nanoseconds(0)), "0.00ns");
  EXPECT_EQ(format_duration(nanoseconds(512)), "512ns");
  EXPECT_EQ(format_duration(nanoseconds(1234)), "1.23µs");
  EXPECT_EQ(format_duration(microseconds(45600)), "45.6ms");
  EXPECT_EQ(format_duration(seconds(3)), "3.00s");
  // Seconds are the largest unit, so 4000 s keeps all four digits and is not turned into minutes.
  EXPECT_EQ(format_duration(seconds(4000)), "4000s");
}

}  // namespace
}  // namespace zorvi::base::log
