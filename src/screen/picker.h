// Answering a Choice: the picker's keys, the hint line that names keys, and the picker as a
// transcript block (the inline screen draws it that way).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "os/terminal.h"
#include "screen/messages.h"
#include "screen/styled_line.h"

namespace zorvi::screen {

// The picker after one key. Only presses count, and only while choosing: Esc (any modifiers),
// Ctrl-C and Ctrl-D cancel; Enter chooses the highlight; Up, BackTab, "k" move up and Down, Tab,
// "j" move down, stopping at the ends; a digit 1..9 within the count chooses that answer. Any
// other key, or any other key with Control, changes nothing.
PickerState picker_key(PickerState picker, const os::Key& key);

// Each key in the label style and " {action}" dim, the pairs separated by " · " (dim).
StyledLine key_hints(const std::vector<std::pair<std::string_view, std::string>>& pairs);

// A Choice as a rounded box: the details, then the options numbered, the highlighted one marked.
TranscriptItem picker_block(const std::vector<StyledLine>& details,
                            const std::vector<std::string>& options, const StyledLine& title,
                            Style style, std::optional<std::size_t> highlighted);

}  // namespace zorvi::screen
