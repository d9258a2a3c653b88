// Media attachments: image and sound files a person names in a request are sent to the platform,
// whose model looks at or listens to them, and its texts are appended to the request before it
// goes to the coding agent's model.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http_client.h"

namespace zorvi::coding {

// The largest file sent, in bytes.
inline constexpr std::uint64_t kMediaMaxBytes = 6 * 1024 * 1024;

// The media type of a path's extension (ASCII case ignored): png, jpg/jpeg, gif, webp, bmp,
// tif/tiff, wav, mp3, ogg/oga, webm, m4a, flac. None for anything else, a name without an
// extension, or a hidden-file name such as ".png".
std::optional<std::string_view> media_type_for_extension(std::string_view path);

// The media files a request names, in the order of their first mention, each once ("pic.png" and
// "./pic.png" are one file): words split at white space, quotes, brackets, commas, semicolons and
// backticks stripped from their ends, with a media extension, that name an existing file that is
// not a folder, links followed (the reader then refuses a link). "~/" means $HOME; a relative word
// is taken in the workspace folder.
std::vector<std::filesystem::path> find_media_attachments(std::string_view request,
                                                          const std::filesystem::path& workspace);

// Where a file that could not be sent is reported: one line "{path}: {error}".
using ProblemSink = std::function<void(const std::string& line)>;

// The request text followed, after a blank line each, by one "[Seen|Heard|Read from {name} by
// {model}]\n{text}" block per file the platform read. Files go one at a time; a file that cannot
// be read or sent (a link, said to be one; a FIFO or a device, "not a regular file") costs one
// problem line and is left out. Never fails.
std::string read_attached_media(std::string_view request, const std::filesystem::path& workspace,
                                const platform::HttpClient& client, const ProblemSink& problem,
                                std::uint64_t max_bytes = kMediaMaxBytes);

}  // namespace zorvi::coding
