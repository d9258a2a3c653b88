#include "base/sse.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

#include "base/text/utf8.h"

namespace zorvi::base::sse {
namespace {

std::optional<EventEnd> find_event_end_from(std::string_view s, std::size_t from) {
  if (s.size() < 2) return std::nullopt;
  const char* data = s.data();
  const std::size_t n = s.size();
  std::size_t i = from;
  while (i + 1 < n) {
    const void* hit = std::memchr(data + i, '\n', n - 1 - i);
    if (hit == nullptr) return std::nullopt;
    i = static_cast<std::size_t>(static_cast<const char*>(hit) - data);
    // A "\r\n\r\n" whose first line feed is here starts one byte earlier than a "\n\n" here
    // could, and the two cannot both be here.
    if (data[i + 1] == '\n') return EventEnd{i, 2};
    if (i >= 1 && data[i - 1] == '\r' && i + 2 < n && data[i + 1] == '\r' && data[i + 2] == '\n') {
      return EventEnd{i - 1, 4};
    }
    ++i;
  }
  return std::nullopt;
}

// Calls `fn(line)` for each line of `block` that is not empty after losing its line end.
template <class Fn>
void for_each_line(std::string_view block, Fn&& fn) {
  std::size_t start = 0;
  while (start <= block.size()) {
    std::size_t nl = block.find('\n', start);
    const bool last = nl == std::string_view::npos;
    std::string_view line = block.substr(start, last ? std::string_view::npos : nl - start);
    if (!last && line.ends_with('\r')) line.remove_suffix(1);  // the "\r" of "\r\n"
    if (line.ends_with('\r')) line.remove_suffix(1);           // and one more
    if (!line.empty() && !fn(line)) return;
    if (last) return;
    start = nl + 1;
  }
}

std::string_view field_value(std::string_view line, std::size_t prefix) {
  std::string_view value = line.substr(prefix);
  if (value.starts_with(' ')) value.remove_prefix(1);
  return value;
}

// Whether every byte of `s` is ASCII; short values are the common case, so this stays inline.
bool is_ascii(std::string_view s) {
  std::uint64_t seen = 0;
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, s.data() + i, sizeof word);
    seen |= word;
  }
  for (; i < s.size(); ++i) seen |= static_cast<unsigned char>(s[i]);
  return (seen & 0x8080808080808080) == 0;
}

// The length of a data line's field name and its one blank ("data: " gives 6), or nullopt for
// any other line.
std::optional<std::size_t> data_prefix(std::string_view line) {
  if (line.starts_with("data:")) return line.size() > 5 && line[5] == ' ' ? 6 : 5;
  if (line == "data") return 4;
  return std::nullopt;
}

}  // namespace

std::optional<std::string_view> data_line_value(std::string_view line) {
  if (const auto prefix = data_prefix(line)) return line.substr(*prefix);
  return std::nullopt;
}

std::optional<EventEnd> find_event_end(std::string_view bytes) {
  return find_event_end_from(bytes, 0);
}

std::optional<std::string_view> event_name(std::string_view block) {
  std::optional<std::string_view> name;
  for_each_line(block, [&](std::string_view line) {
    if (!line.starts_with("event:")) return true;
    name = field_value(line, 6);
    return false;
  });
  return name;
}

std::optional<std::string> event_data(std::string_view block) {
  std::optional<std::string> data;
  for_each_line(block, [&](std::string_view line) {
    if (auto value = data_line_value(line)) {
      if (data) {
        *data += '\n';
        *data += *value;
      } else {
        data.emplace(*value);
      }
    }
    return true;
  });
  return data;
}

std::string EventTooLarge::message() const {
  return fmt::format("SSE event exceeded {} bytes without a boundary", limit);
}

