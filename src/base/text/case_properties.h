// Unicode's derived case properties, which context-dependent case mappings (the final sigma) are
// defined by.
//
// Cased: the letters with a case, Lowercase or Uppercase or titlecase (Lt), including those cased
// through Other_Lowercase/Other_Uppercase with no case mapping, such as ª, º and the squared and
// circled Latin capitals. Case_Ignorable: the characters skipped when looking for a cased
// neighbour, namely marks, format characters, modifier letters and symbols, and the word-internal
// punctuation of apostrophes, periods and colons. A character can have both properties (the
// modifier letter ʰ). Both come from a table generated from the Unicode Character Database by
// case_properties_gen.py.
#pragma once

namespace zorvi::base::text {

bool is_cased(char32_t c);
bool is_case_ignorable(char32_t c);

}  // namespace zorvi::base::text
