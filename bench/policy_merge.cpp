// Merging refused accesses into a policy: n refusals of distinct hosts, so that each one adds a
// rule and every later one is tested against all the rules added before it.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sandbox/merge.h"

namespace {

using zorvi::sandbox::Denial;

void BM_PolicyAllowDistinctWebDenials(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  std::vector<Denial> denials;
  denials.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    denials.push_back({Denial::Web{"h" + std::to_string(i) + ".example.com", 443}});
  }
  const zorvi::sandbox::Policy granted;
  for (auto _ : state) {
    const auto merged = zorvi::sandbox::policy_allow_denials(granted, denials);
    if (merged.network.http.size() != count) {
      state.SkipWithError("a refusal was not merged");
      break;
    }
    benchmark::DoNotOptimize(merged.network.http.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
}
BENCHMARK(BM_PolicyAllowDistinctWebDenials)
    ->ArgName("refusals")
    ->Arg(2'000)
    ->Arg(20'000)
    ->Arg(200'000)
    ->Unit(benchmark::kMillisecond);

}  // namespace
