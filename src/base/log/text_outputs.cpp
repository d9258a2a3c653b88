/*
 * Renders log events as text, as one JSON object per line or as a console line for people, and
 * hands each finished line to the output's sink. Both on_event methods fill a buffer owned by the
 * calling thread and pass it on in one call, so a sink receives whole lines. A closing span takes
 * the same path: it is turned into an event with the message "close" and sent through on_event.
 * Text from callers goes through one shared escaping routine, which the console form runs in a
 * stricter mode.
 */
#include "base/log/text_outputs.h"

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "base/text/utf8.h"

namespace zorvi::base::log {
namespace {

// JSON string body: escapes quotes, backslashes and control characters; invalid UTF-8 becomes
// U+FFFD. With `escape_c1`, C1 controls (U+0080–U+009F) are escaped too (terminal output).
void append_escaped(std::string& out, std::string_view s, bool escape_c1 = false) {
  static constexpr char kHex[] = "0123456789abcdef";
  while (!s.empty()) {
    const auto c = static_cast<unsigned char>(s[0]);
    // Fast path: a run of printable ASCII is copied with a single append. Everything else is
    // handled one character per pass of the outer loop.
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
      std::size_t n = 1;
      while (n < s.size()) {
        const auto d = static_cast<unsigned char>(s[n]);
        if (d < 0x20 || d >= 0x7f || d == '"' || d == '\\') break;
        ++n;
      }
      out.append(s.substr(0, n));
      s.remove_prefix(n);
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        s.remove_prefix(1);
        continue;
      case '\\':
        out += "\\\\";
        s.remove_prefix(1);
        continue;
      case '\n':
        out += "\\n";
        s.remove_prefix(1);
        continue;
      case '\r':
        out += "\\r";
        s.remove_prefix(1);
        continue;
      case '\t':
        out += "\\t";
        s.remove_prefix(1);
        continue;
      case '\b':
        out += "\\b";
        s.remove_prefix(1);
        continue;
      case '\f':
        out += "\\f";
        s.remove_prefix(1);
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7f) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 15];
      s.remove_prefix(1);
      continue;
    }
    // Bytes below 0x80 have all been handled by now, so this is the start of a multi-byte sequence
    // or an invalid byte. The loop moves on by ch.length in both cases, so it relies on a length
    // of at least 1 for invalid input too.
    const text::DecodedChar ch = text::decode_char(s, 0);
    if (!ch.valid) {
      text::append_utf8(out, text::kReplacementChar);
    } else if (escape_c1 && ch.value >= 0x80 && ch.value < 0xA0) {
      out += "\\u00";
      out += kHex[ch.value >> 4];
      out += kHex[ch.value & 15];
    } else {
      out.append(s.substr(0, ch.length));
    }
    s.remove_prefix(ch.length);
  }
}

void append_json_string(std::string& out, std::string_view s) {
  out += '"';
  append_escaped(out, s);
  out += '"';
}

void append_json_value(std::string& out, const Value& value) {
  struct Visitor {
    std::string& out;
    void operator()(std::monostate) const { out += "null"; }
    void operator()(bool b) const { out += b ? "true" : "false"; }
    void operator()(std::int64_t i) const { out += std::to_string(i); }
    void operator()(std::uint64_t u) const { out += std::to_string(u); }
    void operator()(double d) const {
      // JSON has no notation for NaN or infinity, so these become null.
      if (!std::isfinite(d)) {
        out += "null";
        return;
      }
      // Without a precision, to_chars writes the shortest text that reads back as the same double,
      // at most 24 characters, so the buffer cannot run out. It adds no terminating zero, hence
      // the append up to r.ptr.
      char buf[32];
      auto r = std::to_chars(buf, buf + sizeof buf, d);
      out.append(buf, r.ptr);
    }
    void operator()(const std::string& s) const { append_json_string(out, s); }
  };
  std::visit(Visitor{out}, value.storage());
}

