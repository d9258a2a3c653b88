// The text outputs: JSON lines (the log file and the JSON console) and the human-readable
// console format. Both also write an event "close" with the fields "time.busy" and "time.idle"
// when a span closes.
#pragma once

#include <string>

#include "base/log/dispatch.h"

namespace zorvi::base::log {

// Appends the event as one JSON object and "\n". Keys, in order: "timestamp" (UTC, RFC 3339 with
// microseconds), "level", "fields" (the message under "message", then the event's fields),
// "target", "span" (the current span's fields and "name"; absent outside a span), "spans" (open
// spans, outermost first; absent outside a span), "threadName" (absent for an unnamed thread),
// "threadId" ("ThreadId(n)"). Invalid UTF-8 is replaced by U+FFFD.
void append_json_line(std::string& out, const EventRecord& event);

// Appends "2024-03-10T08:15:00.123456Z  INFO outer{a=1}:inner: target: message k=v" and "\n".
// Control characters are escaped so outside text cannot drive the terminal.
enum class Colours { Off, On };
void append_human_line(std::string& out, const EventRecord& event, Colours colours);

// RFC 3339 in UTC with microseconds: "2024-03-10T08:15:00.123456Z".
std::string format_timestamp(std::chrono::system_clock::time_point time);

// Writes all of `text` to `fd`, retrying after interruptions and short writes; false on error.
bool write_all(int fd, std::string_view text);

// Writes whole lines to standard error.
LineSink stderr_sink();
// Off when NO_COLOR holds a non-empty value.
Colours colours_from_env();

class JsonLineOutput : public Output {
 public:
  explicit JsonLineOutput(LineSink sink) : sink_(std::move(sink)) {}
  void on_event(const EventRecord& event) override;
  void on_span_close(const SpanRecord& span, const SpanTiming& timing,
                     std::chrono::system_clock::time_point time, const ThreadInfo& thread) override;

 private:
  LineSink sink_;
};

class HumanOutput : public Output {
 public:
  HumanOutput(LineSink sink, Colours colours) : sink_(std::move(sink)), colours_(colours) {}
  void on_event(const EventRecord& event) override;
  void on_span_close(const SpanRecord& span, const SpanTiming& timing,
                     std::chrono::system_clock::time_point time, const ThreadInfo& thread) override;

 private:
  LineSink sink_;
  Colours colours_;
};

}  // namespace zorvi::base::log
