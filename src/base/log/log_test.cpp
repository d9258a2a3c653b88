/*
 * Drives the logging facade through its macros and checks what comes out the other end. The Filter
 * tests parse directive strings and query the result directly; the others mostly install a
 * Capture, log, and read the events and spans back from it. Installation lasts as long as the
 * Capture object, so each test declares its capture before logging, and the test for the
 * uninstalled state needs earlier captures to be gone.
 */
#include "base/log/log.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "base/log/capture.h"
#include "base/log/filter.h"
#include "base/sync/task.h"

namespace zorvi::base::log {
namespace {

constexpr const char* kTarget = "agent::execution::react";

// Levels compare by number, so with "warn,agent::execution=debug" a Debug event (4) for
// agent::execution::react passes its own limit of 4, while the same level for agent::providers
// falls back to the plain "warn" (2) and is dropped.
TEST(Filter, DecidesByMostSpecificDirective) {
  struct Case {
    const char* directives;
    Level level;
    const char* target;
    bool enabled;
  };
  const Case cases[] = {
      {"info", Level::Info, "agent::x", true},
      {"info", Level::Debug, "agent::x", false},
      {"INFO", Level::Warn, "agent::x", true},
      {"off", Level::Error, "agent::x", false},
      {"warn,agent::execution=debug", Level::Debug, "agent::execution::react", true},
      {"warn,agent::execution=debug", Level::Debug, "agent::providers", false},
      {"warn,agent::execution=debug", Level::Warn, "platform", true},
      // The longer prefix wins whatever the order.
      {"agent::execution::react=off, agent=trace", Level::Error, "agent::execution::react", false},
      {"agent=trace,agent::execution::react=off", Level::Trace, "agent::providers", true},
      // No directive matches: dropped.
      {"agent=debug", Level::Error, "platform", false},
      // Later directive for the same target wins; empty directives are ignored.
      {"agent=debug,,agent=error", Level::Warn, "agent", false},
      {"", Level::Error, "agent", false},
  };
  for (const auto& c : cases) {
    auto filter = Filter::parse(c.directives);
    // Stops the test here on a failed parse, because the next line dereferences the result.
    ASSERT_TRUE(filter) << c.directives << ": " << filter.error();
    EXPECT_EQ(filter->enabled(c.level, c.target), c.enabled)
        << c.directives << " " << level_name(c.level) << " " << c.target;
  }
}

// A word without "=" has to be a level name, which is why "agent" alone fails just like "verbose".
// One bad directive rejects the whole string even after a good one, as "info,agent=" shows.
TEST(Filter, RejectsDirectivesThatDoNotParse) {
  for (const char* bad : {"verbose", "agent=loud", "=info", "info,agent=", "agent"}) {
    auto filter = Filter::parse(bad);
    ASSERT_FALSE(filter) << bad;
    EXPECT_NE(filter.error().find("invalid filter directive"), std::string::npos);
  }
}

// "off" counts as 0, below Error (1), so no level can pass it. A directive for a single target
// still raises the maximum: "warn,agent=debug" gives 4, not 2.
TEST(Filter, MaxLevelIsTheMostVerboseDirective) {
  EXPECT_EQ(Filter::parse("off")->max_level(), 0);
  EXPECT_EQ(Filter::parse("warn,agent=debug")->max_level(), static_cast<int>(Level::Debug));
}

TEST(Events, DisabledLevelEvaluatesNothing) {
  Capture capture("info");
  int evaluated = 0;
  auto message = [&] {
    ++evaluated;
    return std::string("expensive");
  };
  ZORVI_DEBUG(kTarget, message(), {"n", ++evaluated});
  ZORVI_INFO(kTarget, message(), {"n", ++evaluated});
  // Both increments come from the INFO line, one for the message and one for the field. Their
  // order is unspecified, so the test checks the total and not the field's value.
  EXPECT_EQ(evaluated, 2);
  ASSERT_EQ(capture.events().size(), 1u);
  EXPECT_EQ(capture.events()[0].message, "expensive");
}

TEST(Events, NothingInstalledMeansNothingRecorded) {
  // No capture: the check fails before anything is evaluated.
  bool evaluated = false;
  // The inner parentheses keep the comma expression a single macro argument; without them "x"
  // would be taken as a field.
  ZORVI_ERROR(kTarget, (evaluated = true, "x"));
  EXPECT_FALSE(evaluated);
  EXPECT_FALSE(enabled(Level::Error, kTarget));
}

TEST(Events, CarryLevelTargetFieldsAndCurrentSpan) {
  Capture capture;
  ZORVI_WARN(kTarget, "limit reached", {"calls", 3}, {"tool", "calculator"}, {"ok", false});
  // Opening a span does not make it current. Only the guard below does, which is why the second
  // event carries its id and the first carries 0.
  Span span = ZORVI_SPAN(Level::Info, kTarget, "react.step");
  {
    auto entered = span.enter();
    event(Level::Info, "dynamic::target", "inside");
  }
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].level, Level::Warn);
  EXPECT_EQ(events[0].target, kTarget);
  EXPECT_EQ(events[0].field("calls"), Value(3));
  EXPECT_EQ(events[0].field("tool"), Value("calculator"));
  EXPECT_EQ(events[0].field("ok"), Value(false));
  EXPECT_EQ(events[0].span, 0u);
  EXPECT_EQ(events[1].target, "dynamic::target");
  EXPECT_EQ(events[1].span, span.id());
}

