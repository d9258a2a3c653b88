// Server-sent-event decoding, shared by every reader of an event stream.
//
// An `sse::EventBuffer` takes the body of a response in chunks of any size, cuts complete events
// at blank lines ("\n\n" or "\r\n\r\n", whichever starts first; a lone "\r" ends nothing), decodes
// each event block as UTF-8 with replacement, and hands the event's name and data to the reader's
// handler. Blocks without a data line are skipped; "id:" and "retry:" lines are ignored. After a
// chunk has been drained at most 8 MiB may stay undelivered: more is the event-too-large error,
// after which the buffer is emptied and the stream counts as ended (the events delivered before
// the error stand). The three block functions are pure and may be used on their own.
//
// One buffer per stream; not thread-safe. Draining reads each line once, in one pass that both
// cuts events and reads their lines, even when one event arrives in many small chunks; it copies
// nothing when whole events arrive in one chunk (an event with one data line of valid text).
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zorvi::base::sse {

inline constexpr std::size_t kMaxUndelivered = 8388608;

struct EventEnd {
  std::size_t offset;  // first byte of the separator
  std::size_t length;  // 2 or 4
  bool operator==(const EventEnd&) const = default;
};

// The earliest separator in `bytes`, or nullopt.
std::optional<EventEnd> find_event_end(std::string_view bytes);
// The text after "event:" (less one leading blank) of the block's first "event:" line.
std::optional<std::string_view> event_name(std::string_view block);
// The values of the block's data lines joined with "\n"; nullopt without a data line.
std::optional<std::string> event_data(std::string_view block);
// The value of one line (its line end already removed) when it is a data line: the text after
// "data:" less one leading blank, or the empty text for "data" alone; nullopt for any other line
// ("data " with a blank, "DATA:", "dataset:", comments, other fields).
std::optional<std::string_view> data_line_value(std::string_view line);

struct EventTooLarge {
  std::size_t limit = kMaxUndelivered;
  // "SSE event exceeded 8388608 bytes without a boundary"
  std::string message() const;
};

// Called with the event's name (when it has one) and its data; both views are valid only during
// the call.
using Handler = std::function<void(std::optional<std::string_view> name, std::string_view data)>;

class EventBuffer {
 public:
  explicit EventBuffer(std::size_t limit = kMaxUndelivered) : limit_(limit) {}

  // Adds one chunk of the body and hands over every event it completed, oldest first.
  std::expected<void, EventTooLarge> drain_events(std::string_view chunk, const Handler& handler);
  // At the end of the body: hands over what is left as one last event (with or without a
  // separator). Later calls, and calls after an error, deliver nothing.
  void finish_events(const Handler& handler);

  bool finished() const { return finished_; }
  std::size_t undelivered() const { return buffer_.size(); }

 private:
  void take_line(std::string_view event, std::size_t start, std::size_t end, bool last);
  void deliver(std::string_view event, const Handler& handler);
  std::size_t cut(std::string_view bytes, const Handler& handler);

  std::size_t limit_;
  std::string buffer_;       // the start of the event being cut, whose first byte is buffer_[0]
  std::size_t line_ = 0;     // offset in buffer_ of the first line not yet read
  std::size_t scanned_ = 0;  // offset in buffer_ to look for the next line feed from
  // What the lines read so far gave: the first "event:" value, and the data as a place in the
  // event (one data line of valid text) or joined into joined_.
  bool has_name_ = false;
  std::string name_;
  enum class Data : unsigned char { kNone, kInPlace, kJoined };
  Data data_ = Data::kNone;
  std::size_t data_at_ = 0;
  std::size_t data_size_ = 0;
  std::string joined_;
  bool finished_ = false;
};

}  // namespace zorvi::base::sse