// Reads the line [start, end) of `event` (the bytes of the event being cut, from its first one)
// as the whole block would be read: lines lose a "\r" of their line end and one more, the
// block's last line only one, and text is decoded as UTF-8 with replacement. Replacement never
// turns bytes into ASCII nor spans an ASCII byte, so the field names are matched on the raw
// bytes and only the values that are kept are decoded, each on its own.
void EventBuffer::take_line(std::string_view event, std::size_t start, std::size_t end, bool last) {
  std::string_view line = event.substr(start, end - start);
  if (!last && line.ends_with('\r')) line.remove_suffix(1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  // Only "event:" and "data" lines count.
  if (line.empty() || (line[0] != 'd' && line[0] != 'e')) return;
  if (!has_name_ && line.starts_with("event:")) {
    has_name_ = true;
    const std::string_view value = field_value(line, 6);
    if (text::is_valid_utf8(value)) {
      name_.assign(value);
    } else {
      name_ = text::decode_lossy(value);
    }
    return;
  }
  const auto prefix = data_prefix(line);
  if (!prefix) return;
  const std::string_view value = line.substr(*prefix);
  const bool valid = is_ascii(value) || text::is_valid_utf8(value);
  if (data_ == Data::kNone && valid) {
    data_ = Data::kInPlace;
    data_at_ = start + *prefix;
    data_size_ = value.size();
    return;
  }
  if (data_ == Data::kInPlace) joined_.assign(event.substr(data_at_, data_size_));
  if (data_ == Data::kNone) {
    joined_.clear();
  } else {
    joined_ += '\n';
  }
  data_ = Data::kJoined;
  if (valid) {
    joined_ += value;
  } else {
    joined_ += text::decode_lossy(value);
  }
}

void EventBuffer::deliver(std::string_view event, const Handler& handler) {
  const Data data = std::exchange(data_, Data::kNone);
  const bool has_name = std::exchange(has_name_, false);
  if (data == Data::kNone) return;
  const std::optional<std::string_view> name =
      has_name ? std::optional<std::string_view>(name_) : std::nullopt;
  handler(name,
          data == Data::kJoined ? std::string_view(joined_) : event.substr(data_at_, data_size_));
}

// One pass over the line feeds of `bytes`, whose first byte is the first of the event being cut
// (lines before line_ read, no line feed before scanned_ left to look at): each line feed either
// ends a line, or starts the earliest separator ("\n\n" there, or "\r\n\r\n" one byte before),
// which ends the event. Returns where the unfinished event starts; line_ and scanned_ then
// count from there.
std::size_t EventBuffer::cut(std::string_view bytes, const Handler& handler) {
  const char* const data = bytes.data();
  const std::size_t n = bytes.size();
  std::size_t consumed = 0;
  std::size_t line = line_;
  std::size_t at = scanned_;
  while (at < n) {
    const void* hit = std::memchr(data + at, '\n', n - at);
    if (hit == nullptr) {
      at = n;
      break;
    }
    at = static_cast<std::size_t>(static_cast<const char*>(hit) - data);
    if (at + 1 == n) break;  // what follows decides
    std::size_t separator = 0;
    std::size_t length = 0;
    if (data[at + 1] == '\n') {
      separator = at;
      length = 2;
    } else if (data[at + 1] == '\r' && at >= 1 && data[at - 1] == '\r') {
      if (at + 2 == n) break;  // what follows decides
      if (data[at + 2] == '\n') {
        separator = at - 1;
        length = 4;
      }
    }
    const std::string_view event = bytes.substr(consumed);
    if (length == 0) {
      take_line(event, line - consumed, at - consumed, false);
      line = ++at;
      continue;
    }
    take_line(event, line - consumed, separator - consumed, true);
    deliver(event, handler);
    consumed = separator + length;
    line = consumed;
    at = consumed;
  }
  line_ = line - consumed;
  scanned_ = at - consumed;
  return consumed;
}

std::expected<void, EventTooLarge> EventBuffer::drain_events(std::string_view chunk,
                                                             const Handler& handler) {
  if (finished_) return {};
  // A held-back event takes the chunk a line at a time (and the bytes that decide whether a
  // separator starts there) until it ends; the rest of the chunk is cut where it lies, and only
  // its unfinished tail is kept.
  std::size_t rest = 0;
  while (!buffer_.empty() && rest < chunk.size()) {
    const void* hit = std::memchr(chunk.data() + rest, '\n', chunk.size() - rest);
    const std::size_t piece_end =
        hit == nullptr
            ? chunk.size()
            : std::min(chunk.size(),
                       static_cast<std::size_t>(static_cast<const char*>(hit) - chunk.data()) + 3);
    buffer_.append(chunk.substr(rest, piece_end - rest));
    rest = piece_end;
    const std::size_t consumed = cut(buffer_, handler);
    if (consumed == 0) continue;
    // What is left of buffer_ is the front of the chunk's first event.
    rest -= buffer_.size() - consumed;
    buffer_.clear();
  }
  if (buffer_.empty() && rest < chunk.size()) {
    const std::string_view bytes = chunk.substr(rest);
    buffer_.assign(bytes.substr(cut(bytes, handler)));
  }
  if (buffer_.size() > limit_) {
    buffer_.clear();
    buffer_.shrink_to_fit();
    finished_ = true;
    return std::unexpected(EventTooLarge{limit_});
  }
  return {};
}

void EventBuffer::finish_events(const Handler& handler) {
  if (finished_) return;
  finished_ = true;
  if (buffer_.empty()) return;
  // What is held back is one last event; its lines before line_ have been read already.
  const std::string_view event = buffer_;
  std::size_t line = line_;
  for (;;) {
    const std::size_t lf = event.find('\n', line);
    if (lf == std::string_view::npos) {
      take_line(event, line, event.size(), true);
      break;
    }
    take_line(event, line, lf, false);
    line = lf + 1;
  }
  deliver(event, handler);
  buffer_.clear();
}

}  // namespace zorvi::base::sse
