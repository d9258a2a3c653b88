// Starting a child and waiting for its end: `/bin/true`, with no heap of ours touched and with
// 100 MB touched (a copy of this process, for whatever time it lives, has that heap's page tables
// to copy).
#include <benchmark/benchmark.h>

#include <cstddef>
#include <memory>

#include "os/process.h"

namespace {

void BM_SpawnAndWaitTrue(benchmark::State& state) {
  const std::size_t bytes = static_cast<std::size_t>(state.range(0)) << 20;
  const std::unique_ptr<char[]> heap(new char[bytes + 1]);
  for (std::size_t i = 0; i < bytes; i += 4096) heap[i] = 1;  // every page of it, for real
  benchmark::DoNotOptimize(heap.get());
  zorvi::os::ProcessSpec spec;
  spec.argv = {"/bin/true"};
  spec.stdout_mode = zorvi::os::OutputMode::Null;
  spec.stderr_mode = zorvi::os::OutputMode::Null;
  for (auto _ : state) {
    auto process = zorvi::os::Process::spawn(spec);
    if (!process) {
      state.SkipWithError("the spawn failed");
      break;
    }
    benchmark::DoNotOptimize(process->wait());
  }
  benchmark::ClobberMemory();
}
BENCHMARK(BM_SpawnAndWaitTrue)
    ->ArgName("heap_MB")
    ->Arg(0)
    ->Arg(100)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace
