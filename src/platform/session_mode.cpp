/*
 * Turns a session mode into its word and a word back into its mode; parse compares against word(),
 * so the spellings stand in one place.
 */
#include "platform/session_mode.h"

#include "base/text/ascii.h"
#include "base/text/white_space.h"

namespace zorvi::platform {

std::string_view SessionMode::word() const {
  switch (value_) {
    case Plan:
      return "plan";
    case Manual:
      return "manual";
    case Auto:
      return "auto";
  }
  // Reached by a value outside the three enumerators, which a cast can produce.
  return "manual";
}

std::optional<SessionMode> SessionMode::parse(std::string_view text) {
  const std::string_view word = base::text::trim(text);
  // A new mode must be added here too, or parse will not find it.
  for (const SessionMode mode : {Plan, Manual, Auto}) {
    if (base::text::equals_ignore_ascii_case(word, mode.word())) return mode;
  }
  return std::nullopt;
}

}  // namespace zorvi::platform
