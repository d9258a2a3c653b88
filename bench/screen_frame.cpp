// One full-screen frame: laying the state out on a 200×60 console and writing the rows that
// differ from the previous frame, with a 2 000-item transcript. And a burst of keys (a paste the
// terminal does not mark) on both screens, from its first key until the screen shows it.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/sync/channel.h"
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

// The inline screen's console in the benchmarks: 200×60, in raw mode whose Ctrl-C nobody types,
// its events from `next` (given how long the screen would wait), and what is written counted in
// `written` and thrown away.
class BenchConsole final : public InlineConsole {
 public:
  using Next =
      std::function<std::optional<zorvi::os::TerminalEvent>(std::chrono::milliseconds wait)>;
  BenchConsole(Next next, std::size_t& written) : next_(std::move(next)), written_(written) {}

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
    written_ += bytes.size();
    return true;
  }
  std::unique_ptr<RawMode> enter_raw() override { return std::make_unique<NoSignals>(); }
  std::expected<std::optional<zorvi::os::TerminalEvent>, std::error_code> poll_event(
      std::chrono::milliseconds timeout) override {
    return next_(timeout);
  }
  std::vector<zorvi::os::TerminalEvent> take_typed_ahead() override { return {}; }
  std::uint64_t take_typed_ahead_ctrl_c() override { return 0; }
  std::unique_ptr<LineMode> enter_line_mode() override { return nullptr; }
  std::optional<zorvi::os::TypedLine> read_plain_line() override { return std::nullopt; }
  std::optional<std::string> columns_variable() override { return std::nullopt; }

 private:
  Next next_;
  std::size_t& written_;
};

// One typed key echoed by the inline screen's request prompt on a 200×60 console with a long
// text in the input (as BM_KeyEchoWithLongInput). The console pastes the text once, then hands
// the screen a key for every iteration of the benchmark, one at each wait for one (typed alone:
// none waits behind it), and asks the read to stop when the benchmark has run. A key's time runs
// from its event to the next wait for one: the key applied and the input drawn again.
void BM_InlineKeyEchoWithLongInput(benchmark::State& bench) {
  const auto size = static_cast<std::size_t>(bench.range(0));
  const auto line = static_cast<std::size_t>(bench.range(1));
  std::string pasted;
  while (pasted.size() < size) {
    pasted += line == 0 ? std::string(size, 'x') : std::string(line - 1, 'x') + '\n';
  }
  std::atomic<bool> stop{false};
  char32_t typed = U'a';
  auto feed = [&](std::chrono::milliseconds wait) -> std::optional<zorvi::os::TerminalEvent> {
    if (wait.count() == 0) return std::nullopt;
    if (!pasted.empty()) return zorvi::os::Paste{std::exchange(pasted, {})};
    if (bench.KeepRunning()) {
      typed = typed == U'z' ? U'a' : typed + 1;
      return zorvi::os::Key::character(typed);
    }
    stop = true;
    return std::nullopt;
  };
  std::size_t written = 0;
  InlineScreen screen(Theme::dark(), std::make_unique<BenchConsole>(feed, written),
                      InlineTimings{});
  (void)screen.read_request(StyledLine::single("/help", kDim), stop);
}
BENCHMARK(BM_InlineKeyEchoWithLongInput)
    ->ArgsProduct({{1 << 18, 1 << 20}, {100, 0}})
    ->Unit(benchmark::kMicrosecond);

// The keys of a paste the terminal does not mark: `length` characters of words and spaces,
// each its own key, as the terminal hands them over together.
std::vector<zorvi::os::TerminalEvent> unmarked_paste(std::size_t length) {
  std::vector<zorvi::os::TerminalEvent> keys;
  keys.reserve(length);
  for (std::size_t i = 0; i < length; ++i) {
    keys.emplace_back(zorvi::os::Key::character(i % 7 == 6 ? U' ' : U'a' + i % 26));
  }
  return keys;
}