TEST(Events, CallsiteFollowsTheCurrentDispatch) {
  // The macro's static Callsite belongs to this one lambda, so both calls share it. An answer
  // cached under the first capture and never refreshed would lose the second event; writing the
  // macro out twice would create two callsites and prove nothing.
  auto log_once = [] { ZORVI_DEBUG(kTarget, "probe"); };
  {
    Capture capture("info");
    log_once();
    EXPECT_TRUE(capture.events().empty());
  }
  {
    Capture capture("debug");
    log_once();
    EXPECT_EQ(capture.events().size(), 1u);
  }
}

TEST(Spans, ChildTakesTheCurrentSpanAsParent) {
  Capture capture;
  Span outer = ZORVI_SPAN(Level::Info, kTarget, "react.execute", {"task_len", 5});
  Span sibling;
  {
    auto in_outer = outer.enter();
    Span inner = ZORVI_SPAN(Level::Info, "agent::gen_ai_trace::chat_spans", "chat");
    // The guard inside in_scope is gone when the call returns, so the current span goes back to
    // `outer`, as the next line checks.
    inner.in_scope([] { ZORVI_INFO(kTarget, "deep"); });
    EXPECT_EQ(Span::current().id(), outer.id());
  }
  // Opened after `in_outer` has exited, so it gets no parent although `outer` itself is still
  // open.
  sibling = ZORVI_SPAN(Level::Info, kTarget, "after");
  EXPECT_TRUE(Span::current().is_disabled());

  auto chat = capture.span("chat");
  ASSERT_TRUE(chat);
  // Ancestry starts with the span itself and walks outwards.
  EXPECT_EQ(capture.ancestry(*chat), (std::vector<std::string>{"chat", "react.execute"}));
  EXPECT_TRUE(chat->closed);
  EXPECT_EQ(capture.span("after")->parent, 0u);
  EXPECT_FALSE(capture.span("react.execute")->closed);  // `outer` still holds it
  EXPECT_EQ(capture.events_with_message("deep")[0].span, chat->id);
}

TEST(Spans, FieldsDeclaredEmptyAreRecordedLater) {
  Capture capture;
  Span span = ZORVI_SPAN(Level::Info, kTarget, "chat", {"otel.name", "chat m1"},
                         {"error.type", empty}, {"otel.status_code", empty});
  EXPECT_TRUE(span.has_field("error.type"));
  EXPECT_FALSE(span.has_field("user.id"));
  span.record("error.type", "Timeout");
  span.record("user.id", "ignored: not declared");
  // Taken after both record calls, so it shows the recorded value and the ignored one's absence.
  auto captured = *capture.span("chat");
  EXPECT_EQ(captured.field("error.type"), Value("Timeout"));
  // A declared field without a value still exists: has_field is true while recorded is false.
  EXPECT_FALSE(captured.recorded("otel.status_code"));
  EXPECT_TRUE(captured.has_field("otel.status_code"));
  EXPECT_FALSE(captured.has_field("user.id"));
  ASSERT_EQ(captured.fields.size(), 3u);
  EXPECT_EQ(captured.fields[0].first, "otel.name");
}

