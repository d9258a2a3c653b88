// Events per second through the logging facade: to the JSON-lines log file, and at a level the
// filter turns off (which should cost a few nanoseconds).
#include <benchmark/benchmark.h>

#include <memory>
#include <optional>

#include "base/log/dispatch.h"
#include "base/log/log.h"
#include "base/log/rolling_file.h"
#include "base/log/text_outputs.h"
#include "testkit/temp_home.h"

namespace {

namespace log = zorvi::base::log;

// The program's file output (filter "info"), current while alive.
struct FilePipeline {
  FilePipeline() {
    auto file = std::make_shared<log::RollingFile>(dir.path(), "zorvi.log");
    scope.emplace(std::make_shared<log::Dispatch>(
        *log::Filter::parse("info"),
        std::vector<std::shared_ptr<log::Output>>{
            std::make_shared<log::JsonLineOutput>(log::rolling_file_sink(std::move(file)))}));
  }
  zorvi::testkit::TempDir dir;
  std::optional<log::DispatchScope> scope;
};

void BM_DisabledLevel(benchmark::State& state) {
  FilePipeline pipeline;
  std::int64_t i = 0;
  for (auto _ : state) {
    ZORVI_DEBUG("agent::execution::react", "step", {"step", ++i}, {"tool", "calculator"});
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DisabledLevel);

void BM_NothingInstalled(benchmark::State& state) {
  std::int64_t i = 0;
  for (auto _ : state) {
    ZORVI_INFO("agent::execution::react", "step", {"step", ++i}, {"tool", "calculator"});
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NothingInstalled);

void BM_DisabledSpan(benchmark::State& state) {
  FilePipeline pipeline;
  for (auto _ : state) {
    log::Span span =
        ZORVI_SPAN(log::Level::Debug, "agent::execution::react", "react.step", {"messages", 3});
    benchmark::DoNotOptimize(span);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DisabledSpan);

void BM_FileEvent(benchmark::State& state) {
  FilePipeline pipeline;
  std::int64_t i = 0;
  for (auto _ : state) {
    ZORVI_INFO("agent::execution::react", "step", {"step", ++i}, {"tool", "calculator"});
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FileEvent);

void BM_FileEventInTwoSpans(benchmark::State& state) {
  FilePipeline pipeline;
  log::Span outer = ZORVI_SPAN(log::Level::Info, "agent::execution::react", "react.execute",
                               {"task_len", 42}, {"max_iterations", 10});
  auto in_outer = outer.enter();
  log::Span inner = ZORVI_SPAN(log::Level::Info, "agent::execution::react", "react.step",
                               {"messages", 3}, {"provider", "zorvi-serving"});
  auto in_inner = inner.enter();
  std::int64_t i = 0;
  for (auto _ : state) {
    ZORVI_INFO("agent::execution::react", "step", {"step", ++i}, {"tool", "calculator"});
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FileEventInTwoSpans);

}  // namespace
