#include "base/sse.h"

#include <cstring>

#include <fmt/format.h>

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
    if (line.ends_with('\r')) line.remove_suffix(1);            // and one more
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

// The value of a data line, or nullopt for any other line.
std::optional<std::string_view> data_value(std::string_view line) {
  if (line.starts_with("data:")) return field_value(line, 5);
  if (line == "data") return std::string_view();
  return std::nullopt;
}

// Hands one block (raw bytes) to the handler as the Part's step 2 does: name and data from the
// lossily decoded text; no call without data. `scratch` is reused for joined data.
void deliver(std::string_view raw, std::string& scratch, const Handler& handler) {
  std::string decoded;
  std::string_view block = raw;
  if (!text::is_valid_utf8(raw)) {
    decoded = text::decode_lossy(raw);
    block = decoded;
  }
  std::optional<std::string_view> name;
  std::optional<std::string_view> first_data;
  bool joined = false;
  for_each_line(block, [&](std::string_view line) {
    if (!name && line.starts_with("event:")) {
      name = field_value(line, 6);
    } else if (auto value = data_value(line)) {
      if (!first_data) {
        first_data = *value;
      } else {
        if (!joined) {
          scratch.assign(*first_data);
          joined = true;
        }
        scratch += '\n';
        scratch += *value;
      }
    }
    return true;
  });
  if (!first_data) return;
  handler(name, joined ? std::string_view(scratch) : *first_data);
}

}  // namespace

std::optional<EventEnd> find_event_end(std::string_view bytes) { return find_event_end_from(bytes, 0); }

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
    if (auto value = data_value(line)) {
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

std::expected<void, EventTooLarge> EventBuffer::drain_events(std::string_view chunk,
                                                             const Handler& handler) {
  if (finished_) return {};
  std::string scratch;
  // With nothing held back the chunk is cut where it lies; only its unfinished tail is kept.
  const bool direct = buffer_.empty();
  if (!direct) buffer_.append(chunk);
  std::string_view bytes = direct ? chunk : std::string_view(buffer_);
  std::size_t consumed = 0;
  std::size_t from = direct ? 0 : scanned_;
  while (auto end = find_event_end_from(bytes, from)) {
    deliver(bytes.substr(consumed, end->offset - consumed), scratch, handler);
    consumed = end->offset + end->length;
    from = consumed;
  }
  if (direct) {
    buffer_.assign(bytes.substr(consumed));
  } else {
    buffer_.erase(0, consumed);
  }
  // A separator can begin at most three bytes before the end of what was searched.
  scanned_ = buffer_.size() >= 3 ? buffer_.size() - 3 : 0;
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
  std::string scratch;
  deliver(buffer_, scratch, handler);
  buffer_.clear();
}

}  // namespace zorvi::base::sse
