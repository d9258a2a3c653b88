/*
 * Answers from plain range tests for ASCII and from utf8proc's general category for everything
 * else.
 */
#include "base/text/char_class.h"

#include <utf8proc.h>

namespace zorvi::base::text {

bool is_alphanumeric(char32_t c) {
  // The shortcut agrees with the categories: below 0x80 only these 62 characters are letters or
  // numbers.
  if (c < 0x80) {
    return (c >= U'0' && c <= U'9') || (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z');
  }
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}

}  // namespace zorvi::base::text
