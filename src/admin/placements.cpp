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

// The text under `key` as `out` shows a field, or "" when it is missing or not a text.
std::string text_of(const nlohmann::json* value, std::string_view key, const Output& out) {
  const nlohmann::json* found = member(value, key);
  if (found == nullptr || !found->is_string()) return std::string();
  return out.field(found->get_ref<const std::string&>());
}

bool present(const nlohmann::json* value) { return value != nullptr && !value->is_null(); }

}  // namespace

std::string version_text(const nlohmann::json* version_value, const Output& out) {
  if (!present(version_value)) return "—";
  return text_of(version_value, "model", out) + "@" + text_of(version_value, "version", out);
}

std::string render_slot(const nlohmann::json& slot, const Output& out) {
  std::string text = text_of(&slot, "slot", out);
  const nlohmann::json* gpu = member(&slot, "gpu");
  if (present(gpu)) {
    text +=
        " (" + text_of(gpu, "name", out) + " / " + text_of(gpu, "compute_capability", out) + ")";
  }
  const nlohmann::json* actual = member(&slot, "actual");
  text += "  wanted " + version_text(member(&slot, "wanted"), out);
  text += "\n  running " + version_text(actual, out);
  if (present(actual)) {
    text += " " + text_of(actual, "state", out) + " since " + text_of(actual, "since", out);
    const std::string reason = text_of(actual, "reason", out);
    if (!reason.empty()) text += " (" + reason + ")";
  }
  return text;
}

}  // namespace zorvi::admin::placements
