/*
 * Numbers plan items as they are appended and shortens text on whole-character boundaries.
 */
#include "agent/plan.h"

#include "base/text/utf8.h"

namespace zorvi::agent {

std::string GoalChecklist::add_item(std::string text) {
  // Ids follow the count, so they stay unique while items are only appended.
  std::string id = "s" + std::to_string(items.size() + 1);
  items.push_back(PlanItem{id, std::move(text), PlanStatus::Pending});
  return id;
}

std::string clip_text(std::string_view text) {
  constexpr std::size_t kMaxChars = 200;
  std::size_t pos = 0;
  for (std::size_t chars = 0; chars < kMaxChars && pos < text.size(); ++chars) {
    pos += base::text::decode_char(text, pos).length;
  }
  return std::string(text.substr(0, pos));
}

}  // namespace zorvi::agent
