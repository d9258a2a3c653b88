// Full Unicode lower-casing, for comparing human-language text without case.
//
// Every character takes its lower-case mapping; beyond the one-to-one mappings, U+0130 (capital I
// with dot above) becomes "i" followed by U+0307, and a capital sigma at the end of a word becomes
// the final sigma (U+03C2) — a sigma preceded by a cased character and not followed by one, case-
// ignorable characters (marks, modifiers, apostrophes) skipped on both sides, both properties as
// base/text/case_properties.h gives them. Ill-formed UTF-8 is decoded lossily.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zorvi::base::text {

std::string to_lower(std::string_view text);
// The same into `out` (replacing its content), reusing its storage: for callers that lower-case
// many texts in a row.
void to_lower(std::string_view text, std::string& out);

// Every character whose lower-case form (as `to_lower` gives it, in any context) contains `c`,
// `c` itself included; in code point order. A text whose lower-case form contains `c` contains
// one of them.
std::vector<char32_t> chars_lowering_to(char32_t c);

// Whether the lower-case form of `text` can begin with `prefix`, judging each character alone:
// a capital sigma, whose form depends on its neighbours, fits either form. A false answer is
// certain; a true one holds unless a capital sigma took the form its neighbours rule out. Reads
// no more characters of `text` than `prefix` has bytes.
bool lower_case_may_start_with(std::string_view text, std::string_view prefix);

}  // namespace zorvi::base::text
