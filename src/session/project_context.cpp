/*
 * Turns a folder, its git state and the computer's settings into short texts. project_context
 * appends one section after another, and a section whose source cannot be read drops out alone, so
 * a failed read shortens the text and does not end it. The file helper answers an unreadable file
 * and invalid UTF-8 alike with an empty optional, which sends the candidate loop on to the next
 * name.
 */
#include "session/project_context.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "base/text/utf8.h"
#include "base/text/white_space.h"
#include "os/env.h"
#include "os/folders.h"
#include "os/outside_file.h"

namespace zorvi::session {

namespace {

namespace fs = std::filesystem;
using base::text::decode_lossy;

// None when the folder cannot be opened, but an empty list when it holds nothing to name; the
// caller prints a line for the second case only.
std::optional<std::vector<std::string>> top_level_entries(const fs::path& folder) {
  std::error_code error;
  fs::directory_iterator it(folder, error);
  if (error) return std::nullopt;
  std::vector<std::string> names;
  while (auto name = coding::next_project_entry(it)) names.push_back(std::move(*name));
  return names;
}

// The file's text when it is a regular file inside `folder`, at most `limit` bytes, valid UTF-8.
std::optional<std::string> read_project_file(const fs::path& folder, std::string_view name,
                                             std::uintmax_t limit) {
  auto text = os::read_outside_file_beneath(folder, folder / name, limit);
  if (!text || !base::text::is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

// The first `count` lines of `text` (a CR before an LF belongs to the line end), joined by LF.
std::string first_lines(std::string_view text, std::size_t count) {
  // For "a\r\nb\r\n" and a count of 40 the result is "a\nb": an LF goes before each line but the
  // first, and the last line end leaves no text for a third line.
  std::string out;
  std::size_t taken = 0;
  while (!text.empty() && taken < count) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A CR at the very end of a text without a last LF ends no line and is kept.
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (taken > 0) out.push_back('\n');
    out.append(line);
    ++taken;
    if (end == std::string_view::npos) break;
    // The npos case has left the loop above, so `end + 1` cannot wrap and is at most the text's
    // size.
    text.remove_prefix(end + 1);
  }
  return out;
}

}  // namespace

std::string project_context(const fs::path& folder, const std::optional<coding::GitState>& git,
                            const ProjectContextLimits& limits) {
  std::string text = fmt::format("Project folder: {}\n", decode_lossy(folder.native()));
  if (git) {
    text += fmt::format("Git branch: {}; files with uncommitted changes: {}\n", git->branch,
                        git->changed_files);
  }
  if (auto entries = top_level_entries(folder)) {
    // Sorted before the cut, so the names kept are the lowest in byte order and not the first ones
    // the folder happened to list.
    std::ranges::sort(*entries);
    if (entries->size() > limits.entries) entries->resize(limits.entries);
    text += fmt::format("Top-level entries: {}\n", fmt::join(*entries, ", "));
  }
  for (const std::string_view name : kProjectFiles) {
    auto file = read_project_file(folder, name, limits.file_bytes);
    // This tests presence, not length: an empty AGENTS.md ends the search, and the later
    // candidates are not looked at.
    if (!file) continue;
    text += fmt::format("\nStart of {}:\n{}\n", name, first_lines(*file, limits.lines));
    break;
  }
  return text;
}

std::string display_path(const fs::path& path) {
  if (auto home = os::home_folder()) {
    // The normal form is made from the text alone: "." and ".." are folded, but no link is
    // followed.
    const fs::path normal_home = home->lexically_normal();
    const fs::path normal = path.lexically_normal();
    auto home_end = normal_home.end();
    // "/home/ada/" ends with an empty component; it stands for "/home/ada".
    if (!normal_home.empty() && !normal_home.has_filename()) --home_end;
    // Whole components are compared, so "/home/adax" does not lie in "/home/ada". For
    // "/home/ada/code/app" `at` stops at "code", and the rest becomes "~/code/app".
    auto [end, at] = std::mismatch(normal_home.begin(), home_end, normal.begin(), normal.end());
    if (end == home_end) {
      fs::path rest;
      for (; at != normal.end(); ++at) rest /= *at;
      return "~/" + decode_lossy(rest.native());
    }
  }
  return decode_lossy(path.native());
}

std::string host_name(const fs::path& hostname_file) {
  std::optional<std::string> value;
  for (const std::string_view name : {"COMPUTERNAME", "HOSTNAME"}) {
    // A value that is not valid UTF-8 counts as unset.
    auto set = os::env_var(name);
    // A variable holding only blanks still wins here and ends as "this computer" below, without a
    // look at the next source.
    if (set) {
      value = std::move(set);
      break;
    }
  }
  if (!value) {
    if (auto file = os::read_outside_file(hostname_file, os::kSystemNameMaxBytes);
        file && base::text::is_valid_utf8(*file)) {
      value = std::move(*file);
    }
  }
  if (!value) return "this computer";
  const std::string_view trimmed = base::text::trim(*value);
  if (trimmed.empty()) return "this computer";
  return std::string(trimmed);
}

}  // namespace zorvi::session