// `"k":v` pairs of the recorded fields, each preceded by a comma when `comma` is set.
void append_span_object(std::string& out, const SpanRecord& span) {
  // Each field can end with a comma because "name" follows in every case. A span with a=1 gives
  // {"a":1,"name":"inner"}, and one without recorded fields gives {"name":"inner"}.
  out += '{';
  for (const auto& [name, value] : span.fields()) {
    if (value.is_empty()) continue;
    append_json_string(out, name);
    out += ':';
    append_json_value(out, value);
    out += ',';
  }
  out += "\"name\":";
  append_json_string(out, span.name());
  out += '}';
}

// Builds the close event and calls f with it before returning. Level, target and source position
// come from the span, so the close line is labelled like the span itself. The event points at the
// span, so f must not keep it beyond the call.
template <class F>
void with_close_event(const SpanRecord& span, const SpanTiming& timing,
                      std::chrono::system_clock::time_point time, const ThreadInfo& thread, F&& f) {
  // The durations are stored as formatted text, so JSON shows them as quoted strings such as
  // "1.23µs".
  const Field fields[] = {{"time.busy", format_duration(timing.busy)},
                          {"time.idle", format_duration(timing.idle)}};
  EventRecord event{time,  span.level(), span.target(),      "close",           fields,
                    &span, thread,       span.site().file(), span.site().line()};
  f(event);
}

// Reusing one string per thread avoids a fresh allocation for each line and needs no lock. The
// returned reference is valid for one line only: the next call on the same thread empties it.
std::string& line_buffer() {
  thread_local std::string buffer;
  buffer.clear();
  return buffer;
}

}  // namespace

std::string format_timestamp(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto micros = duration_cast<microseconds>(time.time_since_epoch()).count();
  std::int64_t seconds = micros / 1000000;
  std::int64_t fraction = micros % 1000000;
  // Division truncates towards zero, so a time before 1970 leaves a negative fraction. One
  // microsecond before the epoch gives seconds 0 and fraction -1, which becomes second -1 and
  // fraction 999999.
  if (fraction < 0) {
    fraction += 1000000;
    --seconds;
  }
  const time_t t = static_cast<time_t>(seconds);
  struct tm tm {};
  // gmtime_r fills the caller's struct, where gmtime would share one static result between
  // threads.
  gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<long long>(fraction));
  return buf;
}

void append_json_line(std::string& out, const EventRecord& event) {
  out += "{\"timestamp\":\"";
  out += format_timestamp(event.time);
  out += "\",\"level\":\"";
  out += level_name(event.level);
  out += "\",\"fields\":{\"message\":";
  append_json_string(out, event.message);
  // The message is written first even when it is empty, so each field can start with a comma.
  for (const auto& field : event.fields) {
    if (field.value.is_empty()) continue;
    out += ',';
    append_json_string(out, field.name);
    out += ':';
    append_json_value(out, field.value);
  }
  out += "},\"target\":";
  append_json_string(out, event.target);
  if (event.span != nullptr) {
    out += ",\"span\":";
    append_span_object(out, *event.span);
    std::vector<const SpanRecord*> chain;
    // The walk goes from the current span up to the root, so the chain is read backwards to put
    // the outermost span first. The current span appears twice in the line: under "span" and as
    // the last entry of "spans".
    for (const SpanRecord* s = event.span; s != nullptr; s = s->parent()) chain.push_back(s);
    out += ",\"spans\":[";
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      if (it != chain.rbegin()) out += ',';
      append_span_object(out, **it);
    }
    out += ']';
  }
  if (event.thread.named) {
    out += ",\"threadName\":";
    append_json_string(out, event.thread.name);
  }
  out += ",\"threadId\":\"ThreadId(";
  out += std::to_string(event.thread.number);
  out += ")\"}\n";
}

