// One redraw of the chat's edited line: the window of the line that an 80-column row shows,
// after Ctrl-E on a long line whose window started at its beginning (the worst jump), and after
// one more character typed at the end (the common case); and the windows of a paste of
// zero-width characters.
#include "chat/line_editor.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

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

}  // namespace
