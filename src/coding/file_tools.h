// The file operations behind list_files, read_file, edit_file and write_file (search lives in
// search.h). Each takes the toolbox context and the call, confines every path to the project
// folder (resolve_project_path) and answers a ToolboxResult with the text the model reads; every
// failure is a failed result carrying its message, never an exception. Messages quote the `path`
// argument exactly as the model gave it.
#pragma once

#include <cstddef>

#include "coding/project_walk.h"
#include "coding/tool_call.h"

namespace zorvi::coding {

inline constexpr int kListDepth = 3;
inline constexpr std::size_t kListMaxEntries = 400;
inline constexpr std::size_t kReadMaxLines = 400;

// Up to 400 entries met breadth-first down to 3 levels below the folder `path` ("." for the
// top), sorted, one a line, a folder with "/" after it. "{path} is empty or is not a folder"
// (not failed) when there is none. Failed, "the listing could not finish: cannot read {folder}:
// {why}", when the walk cannot go on (see project_walk.h). Only the paths shown are made, however
// many entries a folder holds. Throws base::Cancelled when the calling task is stopped: the stop
// is looked at as a folder is listed, sorted and its paths made. `read_entries` lists a folder
// (see ProjectWalker): the system's unless a test gives another.
ToolboxResult list_files(const ToolboxContext& context, std::string_view path,
                         ReadFolderEntries read_entries = nullptr);

// Lines of a UTF-8 text file with their numbers ("{:>5}  {line}"), from `start_line` (default 1)
// for `line_count` lines (default and most 400), then a note of how many lines remain. The file is
// read piece by piece: however large it is, only the lines shown are held.
ToolboxResult read_file(const ToolboxContext& context, const ToolInvocation& invocation);

// Replaces the one occurrence of `old_text` with `new_text` (absent: deleted), keeping every
// other byte and the file's permissions; the file is replaced whole through a temporary file.
ToolboxResult edit_file(const ToolboxContext& context, const ToolInvocation& invocation);

// Writes `content` as the whole file, creating missing folders above it; an existing file keeps
// its permissions. The file is replaced whole through a temporary file.
ToolboxResult write_file(const ToolboxContext& context, const ToolInvocation& invocation);

}  // namespace zorvi::coding
