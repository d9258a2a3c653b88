// The settings of one `chat` conversation, which the chat's commands change as it goes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/predict_request.h"

namespace zorvi::chat {

struct ChatSettings {
  std::string model;       // used in every request path
  std::string daemon_url;  // used only by /journal-preload
  std::optional<std::string> system_prompt{};
  std::optional<std::filesystem::path> resume_path{};  // read once, at the start
  std::optional<std::uint32_t> max_tokens{};
  std::optional<float> temperature{};
  std::optional<std::uint32_t> top_k{};
  std::optional<float> top_p{};
  bool stream = false;

  // The sampling values of a request: none when none of the four is set.
  std::optional<platform::PredictParameters> parameters() const {
    platform::PredictParameters p{max_tokens, temperature, top_k, top_p};
    if (!p.any_set()) return std::nullopt;
    return p;
  }
};

}  // namespace zorvi::chat
