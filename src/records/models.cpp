/*
 * Reads two JSON answer bodies into records and words the message block for one of them. Each
 * from_json passes its body to parse_record, which fills the record through the read_json overload
 * for its type. The entries of `models` are read in turn through the AvailableModel overload.
 */
#include "records/models.h"

#include <fmt/format.h>

namespace zorvi::records {

using base::json::Reader;
using base::json::RecordReader;
using base::json::Result;

// The order of the field calls is also the order of the array form: `["a",2]` gives id "a" and 2
// workers.
bool read_json(Reader& r, AvailableModel& x) {
  return RecordReader(r, "AvailableModel")
      .field("id", x.id)
      .field("workers", x.workers, base::json::read_usize)
      .read();
}

bool read_json(Reader& r, AvailableModels& x) {
  return RecordReader(r, "AvailableModels")
      .field("models", x.models)
      .defaulted("default", x.default_model)
      .read();
}

bool read_json(Reader& r, MediaText& x) {
  return RecordReader(r, "MediaText")
      .field("text", x.text)
      .field("model", x.model)
      .field("how", x.how)
      .read();
}

Result<AvailableModels> AvailableModels::from_json(std::string_view body) {
  return base::json::parse_record<AvailableModels>(body);
}

Result<MediaText> MediaText::from_json(std::string_view body) {
  return base::json::parse_record<MediaText>(body);
}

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
