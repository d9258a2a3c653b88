// Unicode character classes beyond white space (white_space.h).
#pragma once

namespace zorvi::base::text {

// Letters and digits of any script: the general categories L* (letters), Nd, Nl and No
// (numbers). Combining marks are not counted, even those Unicode lists as alphabetic.
bool is_alphanumeric(char32_t c);

}  // namespace zorvi::base::text
