/*
 * Works out the next state of a picker from one key, and draws a choice as a titled block.
 * picker_key takes the picker by value and returns the new one, so the caller must store the
 * result for the key to count. Chosen and Cancelled are final: later keys return them unchanged.
 */
#include "screen/picker.h"

#include <algorithm>

#include "screen/renderers.h"

namespace zorvi::screen {

PickerState picker_key(PickerState picker, const os::Key& key) {
  using Phase = PickerState::Phase;
  using os::KeyCode;
  if (picker.phase != Phase::Choosing || key.kind != os::KeyKind::Press) return picker;
  if (key.code == KeyCode::Esc) return PickerState{Phase::Cancelled, 0, picker.count};
  // Control is settled before the plain keys, so Ctrl-J does not move the highlight as "j" does.
  // Esc is tested earlier and therefore cancels with Control held too.
  if (key.ctrl()) {
    if (key.ctrl_char(U'c') || key.ctrl_char(U'd')) {
      return PickerState{Phase::Cancelled, 0, picker.count};
    }
    return picker;
  }
  const bool up = key.code == KeyCode::Up || key.code == KeyCode::BackTab ||
                  (key.code == KeyCode::Char && key.ch == U'k');
  const bool down = key.code == KeyCode::Down || key.code == KeyCode::Tab ||
                    (key.code == KeyCode::Char && key.ch == U'j');
  if (key.code == KeyCode::Enter) {
    picker.phase = Phase::Chosen;
  } else if (up) {
    if (picker.index > 0) --picker.index;
  } else if (down) {
    // Needs a count of at least 1, which PickerState::start ensures for a choosing picker; with 0,
    // count - 1 would wrap.
    picker.index = std::min(picker.index + 1, picker.count - 1);
  } else if (key.code == KeyCode::Char && key.ch >= U'1' && key.ch <= U'9') {
    const std::size_t d = key.ch - U'0';
    // A digit chooses at once, without Enter: of three answers "3" gives index 2, and "4" changes
    // nothing.
    if (d <= picker.count) picker = PickerState{Phase::Chosen, d - 1, picker.count};
  }
  return picker;
}

StyledLine key_hints(const std::vector<std::pair<std::string_view, std::string>>& pairs) {
  StyledLine line;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i > 0) line.push(" · ", kDim);
    line.push(pairs[i].first, kLabel);
    line.push(" " + pairs[i].second, kDim);
  }
  return line;
}

TranscriptItem picker_block(const std::vector<StyledLine>& details,
                            const std::vector<std::string>& options, const StyledLine& title,
                            Style style, std::optional<std::size_t> highlighted) {
  TranscriptItem::Block block;
  block.rows = details;
  // An index past the options highlights none.
  auto rows = option_rows(options, highlighted.value_or(options.size()));
  block.rows.insert(block.rows.end(), std::make_move_iterator(rows.begin()),
                    std::make_move_iterator(rows.end()));
  block.title = title;
  block.style = style;
  return TranscriptItem{std::move(block)};
}

}  // namespace zorvi::screen
