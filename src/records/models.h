// The running models of the signed-in person (GET /api/v1/me/models) and the text a model made of
// one media file (POST /api/v1/me/media/read), with the message block built from the latter.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record.h"

namespace zorvi::records {

// One running model.
struct AvailableModel {
  std::string id;             // the name a request or `--model` asks for
  std::uint64_t workers = 0;  // in how many places it runs

  bool operator==(const AvailableModel&) const = default;
};

// Answer of GET /api/v1/me/models.
struct AvailableModels {
  std::vector<AvailableModel> models;  // in the server's order
  // JSON key `default`: the model the server proposes when none is named.
  std::optional<std::string> default_model;

  static base::json::Result<AvailableModels> from_json(std::string_view body);

  bool operator==(const AvailableModels&) const = default;
};

// Answer of POST /api/v1/me/media/read.
struct MediaText {
  std::string text;   // what the model took out of the file
  std::string model;  // the model that read it
  std::string how;    // "seen", "heard" or another word for reading

  static base::json::Result<MediaText> from_json(std::string_view body);

  bool operator==(const MediaText&) const = default;
};

bool read_json(base::json::Reader& r, AvailableModel& x);
bool read_json(base::json::Reader& r, AvailableModels& x);
bool read_json(base::json::Reader& r, MediaText& x);

// "Seen" when `how` is exactly "seen", "Heard" when exactly "heard", "Read" otherwise.
std::string_view media_verb(std::string_view how);

// The block appended to a request for one media file:
// "[{verb} from {file_name} by {model}]\n{text}", `file_name` being the name that was sent.
std::string media_block(const MediaText& media, std::string_view file_name);

}  // namespace zorvi::records
