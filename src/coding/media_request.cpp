/*
 * Turns the words of a request into paths of existing media files, uploads these one by one and
 * appends the texts that come back. A word is first judged as text (wrapping, NUL, extension), and
 * the file system is asked only about words that pass. Finding a file does not yet accept it:
 * links, FIFOs and oversized files are refused when it is opened and read. A refused file costs
 * one line to the problem sink, and the loop goes on with the next. No state is kept between
 * calls.
 */
#include "coding/media_request.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <utility>

#include "base/path_components.h"
#include "base/text/ascii.h"
#include "base/text/nul.h"
#include "base/text/utf8.h"
#include "base/text/white_space.h"
#include "coding/platform_tools.h"
#include "fmt/format.h"
#include "os/outside_file.h"

namespace zorvi::coding {
namespace fs = std::filesystem;

namespace {

// Keys must be lower case, because the lookup compares them with a lower-cased extension. The
// array size counts the closing empty row, which the lookup skips; a new row needs a larger size.
constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kMediaTypes = {{
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"bmp", "image/bmp"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"wav", "audio/wav"},
    {"mp3", "audio/mpeg"},
    {"ogg", "audio/ogg"},
    {"oga", "audio/ogg"},
    {"webm", "audio/webm"},
    {"m4a", "audio/mp4"},
    {"flac", "audio/flac"},
    {"", ""},
}};

// Repeats kMediaMaxBytes in words, so the two must change together.
constexpr std::string_view kTooLarge = "too large to send (about 6 MB at most)";
constexpr std::string_view kLink = "a symbolic link (only a file named directly is sent)";

// Returns views into `text`, which must outlive them. `start` is npos between words. Stepping by
// whole decoded characters lets white space of several bytes end a word.
std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = std::string_view::npos;
  for (std::size_t pos = 0; pos < text.size();) {
    const auto c = base::text::decode_char(text, pos);
    if (base::text::is_white_space(c.value)) {
      if (start != std::string_view::npos) out.push_back(text.substr(start, pos - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = pos;
    }
    pos += c.length;
  }
  // A word that runs to the end of the text has no white space after it to close it.
  if (start != std::string_view::npos) out.push_back(text.substr(start));
  return out;
}

// Trims the ends only: "(a,b.png)," gives "a,b.png". A full stop is not in the set, so "clip.wav."
// keeps it and later fails the extension check. A word made up of wrapping alone becomes empty.
std::string_view strip_wrapping(std::string_view word) {
  constexpr std::string_view kWrapping = "\"'(),;`";
  const auto first = word.find_first_not_of(kWrapping);
  if (first == std::string_view::npos) return {};
  const auto last = word.find_last_not_of(kWrapping);
  return word.substr(first, last - first + 1);
}

// The last component of a path written as text; a trailing "/" does not end a component.
std::string_view last_component(std::string_view path) {
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  const auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name == "." || name == ".." || name == "/") return {};
  return name;
}

fs::path path_of_word(std::string_view word, const fs::path& workspace) {
  // Only a leading "~/" is expanded; "~bob/a.png" is taken in the workspace like other relative
  // words.
  if (word.starts_with("~/")) {
    const char* home = std::getenv("HOME");
    if (home == nullptr) return fs::path(word);
    return fs::path(home) / word.substr(2);
  }
  if (word.starts_with('/')) return fs::path(word);
  return workspace / word;
}

std::string file_name_sent(const fs::path& path) {
  const std::string_view name = last_component(path.native());
  return name.empty() ? std::string("file") : base::text::decode_lossy(name);
}

// The match is exact, so "SEEN" or an unknown value gives "Read".
std::string_view reading_word(std::string_view how) {
  if (how == "seen") return "Seen";
  if (how == "heard") return "Heard";
  return "Read";
}

}  // namespace

std::optional<std::string_view> media_type_for_extension(std::string_view path) {
  const std::string_view name = last_component(path);
  const auto dot = name.rfind('.');
  // A dot in a folder's name does not count, since only the last component is searched: "a.b/c"
  // has no extension. The view returned points into the static table, not into `path`.
  if (name.empty() || dot == std::string_view::npos || dot == 0) return std::nullopt;
  const std::string_view extension = name.substr(dot + 1);
  if (extension.empty() || !base::text::is_valid_utf8(extension)) return std::nullopt;
  const std::string lower = base::text::to_ascii_lower(extension);
  for (const auto& [ext, type] : kMediaTypes) {
    if (!ext.empty() && ext == lower) return type;
  }
  return std::nullopt;
}

std::vector<fs::path> find_media_attachments(std::string_view request, const fs::path& workspace) {
  std::vector<fs::path> found;
  for (const std::string_view raw : split_words(request)) {
    const std::string_view word = strip_wrapping(raw);
    // The system would look only up to a NUL, at another file: such a word names none.
    if (word.empty() || base::text::holds_nul(word) || !media_type_for_extension(word)) continue;
    fs::path path = path_of_word(word, workspace);
    // A link to a file is found like the file, so that the reader can refuse it with a word: what
    // it points at, in the project or not, is never uploaded.
    std::error_code ec;
    const auto status = fs::status(path, ec);
    // Missing files and dangling links are passed over without a report. FIFOs and devices get
    // through, so that the reader can name the reason for refusing them.
    if (ec || !fs::exists(status) || fs::is_directory(status)) continue;
    // "pic.png" and "./pic.png" name one file; "link/../pic.png" may name another.
    const auto spelled = base::path_components(path.native());
    // Expanded paths are compared, so "cat.png" and "/w/cat.png" count as one when the workspace
    // is /w. The first spelling is kept.
    if (std::any_of(found.begin(), found.end(), [&](const fs::path& p) {
          return base::path_components(p.native()) == spelled;
        })) {
      continue;
    }
    found.push_back(std::move(path));
  }
  return found;
}

std::string read_attached_media(std::string_view request, const fs::path& workspace,
                                const platform::HttpClient& client, const ProblemSink& problem,
                                std::uint64_t max_bytes) {
  std::string out(request);
  for (const fs::path& path : find_media_attachments(request, workspace)) {
    auto report = [&](std::string_view error) {
      problem(fmt::format("{}: {}", base::text::decode_lossy(path.native()), error));
    };
    // Never through a link, one named in the request or one put in the file's place since it was
    // found: a link is not the regular file a person can be told was sent.
    auto file = os::OutsideFile::open_unlinked(path);
    if (!file) {
      report(file.error() == std::errc::too_many_symbolic_link_levels ? std::string(kLink)
                                                                      : file.error().message());
      continue;
    }
    // Checked before reading, so an oversized file is not loaded; one of exactly `max_bytes`
    // passes.
    if (file->size() > max_bytes) {
      report(kTooLarge);
      continue;
    }
    // The limit is given again because a file can grow after its size was taken.
    auto bytes = file->read_rest(max_bytes);
    if (!bytes) {
      report(bytes.error() == std::errc::file_too_large ? std::string(kTooLarge)
                                                        : bytes.error().message());
      continue;
    }
    const std::string name = file_name_sent(path);
    const auto type = media_type_for_extension(path.native()).value_or("application/octet-stream");
    auto media = client.read_media(name, type, *bytes);
    if (!media) {
      report(portal_error_text(media.error()));
      continue;
    }
    // Appended only once the platform has answered, so a failed file leaves no partial block. The
    // name shown is the last component, without its folders.
    out += fmt::format("\n\n[{} from {} by {}]\n{}", reading_word(media->how), name, media->model,
                       media->text);
  }
  return out;
}

}  // namespace zorvi::coding
