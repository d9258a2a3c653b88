// The copy audit over one 16 MiB untrusted tool result: time, and how much the process's peak
// memory grows while the result is recorded (counter peak_growth_MiB, measured once per
// benchmark; the streamed record runs first, then the whole-text pipeline for comparison, since
// the peak only ever grows).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdint>
#include <string>

#include "agent/audit/copy_audit.h"

namespace {

using namespace zorvi::agent;

constexpr std::size_t kSize = 16u << 20;

std::string prose() {
  const char* words[] = {"the", "copy",  "audit", "reads",   "every", "window", "of",
                         "forty", "chars", "once",  "Ünïcode", "text",  "and",    "hashes"};
  std::string text;
  text.reserve(kSize + 16);
  std::uint64_t x = 0x9e3779b97f4a7c15ULL;
  while (text.size() < kSize) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    text += words[x % 14];
    text += (x >> 20) % 11 == 0 ? "\n" : " ";
  }
  return text;
}

double peak_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_RecordStreamed(benchmark::State& state) {
  const ToolOutcome outcome{prose(), std::nullopt, true, true};
  const zorvi::model::ToolCall call{"c1", "fetch", {}};
  const double before = peak_mib();
  for (auto _ : state) {
    CopyAuditIndex index;
    external_text::record(index, call, outcome);
    benchmark::DoNotOptimize(index.fingerprints.size());
  }
  state.counters["peak_growth_MiB"] = peak_mib() - before;
  state.counters["text_MiB"] = static_cast<double>(outcome.content.size()) / (1 << 20);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * outcome.content.size()));
}
BENCHMARK(BM_RecordStreamed)->Unit(benchmark::kMillisecond)->Iterations(3);

// What recording cost when the whole text was held as characters, then as hashes.
void BM_WholeTextPipeline(benchmark::State& state) {
  const std::string text = prose();
  const double before = peak_mib();
  for (auto _ : state) {
    auto fingerprints =
        copy_audit::winnow(copy_audit::window_hashes(copy_audit::normalize(text)));
    benchmark::DoNotOptimize(fingerprints.data());
  }
  state.counters["peak_growth_MiB"] = peak_mib() - before;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_WholeTextPipeline)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
