// Full Unicode lower-casing, for comparing human-language text without case.
//
// Every character takes its lower-case mapping; beyond the one-to-one mappings, U+0130 (capital I
// with dot above) becomes "i" followed by U+0307, and a capital sigma at the end of a word becomes
// the final sigma (U+03C2) — a sigma preceded by a cased letter and not followed by one, case-
// ignorable characters (marks, modifiers, apostrophes) skipped on both sides. Ill-formed UTF-8 is
// decoded lossily.
#pragma once

#include <string>
#include <string_view>

namespace zorvi::base::text {

std::string to_lower(std::string_view text);

}  // namespace zorvi::base::text
