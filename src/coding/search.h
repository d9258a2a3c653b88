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
// A stop of the calling task ends the search soon: the threads look at it between blocks of text,
// and as they list and sort a folder, however many entries it holds.
//
// What the search holds is bounded by what its answer can show: the answer is cut at the toolbox's
// result cut, so a hit keeps no more of its line (the characters left out are only counted), and
// the threads search no file past those whose hits the answer takes: once those are searched, the
// threads stop within a block the files they are in, and the answer waits for none of them. A file
// or a folder that cannot be read for a reason of its own is passed over, a folder gone while it is
// listed included; any other failure fails the search, never leaving files out of a result given
// as whole: no memory, the process out of descriptors or kernel memory when it opens or reads a
// file or a folder, a folder's listing that breaks off part-way for another reason.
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
  // How much text a thread reads or scans between two looks at the stop (at least the needle's
  // length).
  std::size_t block_bytes = 256 * 1024;
  // How far the threads may run ahead of the results handed on: in files (at least 1), and in
  // bytes held by the hits of the files searched (their records and texts). Enough that a thread
  // held up (by the system, or by a large file) rarely stops the others; a file without hits
  // costs little. A thread claims files only while the hits held are within `ahead_bytes`, and
  // claims at most 16 at once, so each thread may pass it by the hits of 16 files (each at most
  // `max_hits` records and `answer_bytes` of text).
  std::size_t ahead_files = 8192;
  std::size_t ahead_bytes = std::size_t{32} << 20;
  // The text of the answer kept, in bytes; the characters after it are counted
  // (ToolboxResult::omitted_chars). The toolbox shows no more.
  std::size_t answer_bytes = kResultCutBytes;
};

// What a search held, for a caller that watches its memory.
struct SearchUsage {
  // The most bytes the hits of files searched and not yet handed on held at once.
  std::size_t most_held_bytes = 0;
};

// Failed: "search needs some text to look for" for an empty text, the path's refusal, or "the
// search could not finish: {why}" when something other than a file's own error stops it ("out of
// memory", "cannot read {path}: {system's error}"). No hit: "no lines contain \"{text}\"" (not
// failed). Throws base::Cancelled when the calling task is stopped. `usage`, when given, is told
// what the search held.
ToolboxResult search_project(const ToolboxContext& context, std::string_view text,
                             std::string_view path, const SearchLimits& limits = {},
                             SearchUsage* usage = nullptr);

}  // namespace zorvi::coding
