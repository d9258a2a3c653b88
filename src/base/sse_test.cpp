/*
 * Runs a table of small event-stream bodies through `EventBuffer` and compares the delivered
 * events, in order, with the expected ones. Each body goes through `decode` whole, in two pieces,
 * in three pieces and one byte per chunk, and the result must not depend on where the cuts fall.
 * Separate tests call the block functions directly and check how many undelivered bytes a buffer
 * may hold before it fails.
 */
#include "base/sse.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace zorvi::base::sse {
namespace {

using Event = std::pair<std::optional<std::string>, std::string>;
using Events = std::vector<Event>;

// No name at all, which compares unequal to `named("", ...)`: an "event:" line with nothing after
// it still gives a name.
Event ev(std::string data) { return {std::nullopt, std::move(data)}; }
Event named(std::string name, std::string data) { return {std::move(name), std::move(data)}; }

// Feeds `chunks` in order, then ends the body.
Events decode(const std::vector<std::string_view>& chunks) {
  // The handler copies both views into owned strings because they die with the call, while the
  // events are compared after decoding has ended.
  Events out;
  Handler handler = [&](std::optional<std::string_view> name, std::string_view data) {
    out.emplace_back(name ? std::optional<std::string>(*name) : std::nullopt, std::string(data));
  };
  EventBuffer buffer;
  for (auto chunk : chunks) EXPECT_TRUE(buffer.drain_events(chunk, handler).has_value());
  // Needed for bodies without a final blank line: "data: last" is delivered only here.
  buffer.finish_events(handler);
  EXPECT_TRUE(buffer.finished());
  return out;
}

struct Case {
  const char* name;
  std::string body;
  Events expected;
};

// Carriage returns are the subtle part. In "data: a\r\r\n\n" the separator starts at the first
// line feed, so "data: a\r\r" is the block's last line and loses one "\r", giving "a\r"; before a
// plain line end the same text loses both. In "a\n\r\ndata: b" the "\r" line strips to empty and
// is skipped, so both data lines join. Literals are split after some hex escapes because a
// following "b" or "d" would be read as another hex digit.
const Case kCases[] = {
    {"two events", "data: a\n\ndata: b\n\n", {ev("a"), ev("b")}},
    {"crlf separator", "data: a\r\n\r\n", {ev("a")}},
    {"cr then two lf", "data: x\r\n\n", {ev("x")}},
    {"lf then crlf is no blank line", "data: a\n\r\ndata: b\n\n", {ev("a\nb")}},
    {"crlf lines", "data: a\r\ndata: b\r\n\r\n", {ev("a\nb")}},
    {"comment only", ": keep-alive\n\n", {}},
    {"event line only", "event: x\n\n", {}},
    {"name with bare data", "event: x\ndata\n\n", {named("x", "")}},
    {"two spaces after event", "event:  two\ndata: d\n\n", {named(" two", "d")}},
    {"first event line names", "event: first\nevent: second\ndata: d\n\n", {named("first", "d")}},
    {"empty name is present", "event:\ndata: d\n\n", {named("", "d")}},
    {"two spaces after data", "data:  x\n\n", {ev(" x")}},
    {"data colon alone", "data:\n\n", {ev("")}},
    {"data alone", "data\n\n", {ev("")}},
    {"data and a space", "data \n\n", {}},
    {"look-alikes ignored", "data:a\nid: 1\nretry: 5\ndatax: no\ndata : no\nDATA: no\n\n", {ev("a")}},
    {"bare data line adds a line feed", "data: a\ndata\n\n", {ev("a\n")}},
    {"last event without blank line", "data: a\n\ndata: last\n", {ev("a"), ev("last")}},
    {"last event without line feed", "data: last", {ev("last")}},
    {"lone line feed at the end", "data: a\n\n\n", {ev("a")}},
    {"invalid bytes", "data: a\xff" "b\xe2\x82\n\n", {ev("a\uFFFD" "b\uFFFD")}},
    {"multi-byte characters", "data: \xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\n\n", {ev("é€😀")}},
    {"byte-order mark stays", "\xEF\xBB\xBF" "data: a\n\ndata: b\n\n", {ev("b")}},
    {"lone carriage returns end nothing", "data: a\r\rdata: b\n\n", {ev("a\r\rdata: b")}},
    {"one more cr removed", "data: a\r\r\ndata: b\n\n", {ev("a\nb")}},
    {"last line loses one cr", "data: a\r\r\n\n", {ev("a\r")}},
    {"crlf block then lf block", "data: a\r\n\r\ndata: b\n\n", {ev("a"), ev("b")}},
    {"earliest separator wins", "data: a\r\n\r\n\n\ndata: b\n\n", {ev("a"), ev("b")}},
};

TEST(Sse, WholeBodyInOneChunk) {
  for (const auto& c : kCases) EXPECT_EQ(decode({c.body}), c.expected) << c.name;
}

// The ends of the range, k = 0 and k = size, also pass an empty chunk, which must change nothing.
TEST(Sse, SplitAtEveryBytePosition) {
  for (const auto& c : kCases) {
    std::string_view body = c.body;
    for (std::size_t k = 0; k <= body.size(); ++k) {
      EXPECT_EQ(decode({body.substr(0, k), body.substr(k)}), c.expected) << c.name << " at " << k;
    }
  }
}

TEST(Sse, SplitIntoThreePiecesAndOneBytePerChunk) {
  for (const auto& c : kCases) {
    std::string_view body = c.body;
    for (std::size_t i = 0; i <= body.size(); ++i) {
      for (std::size_t j = i; j <= body.size(); ++j) {
        // ASSERT leaves the test at the first mismatch, so one broken case doesn't report for each
        // of its many (i, j) pairs.
        ASSERT_EQ(decode({body.substr(0, i), body.substr(i, j - i), body.substr(j)}), c.expected)
            << c.name << " at " << i << "," << j;
      }
    }
    // One byte per chunk splits every separator, so the scan must resume at a line feed whose next
    // byte was not there yet.
    std::vector<std::string_view> bytes;
    for (std::size_t i = 0; i < body.size(); ++i) bytes.push_back(body.substr(i, 1));
    EXPECT_EQ(decode(bytes), c.expected) << c.name << " byte by byte";
  }
}

TEST(Sse, BlockFunctions) {
  EXPECT_EQ(find_event_end("a"), std::nullopt);
  EXPECT_EQ(find_event_end("\n\n"), (EventEnd{0, 2}));
  // The first line feed is at 3, but the separator begins with the "\r" before it, at 2.
  EXPECT_EQ(find_event_end("ab\r\n\r\nx\n\n"), (EventEnd{2, 4}));
  EXPECT_EQ(find_event_end("ab\n\nx\r\n\r\n"), (EventEnd{2, 2}));
  EXPECT_EQ(find_event_end("a\n\r\nb"), std::nullopt);
  // Three bytes of a four-byte separator are not a match.
  EXPECT_EQ(find_event_end("a\r\n\r"), std::nullopt);
  EXPECT_EQ(event_name("data: x\nevent: n"), "n");
  EXPECT_EQ(event_name("event"), std::nullopt);
  EXPECT_EQ(event_data("event: n"), std::nullopt);
  EXPECT_EQ(event_data("data: a\ndata: b"), "a\nb");
}

TEST(Sse, UndeliveredLimit) {
  Events got;
  Handler handler = [&](std::optional<std::string_view>, std::string_view data) {
    got.push_back(ev(std::string(data)));
  };
  {
    EventBuffer exact;
    std::string body = "data: a\n\n" + std::string(kMaxUndelivered, 'x');
    EXPECT_TRUE(exact.drain_events(body, handler).has_value());  // exactly 8 MiB stays: fine
    EXPECT_EQ(exact.undelivered(), kMaxUndelivered);
    EXPECT_EQ(got, Events{ev("a")});
    // One byte over: the limit itself is allowed, 8388609 bytes are not.
    auto over = exact.drain_events("y", handler);
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error().message(), "SSE event exceeded 8388608 bytes without a boundary");
    // The stream has ended: nothing more is delivered, and the memory is released.
    EXPECT_TRUE(exact.finished());
    EXPECT_EQ(exact.undelivered(), 0u);
    // A finished buffer reports success without reading the chunk, so has_value() alone doesn't
    // show that events were taken.
    EXPECT_TRUE(exact.drain_events("\n\ndata: b\n\n", handler).has_value());
    exact.finish_events(handler);
    EXPECT_EQ(got, Events{ev("a")});
  }
  {
    // The events completed by the failing chunk are delivered before the error.
    got.clear();
    EventBuffer buffer;
    auto r = buffer.drain_events("data: a\n\n" + std::string(kMaxUndelivered + 1, 'x'), handler);
    EXPECT_FALSE(r.has_value());
    EXPECT_EQ(got, Events{ev("a")});
  }
  {
    // Growing one event past the limit in small chunks fails at the chunk that passes it.
    got.clear();
    EventBuffer buffer(64);
    std::string piece(16, 'x');
    // 4 * 16 = 64 bytes just fits; with no line feed nothing can be cut, so the next byte makes
    // 65.
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(buffer.drain_events(piece, handler).has_value());
    EXPECT_FALSE(buffer.drain_events("x", handler).has_value());
  }
}

}  // namespace
}  // namespace zorvi::base::sse
