/*
 * Opens, reads and checks a file in that order; the first step to fail supplies the error text,
 * and the mode comes from the file already opened, not from another look at the path.
 */
#include "coding/text_file.h"

#include "base/text/utf8.h"
#include "os/outside_file.h"

namespace zorvi::coding {

std::expected<TextFile, std::string> read_text_file(const std::filesystem::path& path,
                                                    std::uint64_t max_bytes) {
  auto file = os::OutsideFile::open(path);
  if (!file) return std::unexpected(file.error().message());
  auto text = file->read_rest(max_bytes);
  if (!text) return std::unexpected(text.error().message());
  if (!base::text::is_valid_utf8(*text)) return std::unexpected(std::string(kNotUtf8));
  return TextFile{std::move(*text), file->mode()};
}

}  // namespace zorvi::coding
