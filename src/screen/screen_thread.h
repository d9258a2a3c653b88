// The full screen's thread: the only writer to the console while the full screen is up.
//
// It drains every waiting ScreenUpdate without blocking, redraws when something changed (or when
// the clock says so: every 100 ms while the agent works, every second while idle), writes only
// the rows that differ from the previous frame, and waits a bounded time (30 ms) for a key.
// Keys go to the input line, to an open picker, or scroll the transcript; the keys that wait
// together (a paste the terminal does not mark) are all taken before the next frame, which shows
// them at once. A line ended while no prompt is open and no work runs (the session starting, or
// taking up the line entered before) waits, with the keys after it, for the request prompt: keys
// typed early or together act as they would have typed one by one at the prompt. Every prompt it
// receives is answered or cancelled, also when it stops or can no longer draw. Terminal failures
// never end it: they close the screen (prompts are cancelled from then on) until Shutdown.
// Interruptions and resizes are not failures. On the way out it gives the terminal back and
// prints the conversation into the normal scrollback.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/sync/oneshot.h"
#include "os/console.h"
#include "os/terminal.h"
#include "screen/canvas.h"
#include "screen/messages.h"
#include "screen/screen_state.h"

namespace zorvi::screen {

struct ScreenThreadOptions {
  std::chrono::milliseconds poll{30};          // the longest wait for a key
  std::chrono::milliseconds busy_redraw{100};  // redraw interval while the agent works
  std::chrono::milliseconds idle_redraw{1000};
  // Whether the console is still taken; once it is not (given back by a panic or a signal), the
  // screen is closed and draws nothing more.
  std::function<bool()> terminal_taken = os::terminal_taken;
  // Gives the console back (once); called on the way out, also when the body throws.
  std::function<void()> restore_terminal = os::restore_terminal;
};

// The body of the "zorvi-screen" thread. Returns after Shutdown or when every sender is gone.
void screen_thread_main(ScreenState state, ScreenReceiver receiver, os::Terminal& terminal,
                        ScreenThreadOptions options = {});

// The bytes that turn the console from `previous` (none: unknown, clear and draw everything) into
// `next`: rows equal to the previous frame's are skipped, colour and weight change only where the
// style does, and the cursor is shown where the canvas puts it.
std::string frame_bytes(const Canvas* previous, const Canvas& next);

// One key applied to the state as the screen thread does (exposed for tests).
void handle_screen_key(ScreenState& state, const os::Key& key);

// The keys held for the request prompt, taken now that it is open or work runs: in the order
// typed, up to an Enter that sends the line while no prompt is open, which waits with the keys
// after it for the next prompt (exposed for tests).
void take_held(ScreenState& state);

}  // namespace zorvi::screen
