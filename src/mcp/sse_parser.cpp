#include "mcp/sse_parser.h"

#include <fmt/format.h>

#include <utility>

#include "base/sse.h"
#include "base/text/utf8.h"

namespace zorvi::mcp {

McpResult<std::vector<std::string>> SseParser::push(std::string_view chunk) {
  if (pending_.size() + chunk.size() > limit_) {
    return std::unexpected(
        McpError::transport(fmt::format("SSE line exceeded {} bytes without a newline", limit_)));
  }
  // Only the chunk can hold a line feed: pending_ is an unfinished line.
  std::size_t scan = pending_.size();
  pending_.append(chunk);
  std::vector<std::string> events;
  std::size_t at = 0;
  for (std::size_t nl; (nl = pending_.find('\n', scan)) != std::string::npos; at = scan = nl + 1) {
    std::string_view line(pending_.data() + at, nl - at);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    if (line.empty()) {
      if (!event_data_.empty()) events.push_back(std::exchange(event_data_, std::string()));
      continue;
    }
    // Replacement never makes or swallows an ASCII byte, so the field is matched on the raw
    // bytes and only the value is decoded.
    const auto raw = base::sse::data_line_value(line);
    if (!raw) continue;
    const std::string value = base::text::decode_lossy(*raw);
    if (event_data_.size() + value.size() > limit_) {
      return std::unexpected(McpError::transport(
          fmt::format("SSE event exceeded {} bytes without a terminating blank line", limit_)));
    }
    if (!event_data_.empty()) event_data_ += '\n';
    event_data_ += value;
  }
  pending_.erase(0, at);
  return events;
}

}  // namespace zorvi::mcp
