// The `search` tool: lines of the project's files that contain a text, case-insensitively
// (both sides fully lower-cased), reported as "{file}:{line}: {trimmed line}".
//
// Files are met in the order of the project walk (folder by folder breadth-first, entries sorted
// by name) down to 12 levels, and lines in file order; the search ends at the 60th hit. Only
// regular files of at most 999,999 bytes that are valid UTF-8 are searched; links, folders and
// special files are passed over. A line ends at a line feed, a carriage return before it not
// included.
//
// It is the agent's most frequent tool, so it is built for speed: a few threads read and search
// files in parallel while the results are handed on in walk order, so the result is exactly that
// of a one-by-one search. Matching takes time linear in the bytes scanned, whatever the needle.
// A stop of the calling task ends the search soon: the threads look at it between blocks of text.
#pragma once

#include <cstddef>
#include <string_view>

#include "coding/tool_call.h"

namespace zorvi::coding {

struct SearchLimits {
  int depth = 12;
  std::size_t max_hits = 60;
  std::size_t max_file_bytes = 999'999;
  // Threads that search, the calling one included; 0: one per core it may use, at most 8.
  unsigned threads = 0;
  // How much text a thread scans between two looks at the stop (at least the needle's length).
  std::size_t block_bytes = 256 * 1024;
  // How far the threads may run ahead of the results handed on: in files (at least 1), and in
  // bytes held by the hits of the files searched (their records and texts). Enough that a thread
  // held up (by the system, or by a large file) rarely stops the others; a file without hits
  // costs little. A thread claims files only while the hits held are within `ahead_bytes`, and
  // claims at most 16 at once, so each thread may pass it by the hits of 16 files (each at most
  // `max_hits` lines of a file of at most `max_file_bytes`).
  std::size_t ahead_files = 8192;
  std::size_t ahead_bytes = std::size_t{32} << 20;
};

// Failed: "search needs some text to look for" for an empty text, or the path's refusal.
// No hit: "no lines contain \"{text}\"" (not failed). Throws base::Cancelled when the calling
// task is stopped.
ToolboxResult search_project(const ToolboxContext& context, std::string_view text,
                             std::string_view path, const SearchLimits& limits = {});

}  // namespace zorvi::coding