// A burst of keys that all wait at once: a wait for a key hands out the next, and the first wait
// after the last one (the screen has nothing left to take) ends the run.
class Burst {
 public:
  explicit Burst(std::size_t length) : keys_(unmarked_paste(length)) {}
  std::optional<zorvi::os::TerminalEvent> next(std::chrono::milliseconds wait) {
    if (given_ < keys_.size()) return keys_[given_++];
    if (wait.count() > 0) ended_ = true;
    return std::nullopt;
  }
  bool ended() const { return ended_; }

 private:
  std::vector<zorvi::os::TerminalEvent> keys_;
  std::size_t given_ = 0;
  bool ended_ = false;
};

// The full screen's console with a burst of keys: 200×60, ended by Shutdown with the burst, and
// what is written counted and thrown away.
class BurstTerminal final : public zorvi::os::Terminal {
 public:
  BurstTerminal(std::size_t length, ScreenSender sender) : burst_(length), sender_(sender) {}
  std::expected<zorvi::os::TerminalSize, std::error_code> size() override {
    return zorvi::os::TerminalSize{200, 60};
  }
  std::expected<void, std::error_code> write(std::string_view bytes) override {
    written_ += bytes.size();
    return {};
  }
  std::expected<std::optional<zorvi::os::TerminalEvent>, std::error_code> poll_event(
      std::chrono::milliseconds timeout) override {
    auto key = burst_.next(timeout);
    if (burst_.ended()) (void)sender_.send(ScreenUpdate{ScreenUpdate::Shutdown{}});
    return key;
  }
  std::vector<zorvi::os::TerminalEvent> take_typed_ahead(zorvi::os::TypedCtrlC) override {
    return {};
  }
  std::size_t take_typed_ahead_ctrl_c() override { return 0; }
  std::size_t written() const { return written_; }

 private:
  Burst burst_;
  ScreenSender sender_;
  std::size_t written_ = 0;
};

// A paste of `length` characters that the terminal does not mark, typed at the full screen's
// request prompt on a 200×60 console: the time from its first key until the screen has drawn
// them all and waits for more (the frame at the end included), and the bytes written meanwhile.
void BM_FullScreenUnmarkedPaste(benchmark::State& bench) {
  const auto length = static_cast<std::size_t>(bench.range(0));
  std::size_t written = 0;
  for (auto _ : bench) {
    bench.PauseTiming();
    ScreenState state = make_state(200);
    auto [sender, receiver] = zorvi::base::make_channel<ScreenUpdate>();
    BurstTerminal terminal(length, sender);
    ScreenThreadOptions options;
    options.terminal_taken = [] { return true; };
    options.restore_terminal = [] {};
    bench.ResumeTiming();
    screen_thread_main(std::move(state), std::move(receiver), terminal, options);
    written += terminal.written();
  }
  bench.counters["bytes written"] =
      benchmark::Counter(static_cast<double>(written), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_FullScreenUnmarkedPaste)->Arg(70'000)->Unit(benchmark::kMillisecond);

// The same paste at the inline screen's request prompt on a 200×60 console.
void BM_InlineUnmarkedPaste(benchmark::State& bench) {
  const auto length = static_cast<std::size_t>(bench.range(0));
  std::size_t written = 0;
  for (auto _ : bench) {
    std::atomic<bool> stop{false};
    Burst burst(length);
    auto feed = [&](std::chrono::milliseconds wait) {
      auto key = burst.next(wait);
      if (burst.ended()) stop = true;
      return key;
    };
    InlineScreen screen(Theme::dark(), std::make_unique<BenchConsole>(feed, written),
                        InlineTimings{});
    (void)screen.read_request(StyledLine::single("/help", kDim), stop);
  }
  bench.counters["bytes written"] =
      benchmark::Counter(static_cast<double>(written), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_InlineUnmarkedPaste)->Arg(70'000)->Unit(benchmark::kMillisecond);

}  // namespace
