// Replacing and appending to whole files, and creating folders. Files are read through the one
// bounded reader of outside_file.h.
//
// Every file written here, the program's own (its configuration, the trusted folders, the run
// journal) as much as one a person or a model names, is opened as that reader opens: without
// blocking and regular files only. A FIFO, a socket or a device in a file's place fails with
// OutsideFileError::NotRegular ("not a regular file") at once, so no write can hold the program,
// and a write is complete or an error, never a silent loss nor a part of what was to be written.
//
// Paths are taken as bytes; one holding NUL is refused (OutsideFileError::HoldsNul), never cut
// short. Every descriptor is opened close-on-exec. Errors are the system's
// error codes and those of outside_file.h; callers turn them into their own messages.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace zorvi::os {

// Creates `folder` and every missing ancestor with the permissions `mode`; folders that exist
// already are left as they are. Success when `folder` exists as a folder afterwards.
std::expected<void, std::error_code> create_folders(const std::filesystem::path& folder,
                                                    std::filesystem::perms mode);

// Replaces the file at `path` with `content` so that a reader sees either the old file whole or
// the new one whole. The content goes to a temporary file in the same folder, named after the
// file with ".tmp." and the process id ("config.toml.tmp.4812"), created exclusively (never
// through a link, never into an existing file: a stale one of that name is removed first) with
// exactly the permissions `mode`, flushed to disk and renamed over `path`. Something at `path`
// (links followed) that is neither a regular file nor a folder is refused (NotRegular), never
// replaced. On any failure the temporary file is removed and `path` is left untouched. The folder
// must exist.
std::expected<void, std::error_code> replace_file(const std::filesystem::path& path,
                                                  std::string_view content,
                                                  std::filesystem::perms mode);

// Succeeds when this process may write the file at `path` (by its effective ids, as an open for
// writing would be judged) or when nothing is there yet. `replace_file` needs only the folder's
// permission, so a caller that must not replace a file the user may not write asks this first.
// Something there that is neither a regular file nor a folder (a FIFO, a socket, a device) fails
// with OutsideFileError::NotRegular ("not a regular file"): replacing it would make it a regular
// file. A folder is left to the rename, which refuses it.
std::expected<void, std::error_code> check_may_write(const std::filesystem::path& path);

// The temporary path `replace_file` uses for `path` in this process.
std::filesystem::path replace_temp_path(const std::filesystem::path& path);

// Whether a link in the last component of a path is followed to the file it names.
enum class LastLink { Follow, Refuse };

// Appends `line` (which ends with a line feed) to the file at `path` as one whole line
// (base::append_line): in one append, so concurrent appenders never interleave within it; after
// a last line without its line feed (torn by a crash, or typed without one) a line feed goes
// first, so the new line never joins it; and a write that fails part-way (a full disk) leaves the
// file as it was, with no part of the line in it. The file is created with the permissions `mode`
// when it is missing. With LastLink::Refuse a link at `path` fails with ELOOP.
std::expected<void, std::error_code> append_line(const std::filesystem::path& path,
                                                 std::string_view line, std::filesystem::perms mode,
                                                 LastLink last_link);

// Removes the file (or link) at `path`; a folder is never removed (EISDIR). ENOENT when nothing
// is there.
std::expected<void, std::error_code> remove_file(const std::filesystem::path& path);

}  // namespace zorvi::os
