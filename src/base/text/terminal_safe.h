// Outside text (a server's error body, a peer's message) made safe to print on a terminal.
//
// A terminal acts on control characters: ESC starts sequences that move the cursor, recolour or
// retitle the window, CR lets a line overwrite what was printed before it, and C1 characters
// (U+0080..U+009F, CSI among them) act like ESC sequences on many terminals. Text bound for a
// terminal goes through `neutralize_controls`; text bound for a pipe or a file stays byte-exact.
#pragma once

#include <string>
#include <string_view>

namespace zorvi::base::text {

// `text` with every C0 control but tab and line feed, DEL and every C1 control written as
// "U+XXXX" (ESC becomes "U+001B"); ill-formed UTF-8 becomes U+FFFD, so no stray byte can be
// taken for a C1 control by a terminal that is not in UTF-8 mode. Other text is unchanged.
std::string neutralize_controls(std::string_view text);

}  // namespace zorvi::base::text