TEST(Spans, DisabledSpanIsANoOp) {
  Capture capture("warn");
  bool evaluated = false;
  // Info (3) is above the "warn" limit (2), so the macro returns a default Span before reaching
  // its field list.
  Span span = ZORVI_SPAN(Level::Info, kTarget, "chat", {"x", (evaluated = true)});
  EXPECT_FALSE(evaluated);
  EXPECT_TRUE(span.is_disabled());
  EXPECT_FALSE(span.has_field("x"));
  span.record("x", 1);
  {
    auto entered = span.enter();
    EXPECT_TRUE(Span::current().is_disabled());
    ZORVI_WARN(kTarget, "outside any span");
  }
  EXPECT_TRUE(capture.spans().empty());
  EXPECT_EQ(capture.events()[0].span, 0u);
}

TEST(Spans, CloseWhenTheLastHandleGoes) {
  Capture capture;
  {
    Span span = ZORVI_SPAN(Level::Info, kTarget, "a");
    Span copy = span;
    // Drops one of two handles; `copy` keeps the span open until the block ends.
    span = Span();
    EXPECT_FALSE(capture.span("a")->closed);
  }
  EXPECT_TRUE(capture.span("a")->closed);
}

TEST(Spans, SnapshotCarriesTheSpanIntoASpawnedTask) {
  Capture capture;
  Span parent = ZORVI_SPAN(Level::Info, kTarget, "invoke_agent");
  // Starts at 1 so that the 0 expected later can only have been written by the task.
  std::uint64_t seen_in_task = 1;
  {
    auto entered = parent.enter();
    Span snapshot = Span::current();
    Task task("sub-agent", [snapshot, &seen_in_task] {
      seen_in_task = Span::current().id();  // a new task starts with no span
      auto in = snapshot.enter();
      Span child = ZORVI_SPAN(Level::Info, kTarget, "react.execute");
      ZORVI_INFO(kTarget, "from the task");
    });
    // Must come before the reads below: it makes the task's write to `seen_in_task` visible and
    // its events complete.
    task.join();
  }
  EXPECT_EQ(seen_in_task, 0u);
  auto child = capture.span("react.execute");
  ASSERT_TRUE(child);
  EXPECT_EQ(child->parent, parent.id());
  const auto event = capture.events_with_message("from the task").at(0);
  EXPECT_EQ(event.thread_name, "sub-agent");
  EXPECT_EQ(event.span, parent.id());  // the child was opened but not entered
}

TEST(Spans, ConcurrentUseIsSafe) {
  Capture capture;
  Span shared = ZORVI_SPAN(Level::Info, kTarget, "shared", {"n", empty});
  std::vector<std::thread> threads;
  // Four threads of 200 rounds each give the 800 events and 800 child spans expected below. All of
  // them enter and record on the same span at once, while each thread keeps its own current span.
  for (int t = 0; t < 4; ++t) {
    // `t` is copied because the loop goes on changing it while the thread runs.
    threads.emplace_back([&shared, t] {
      for (int i = 0; i < 200; ++i) {
        auto in = shared.enter();
        shared.record("n", i);
        Span child = ZORVI_SPAN(Level::Debug, kTarget, "child");
        ZORVI_DEBUG(kTarget, "tick", {"thread", t});
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(capture.events().size(), 800u);
  EXPECT_EQ(capture.spans_named("child").size(), 800u);
}

TEST(Values, TextForms) {
  EXPECT_EQ(Value("a").to_string(), "a");
  EXPECT_EQ(Value(true).to_string(), "true");
  // The largest unsigned 64-bit value prints in full, yet as_int at the end of this test returns
  // nothing for it because it exceeds int64.
  EXPECT_EQ(Value(std::uint64_t{18446744073709551615u}).to_string(), "18446744073709551615");
  EXPECT_EQ(Value(-3).to_string(), "-3");
  EXPECT_EQ(Value(0.5).to_string(), "0.5");
  EXPECT_EQ(Value(empty).to_string(), "");
  EXPECT_EQ(Value(std::uint64_t{7}).as_int(), 7);
  EXPECT_FALSE(Value(std::uint64_t{18446744073709551615u}).as_int());
}

}  // namespace
}  // namespace zorvi::base::log
