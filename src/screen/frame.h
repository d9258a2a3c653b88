// The whole console at one moment: header, agents sidebar (wide consoles), transcript, input box
// and status row, drawn from the screen state at a size and a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "screen/canvas.h"
#include "screen/screen_state.h"

namespace zorvi::screen {

// Draws the frame on a console of `width` × `height`, in its top left part when that is larger
// than the largest canvas (kMaxCanvasColumns × kMaxCanvasRows). Also stores the transcript's scroll
// (clamped), its text width and the view height into `state`.
Canvas layout_frame(ScreenState& state, std::size_t width, std::size_t height,
                    std::chrono::steady_clock::time_point now, std::int64_t unix_seconds);

}  // namespace zorvi::screen
