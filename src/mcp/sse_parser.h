// The server-sent events of one event-stream answer of an MCP server, read line by line.
//
// A line ends at a line feed only (a lone CR ends nothing); it is decoded as UTF-8 with
// replacement and loses every CR and LF at its end, so "\n\r\n" is a line end followed by an empty
// line. A data line (base::sse::data_line_value: the same rule as every other event stream)
// appends its value to the event, joined to earlier values by "\n" when the data so far is not
// empty; an empty line ends the event, which is delivered when its data is not empty. Every other
// line (event, id, retry, comments, other fields) is ignored and counts toward no limit but the
// line's own. The event name, ids and retry delays are never read.
//
// Memory is bounded: the unfinished line may hold at most `limit` bytes, tested on the whole chunk
// before any line is taken from it ("SSE line exceeded {limit} bytes without a newline"), and one
// event's data at most `limit` bytes ("SSE event exceeded {limit} bytes without a terminating
// blank line"). After an error the parser is not used again; what an unfinished event holds when
// the stream ends is lost with the parser. One parser per answer; not thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/http_client.h"

namespace zorvi::mcp {

inline constexpr std::size_t kSseLimit = 16777216;

class SseParser {
 public:
  explicit SseParser(std::size_t limit = kSseLimit) : limit_(limit) {}

  // Takes one chunk of the body and gives the data of the events it completed, oldest first.
  McpResult<std::vector<std::string>> push(std::string_view chunk);

 private:
  std::size_t limit_;
  std::string pending_;     // the unfinished last line
  std::string event_data_;  // the data of the event being assembled
};

}  // namespace zorvi::mcp