void append_human_line(std::string& out, const EventRecord& event, Colours colours) {
  const bool on = colours == Colours::On;
  // With colours off the codes are left out and nothing else changes, so both forms carry the same
  // visible text.
  auto style = [&](std::string_view code) {
    if (on) out += code;
  };
  style("\x1b[2m");
  out += format_timestamp(event.time);
  style("\x1b[0m");
  out += ' ';
  std::string_view colour;
  switch (event.level) {
    case Level::Error:
      colour = "\x1b[31m";
      break;
    case Level::Warn:
      colour = "\x1b[33m";
      break;
    case Level::Info:
      colour = "\x1b[32m";
      break;
    case Level::Debug:
      colour = "\x1b[34m";
      break;
    case Level::Trace:
      colour = "\x1b[35m";
      break;
  }
  const std::string_view name = level_name(event.level);
  // Right-aligns the level in five columns: "INFO" gets one space, "ERROR" none. The subtraction
  // is unsigned, so a level name must not be longer than five characters.
  out.append(5 - name.size(), ' ');
  style(colour);
  out += name;
  style("\x1b[0m");
  out += ' ';
  auto append_field = [&](std::string_view key, const Value& value) {
    append_escaped(out, key, true);
    out += '=';
    // Strings are quoted and escaped, so a value with spaces stays recognisable as one value.
    // Other types are printed bare, as in n=2.
    if (const std::string* s = value.as_string()) {
      out += '"';
      append_escaped(out, *s, true);
      out += '"';
    } else {
      out += value.to_string();
    }
  };
  if (event.span != nullptr) {
    std::vector<const SpanRecord*> chain;
    for (const SpanRecord* s = event.span; s != nullptr; s = s->parent()) chain.push_back(s);
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      style("\x1b[1m");
      append_escaped(out, (*it)->name(), true);
      style("\x1b[0m");
      // Stays true until a field is printed, so a span whose fields are all empty gets no braces:
      // "outer:" and not "outer{}:".
      bool first = true;
      for (const auto& [key, value] : (*it)->fields()) {
        if (value.is_empty()) continue;
        out += first ? '{' : ' ';
        first = false;
        append_field(key, value);
      }
      if (!first) out += '}';
      out += ':';
    }
    out += ' ';
  }
  style("\x1b[2m");
  append_escaped(out, event.target, true);
  out += ':';
  style("\x1b[0m");
  out += ' ';
  append_escaped(out, event.message, true);
  for (const auto& field : event.fields) {
    if (field.value.is_empty()) continue;
    out += ' ';
    append_field(field.name, field.value);
  }
  out += '\n';
}

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    // write may take only part of the text. If 60 of 100 bytes go out, the next pass sends the
    // remaining 40.
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      // An interrupted call has written nothing, so the same text is tried again.
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

LineSink stderr_sink() {
  return [](std::string_view line) { write_all(STDERR_FILENO, line); };
}

Colours colours_from_env() {
  const char* no_color = std::getenv("NO_COLOR");
  // Only emptiness counts, not the content: NO_COLOR=0 also turns colours off.
  return (no_color != nullptr && *no_color != '\0') ? Colours::Off : Colours::On;
}

void JsonLineOutput::on_event(const EventRecord& event) {
  std::string& line = line_buffer();
  append_json_line(line, event);
  // No lock is taken here, so a sink shared between threads has to do its own locking. The line
  // lives in the reused buffer, so a sink that keeps it must copy it.
  sink_(line);
}

void JsonLineOutput::on_span_close(const SpanRecord& span, const SpanTiming& timing,
                                   std::chrono::system_clock::time_point time,
                                   const ThreadInfo& thread) {
  with_close_event(span, timing, time, thread, [&](const EventRecord& e) { on_event(e); });
}

void HumanOutput::on_event(const EventRecord& event) {
  std::string& line = line_buffer();
  append_human_line(line, event, colours_);
  sink_(line);
}

void HumanOutput::on_span_close(const SpanRecord& span, const SpanTiming& timing,
                                std::chrono::system_clock::time_point time,
                                const ThreadInfo& thread) {
  // Going through on_event gives the close line the same layout and colours as other events.
  with_close_event(span, timing, time, thread, [&](const EventRecord& e) { on_event(e); });
}

}  // namespace zorvi::base::log
