#include "admin/placements.h"

#include <string_view>

namespace zorvi::admin::placements {
namespace {

// The member `key` of `value`: nullptr when `value` is no object or has no such member.
const nlohmann::json* member(const nlohmann::json* value, std::string_view key) {
  if (value == nullptr || !value->is_object()) return nullptr;
  const auto it = value->find(key);
  return it == value->end() ? nullptr : &*it;
}

// The text under `key`, or "" when it is missing or not a text.
std::string text_of(const nlohmann::json* value, std::string_view key) {
  const nlohmann::json* found = member(value, key);
  return found != nullptr && found->is_string() ? found->get<std::string>() : std::string();
}

bool present(const nlohmann::json* value) { return value != nullptr && !value->is_null(); }

}  // namespace

std::string version_text(const nlohmann::json* version_value) {
  if (!present(version_value)) return "—";
  return text_of(version_value, "model") + "@" + text_of(version_value, "version");
}

std::string render_slot(const nlohmann::json& slot) {
  std::string text = text_of(&slot, "slot");
  const nlohmann::json* gpu = member(&slot, "gpu");
  if (present(gpu)) {
    text += " (" + text_of(gpu, "name") + " / " + text_of(gpu, "compute_capability") + ")";
  }
  const nlohmann::json* actual = member(&slot, "actual");
  text += "  wanted " + version_text(member(&slot, "wanted"));
  text += "\n  running " + version_text(actual);
  if (present(actual)) {
    text += " " + text_of(actual, "state") + " since " + text_of(actual, "since");
    const std::string reason = text_of(actual, "reason");
    if (!reason.empty()) text += " (" + reason + ")";
  }
  return text;
}

}  // namespace zorvi::admin::placements
