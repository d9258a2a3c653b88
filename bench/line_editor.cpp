// The chat's edited line. One redraw: the window of the line that an 80-column row shows, after
// Ctrl-E on a long line whose window started at its beginning (the worst jump), and after one
// more character typed at the end (the common case); the windows of a paste of zero-width
// characters. And a whole pasted line, read from a terminal as a live paste is, from a terminal
// that marks pastes (bracketed paste) and from one that does not.
#include "chat/line_editor.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

#include "os/console_out.h"
#include "os/terminal.h"
#include "testkit/console_streams.h"

namespace {

using zorvi::chat::LineEditor;
using zorvi::chat::visible_window;

std::u32string long_line(std::size_t length) {
  std::u32string line;
  for (std::size_t i = 0; i < length; ++i) line.push_back(i % 7 == 6 ? U' ' : U'a' + i % 26);
  return line;
}

void BM_WindowAfterJumpToEnd(benchmark::State& bench) {
  const std::u32string line = long_line(static_cast<std::size_t>(bench.range(0)));
  for (auto _ : bench) {
    benchmark::DoNotOptimize(visible_window(line, line.size(), 0, 77));
  }
}
BENCHMARK(BM_WindowAfterJumpToEnd)->Arg(1'000)->Arg(4'000)->Arg(16'000)->Arg(60'000);

void BM_WindowAfterTypingAtEnd(benchmark::State& bench) {
  const std::u32string line = long_line(static_cast<std::size_t>(bench.range(0)));
  const std::size_t first = visible_window(line, line.size() - 1, 0, 77).start;
  for (auto _ : bench) {
    benchmark::DoNotOptimize(visible_window(line, line.size(), first, 77));
  }
}
BENCHMARK(BM_WindowAfterTypingAtEnd)->Arg(1'000)->Arg(16'000)->Arg(60'000);

// A paste of combining marks (U+0301), which take no column, typed in one by one as the
// terminal hands them over: the window after each of them. The argument is the number of marks;
// the time is that of the whole paste.
void BM_PasteOfZeroWidthCharacters(benchmark::State& bench) {
  const std::u32string marks(static_cast<std::size_t>(bench.range(0)), U'\u0301');
  for (auto _ : bench) {
    std::size_t first = 0;
    for (std::size_t typed = 1; typed <= marks.size(); ++typed) {
      first = visible_window(std::u32string_view(marks).substr(0, typed), typed, first, 77).start;
    }
    benchmark::DoNotOptimize(first);
  }
}
BENCHMARK(BM_PasteOfZeroWidthCharacters)
    ->Arg(2'000)
    ->Arg(4'000)
    ->Arg(16'000)
    ->Unit(benchmark::kMillisecond);

// A paste into the edited line as the console delivers it: the pasted line and Enter typed into
// a pseudo-terminal from another thread, read by `read_line` in the terminal's pieces, each
// redraw written to a console stream (the null device standing for the terminal). The argument
// is the size of the paste in bytes: ASCII letters, or combining marks U+0301 (two bytes each),
// which take no column; `bracketed` puts the paste markers around them. The time is that of the
// whole line.
void paste_line(benchmark::State& bench, std::string_view unit, bool bracketed = false) {
  const std::size_t bytes = static_cast<std::size_t>(bench.range(0));
  std::string paste;
  paste.reserve(bytes + 2 * zorvi::os::kPasteStart.size() + 1);
  if (bracketed) paste += zorvi::os::kPasteStart;
  for (std::size_t n = 0; n + unit.size() <= bytes; n += unit.size()) paste += unit;
  if (bracketed) paste += zorvi::os::kPasteEnd;
  paste += '\r';
  zorvi::testkit::PseudoTerminal terminal;
  // Raw before anything is typed, so no byte goes through line mode while the editor starts.
  terminal.make_raw();
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  zorvi::os::ConsoleOut shown(null_fd, /*terminal=*/true);
  LineEditor editor(
      {.input = terminal.fd(), .output = &shown, .output_fd = terminal.fd(), .term = "xterm"});
  for (auto _ : bench) {
    std::atomic<bool> typed = false;
    std::jthread typist([&] {
      terminal.type(paste);
      typed = true;
    });
    auto read = editor.read_line(zorvi::chat::kChatPrompt);
    if (!read || read->text.size() != bytes - bytes % unit.size()) {
      bench.SkipWithError("the pasted line did not come back whole");
      // Nobody reads the rest: throw it away so the typist can finish.
      while (!typed) {
        tcflush(terminal.fd(), TCIFLUSH);
        std::this_thread::yield();
      }
      break;
    }
  }
  ::close(null_fd);
  bench.SetBytesProcessed(static_cast<std::int64_t>(bench.iterations() * bytes));
}

void BM_PasteAsciiLine(benchmark::State& bench) { paste_line(bench, "a"); }
BENCHMARK(BM_PasteAsciiLine)
    ->Arg(70'000)
    ->Arg(256 << 10)
    ->Arg(1 << 20)
    ->Unit(benchmark::kMillisecond);

void BM_PasteOfCombiningMarks(benchmark::State& bench) { paste_line(bench, "\u0301"); }
BENCHMARK(BM_PasteOfCombiningMarks)->Arg(256 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

void BM_BracketedPasteAsciiLine(benchmark::State& bench) { paste_line(bench, "a", true); }
BENCHMARK(BM_BracketedPasteAsciiLine)->Arg(256 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

void BM_BracketedPasteOfCombiningMarks(benchmark::State& bench) {
  paste_line(bench, "\u0301", true);
}
BENCHMARK(BM_BracketedPasteOfCombiningMarks)
    ->Arg(256 << 10)
    ->Arg(1 << 20)
    ->Unit(benchmark::kMillisecond);

}  // namespace
