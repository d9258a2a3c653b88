// One full-screen frame: laying the state out on a 200×60 console and writing the rows that
// differ from the previous frame, with a 2 000-item transcript.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "screen/frame.h"
#include "screen/inline_screen.h"
#include "screen/renderers.h"
#include "screen/screen_thread.h"

namespace {

using namespace zorvi::screen;
using Clock = std::chrono::steady_clock;

ScreenState make_state(std::size_t items) {
  ScreenState state;
  state.theme = &Theme::dark();
  state.folder = "~/src/zorvi";
  state.model = "qwen3-coder-30b";
  state.git = GitState{"main", 3};
  state.mode = 1;
  state.remote = true;
  std::vector<AgentRow> agents(6);
  for (std::size_t i = 0; i < agents.size(); ++i) {
    agents[i].text = "Agent number " + std::to_string(i);
    agents[i].state = static_cast<zorvi::coding::RowState>(i % 6);
    agents[i].steps_done = static_cast<std::uint32_t>(i);
    agents[i].steps_total = 6;
  }
  state.agents = agents;
  for (std::size_t i = 0; state.transcript.items().size() < items; ++i) {
    switch (i % 5) {
      case 0:
        for (auto& item : request_lines("please refactor the parser so that it handles nested "
                                        "blocks and add tests for the 世界 edge cases 🙂")) {
          state.transcript.push(std::move(item));
        }
        break;
      case 1:
        for (auto& item : step_items("Read", "src/base/json/reader.cpp", "")) {
          state.transcript.push(std::move(item));
        }
        break;
      case 2:
        for (auto& item : result_items("ok\nline two\nline three", false)) {
          state.transcript.push(std::move(item));
        }
        break;
      case 3:
        for (auto& item : diff_rows(120, {"old line one", "old line two"}, {"new line"})) {
          state.transcript.push(std::move(item));
        }
        break;
      default:
        for (auto& item : answer_items("Done. The parser now keeps a stack of open blocks and "
                                       "the new tests cover empty, nested and unterminated "
                                       "blocks; all 214 tests pass.")) {
          state.transcript.push(std::move(item));
        }
        break;
    }
  }
  return state;
}

// A redraw while the agent works: the spinner and the elapsed time change every frame.
void BM_FrameBuildAndDiff(benchmark::State& bench) {
  ScreenState state = make_state(2000);
  const auto start = Clock::now();
  state.busy_since = start;
  auto previous = layout_frame(state, 200, 60, start, 1'800'000'000);
  std::size_t bytes = 0;
  std::int64_t tick = 0;
  for (auto _ : bench) {
    ++tick;
    Canvas next = layout_frame(state, 200, 60, start + std::chrono::milliseconds(100 * tick),
                               1'800'000'000 + tick);
    const std::string out = frame_bytes(&previous, next);
    bytes += out.size();
    benchmark::DoNotOptimize(out.data());
    previous = std::move(next);
  }
  bench.counters["bytes/frame"] =
      benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_FrameBuildAndDiff)->Unit(benchmark::kMicrosecond);

// A new transcript item arrives before every frame (the view follows the newest rows).
void BM_FrameWithNewItem(benchmark::State& bench) {
  ScreenState state = make_state(2000);
  auto previous = layout_frame(state, 200, 60, Clock::now(), 0);
  for (auto _ : bench) {
    state.transcript.push(TranscriptItem::hanging(
        StyledLine::single("  a note that arrived while the agent worked", kDim), 4));
    Canvas next = layout_frame(state, 200, 60, Clock::now(), 0);
    const std::string out = frame_bytes(&previous, next);
    benchmark::DoNotOptimize(out.data());
    previous = std::move(next);
  }
}
BENCHMARK(BM_FrameWithNewItem)->Unit(benchmark::kMicrosecond);

// The first frame after a resize: every item is laid out at the new width, and every row is
// written.
void BM_FrameAfterResize(benchmark::State& bench) {
  ScreenState state = make_state(2000);
  std::size_t width = 200;
  for (auto _ : bench) {
    width = width == 200 ? 199 : 200;
    Canvas next = layout_frame(state, width, 60, Clock::now(), 0);
    const std::string out = frame_bytes(nullptr, next);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_FrameAfterResize)->Unit(benchmark::kMicrosecond);

// One typed key echoed with a long text in the input line (a large paste, the cursor after it):
// the key goes into the line and the frame is laid out and diffed. Arguments: the number of
// characters already in the line, and the length of its lines (0: one line without line feeds).
void BM_KeyEchoWithLongInput(benchmark::State& bench) {
  ScreenState state = make_state(200);
  const auto size = static_cast<std::size_t>(bench.range(0));
  const auto line = static_cast<std::size_t>(bench.range(1));
  std::string pasted;
  while (pasted.size() < size) {
    pasted += line == 0 ? std::string(size, 'x') : std::string(line - 1, 'x') + '\n';
  }
  state.input.paste(pasted);
  auto previous = layout_frame(state, 200, 60, Clock::now(), 0);
  char32_t typed = U'a';
  for (auto _ : bench) {
    state.input.handle_key(zorvi::os::Key::character(typed));
    typed = typed == U'z' ? U'a' : typed + 1;
    Canvas next = layout_frame(state, 200, 60, Clock::now(), 0);
    const std::string out = frame_bytes(&previous, next);
    benchmark::DoNotOptimize(out.data());
    previous = std::move(next);
  }
}
BENCHMARK(BM_KeyEchoWithLongInput)
    ->ArgsProduct({{1 << 14, 1 << 16, 1 << 18, 1 << 20}, {100, 0}})
    ->Unit(benchmark::kMicrosecond);

// The same with a run of combining marks (U+0301, two bytes each) in the input, which take no
// column: the argument is the size of the paste in bytes.
void BM_KeyEchoWithZeroWidthInput(benchmark::State& bench) {
  ScreenState state = make_state(200);
  std::string pasted;
  while (pasted.size() < static_cast<std::size_t>(bench.range(0))) pasted += "\u0301";
  state.input.paste(pasted);
  auto previous = layout_frame(state, 200, 60, Clock::now(), 0);
  for (auto _ : bench) {
    state.input.handle_key(zorvi::os::Key::character(U'\u0301'));
    Canvas next = layout_frame(state, 200, 60, Clock::now(), 0);
    const std::string out = frame_bytes(&previous, next);
    benchmark::DoNotOptimize(out.data());
    previous = std::move(next);
  }
}
BENCHMARK(BM_KeyEchoWithZeroWidthInput)
    ->Arg(1 << 16)
    ->Arg(1 << 18)
    ->Arg(1 << 20)
    ->Unit(benchmark::kMicrosecond);

// A console for the inline screen that pastes the text once, then hands it a key for every
// iteration of the benchmark, and asks the read to stop when the benchmark has run; what is
// written is thrown away. A key's time runs from its event to the next wait for one: the key
// applied and the input drawn again.
class KeyFeed final : public InlineConsole {
 public:
  KeyFeed(benchmark::State& bench, std::string paste, std::atomic<bool>& stop)
      : bench_(bench), paste_(std::move(paste)), stop_(stop) {}

  // Raw mode whose Ctrl-C nobody types.
  class NoSignals final : public RawMode {
   public:
    std::uint64_t hand_ctrl_c_to_signals() override { return 0; }
  };

  bool interactive() override { return true; }
  bool input_is_terminal() override { return true; }
  std::optional<zorvi::os::TerminalSize> size() override {
    return zorvi::os::TerminalSize{200, 60};
  }
  bool write(std::string_view bytes) override {
    benchmark::DoNotOptimize(bytes.data());
    return true;
  }
  std::unique_ptr<RawMode> enter_raw() override { return std::make_unique<NoSignals>(); }
  std::expected<std::optional<zorvi::os::TerminalEvent>, std::error_code> poll_event(
      std::chrono::milliseconds) override {
    if (!paste_.empty())
      return zorvi::os::TerminalEvent{zorvi::os::Paste{std::exchange(paste_, {})}};
    if (bench_.KeepRunning()) {
      typed_ = typed_ == U'z' ? U'a' : typed_ + 1;
      return zorvi::os::TerminalEvent{zorvi::os::Key::character(typed_)};
    }
    stop_ = true;
    return std::nullopt;
  }
  void discard_typed_ahead() override {}
  std::uint64_t take_typed_ahead_ctrl_c() override { return 0; }
  std::unique_ptr<LineMode> enter_line_mode() override { return nullptr; }
  std::optional<zorvi::os::TypedLine> read_plain_line() override { return std::nullopt; }
  std::optional<std::string> columns_variable() override { return std::nullopt; }

 private:
  benchmark::State& bench_;
  std::string paste_;
  std::atomic<bool>& stop_;
  char32_t typed_ = U'a';
};

// One typed key echoed by the inline screen's request prompt on a 200×60 console with a long
// text in the input (as BM_KeyEchoWithLongInput).
void BM_InlineKeyEchoWithLongInput(benchmark::State& bench) {
  const auto size = static_cast<std::size_t>(bench.range(0));
  const auto line = static_cast<std::size_t>(bench.range(1));
  std::string pasted;
  while (pasted.size() < size) {
    pasted += line == 0 ? std::string(size, 'x') : std::string(line - 1, 'x') + '\n';
  }
  std::atomic<bool> stop{false};
  InlineScreen screen(Theme::dark(), std::make_unique<KeyFeed>(bench, std::move(pasted), stop),
                      InlineTimings{});
  (void)screen.read_request(StyledLine::single("/help", kDim), stop);
}
BENCHMARK(BM_InlineKeyEchoWithLongInput)
    ->ArgsProduct({{1 << 18, 1 << 20}, {100, 0}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
