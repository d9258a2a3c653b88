// The difference between a granted policy and the one a merge of refusals makes of it: n granted
// HTTP rules and direct addresses, and a wanted policy holding them all and n new ones of each, so
// that every wanted entry is looked for among all the granted ones.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "sandbox/widening.h"

namespace {

using zorvi::sandbox::HostPattern;
using zorvi::sandbox::HttpRule;
using zorvi::sandbox::Policy;
using zorvi::sandbox::SocketAddressV4;

HttpRule web_rule(const std::string& host) {
  HttpRule rule;
  rule.host = HostPattern::exact(host);
  return rule;
}

SocketAddressV4 address(std::size_t i, std::uint8_t net) {
  return {{10, net, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)},
          static_cast<std::uint16_t>(1 + i / 65536)};
}

void BM_PolicyMissingGrantsOfManyRules(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  Policy granted;
  for (std::size_t i = 0; i < count; ++i) {
    granted.network.http.push_back(web_rule("h" + std::to_string(i) + ".example.com"));
    granted.network.direct.push_back(address(i, 0));
  }
  Policy wanted = granted;
  for (std::size_t i = 0; i < count; ++i) {
    wanted.network.http.push_back(web_rule("n" + std::to_string(i) + ".example.com"));
    wanted.network.direct.push_back(address(i, 1));
  }
  for (auto _ : state) {
    const auto widenings = zorvi::sandbox::policy_missing_grants(granted, wanted);
    if (widenings.size() != 2 * count) {
      state.SkipWithError("a new entry was not found");
      break;
    }
    benchmark::DoNotOptimize(widenings.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * 2 * count));
}
BENCHMARK(BM_PolicyMissingGrantsOfManyRules)
    ->ArgName("rules")
    ->Arg(2'000)
    ->Arg(20'000)
    ->Unit(benchmark::kMillisecond);

}  // namespace
