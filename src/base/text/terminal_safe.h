// Outside text (a server's error body, a peer's message) made safe to print on a terminal.
//
// A terminal acts on control characters: ESC starts sequences that move the cursor, recolour or
// retitle the window, CR lets a line overwrite what was printed before it, and C1 characters
// (U+0080..U+009F, CSI among them) act like ESC sequences on many terminals. The bidirectional
// controls make the terminal show a line in another order than its characters run: a command
// could read as harmless and run as something else, a file name could pass for another. Text
// bound for a terminal goes through `neutralize_controls` (`neutralize_one_line` for a field that
// is one line by nature); text bound for a pipe or a file stays byte-exact.
#pragma once

#include <string>
#include <string_view>

namespace zorvi::base::text {

// `text` with every C0 control but tab and line feed, DEL, every C1 control and every
// bidirectional control written as "U+XXXX" (ESC becomes "U+001B", RIGHT-TO-LEFT OVERRIDE
// "U+202E"); ill-formed UTF-8 becomes U+FFFD, so no stray byte can be taken for a C1 control by
// a terminal that is not in UTF-8 mode. Other text is unchanged.
std::string neutralize_controls(std::string_view text);

// `text` as neutralize_controls shows it, with line feed and tab written as "U+000A" and "U+0009"
// too: for a field that is one line by nature (a name, an e-mail address, an id, a status). A
// line feed in such a field would print a forged line of its own below the real one ("Auth
// method: admin-sso" under a name), a tab would push text into another column. Texts that are
// many lines by nature (an answer, a description) keep theirs through neutralize_controls.
std::string neutralize_one_line(std::string_view text);

// The C0 controls, DEL and the C1 controls (U+0000..U+001F, U+007F..U+009F): what a terminal
// acts on rather than shows.
bool is_control(char32_t c);

// Unicode's bidirectional controls (Bidi_Control): the marks U+061C, U+200E and U+200F, the
// embeddings and overrides U+202A..U+202E and the isolates U+2066..U+2069, which reorder what a
// terminal shows around them. Every place that neutralises text asks this one predicate.
bool is_bidi_control(char32_t c);

// Appends "U+XXXX" (at least four upper-case hexadecimal digits): how a character the terminal
// must not act on is shown instead.
void append_code_point(std::string& out, char32_t c);

}  // namespace zorvi::base::text
