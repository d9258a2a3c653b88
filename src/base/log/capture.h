// In-memory capture of events and spans, for tests.
//
// Constructing a Capture makes it the process's current dispatch (overriding any installed
// pipeline) until it is destroyed; everything logged meanwhile, from any thread, is kept:
//
//   log::Capture capture;                    // or Capture("warn,agent=debug")
//   run_the_code();
//   auto chat = capture.span("chat");        // first span named "chat"
//   ASSERT_TRUE(chat);
//   EXPECT_EQ(chat->field("otel.name"), log::Value("chat m1"));
//   EXPECT_TRUE(chat->closed);
//   EXPECT_EQ(capture.parent_of(*chat)->name, "react.step");
//   EXPECT_EQ(capture.events_with_message("close").size(), 0u);  // close is the `closed` flag
//
// One Capture at a time; create and destroy it on the test's thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/log/dispatch.h"
#include "base/log/log.h"

namespace zorvi::base::log {

struct CapturedSpan {
  std::uint64_t id = 0;
  std::uint64_t parent = 0;  // 0: no parent
  std::string name;
  std::string target;
  Level level = Level::Info;
  // Declared fields in declaration order, with their latest values (empty: never recorded).
  std::vector<std::pair<std::string, Value>> fields;
  bool closed = false;

  // The field's value; empty when unrecorded or undeclared.
  Value field(std::string_view name) const;
  bool has_field(std::string_view name) const;
  // Whether the field was declared and has a value.
  bool recorded(std::string_view name) const { return !field(name).is_empty(); }
};

struct CapturedEvent {
  Level level = Level::Info;
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, Value>> fields;
  std::uint64_t span = 0;  // the current span's id, 0 outside any span
  std::string thread_name;

  Value field(std::string_view name) const;
};

class Capture {
 public:
  // Captures what `directives` let through (everything by default). Throws std::invalid_argument
  // when they do not parse.
  explicit Capture(std::string_view directives = "trace");
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<CapturedEvent> events() const;
  std::vector<CapturedEvent> events_with_message(std::string_view message) const;
  // Spans in the order they were opened.
  std::vector<CapturedSpan> spans() const;
  std::vector<CapturedSpan> spans_named(std::string_view name) const;
  // The first span named `name`.
  std::optional<CapturedSpan> span(std::string_view name) const;
  std::optional<CapturedSpan> span_by_id(std::uint64_t id) const;
  std::optional<CapturedSpan> parent_of(const CapturedSpan& span) const;
  // Names of the span and its ancestors, innermost first ("chat", "react.step", …).
  std::vector<std::string> ancestry(const CapturedSpan& span) const;
  void clear();

 private:
  class Recorder;
  std::shared_ptr<Recorder> recorder_;
  std::unique_ptr<DispatchScope> scope_;
};

}  // namespace zorvi::base::log
