#include "records/models.h"

#include <fmt/format.h>

namespace zorvi::records {

std::string_view media_verb(std::string_view how) {
  if (how == "seen") return "Seen";
  if (how == "heard") return "Heard";
  return "Read";
}

std::string media_block(const MediaText& media, std::string_view file_name) {
  return fmt::format("[{} from {} by {}]\n{}", media_verb(media.how), file_name, media.model,
                     media.text);
}

}  // namespace zorvi::records
