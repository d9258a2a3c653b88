// The `search` tool: lines of the project's files that contain a text, case-insensitively
// (both sides fully lower-cased), reported as "{file}:{line}: {trimmed line}".
//
// Files are met in the order of the project walk (folder by folder breadth-first, entries sorted
// by name) down to 12 levels, and lines in file order; the search ends at the 60th hit. Only
// regular files of at most 999,999 bytes that are valid UTF-8 are searched; links, folders and
// special files are passed over.
//
// It is the agent's most frequent tool, so it is built for speed: files are read whole with one
// large read each by a few worker threads while the calling thread walks the folders ahead of
// them, and the hits are taken in walk order, so the result is exactly that of a one-by-one search.
// Candidate lines are found with a vectorised case-insensitive scan; only files with a hit are
// checked for valid UTF-8, and only lines with non-ASCII text go through full Unicode lower-casing.
#pragma once

#include <cstddef>
#include <string_view>

#include "coding/tool_call.h"

namespace zorvi::coding {

struct SearchLimits {
  int depth = 12;
  std::size_t max_hits = 60;
  std::size_t max_file_bytes = 999'999;
  // Reading threads; 0: one per core, at most 8.
  unsigned threads = 0;
};

// Failed: "search needs some text to look for" for an empty text, or the path's refusal.
// No hit: "no lines contain \"{text}\"" (not failed).
ToolboxResult search_project(const ToolboxContext& context, std::string_view text,
                             std::string_view path, const SearchLimits& limits = {});

}  // namespace zorvi::coding
