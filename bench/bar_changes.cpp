// Comparing two snapshots of the agent bar: the rows of a bar with the given number of agents
// (each with two plan steps, so three rows per agent) against the rows of the bar after a change
// of a few agents, one removed and one added. Runs under the bar's lock on every bar event.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bar/card_rows.h"

namespace {

using zorvi::bar::card_rows;
using zorvi::records::BarAgent;

std::vector<BarAgent> make_agents(std::size_t agents) {
  std::vector<BarAgent> out(agents);
  for (std::size_t i = 0; i < agents; ++i) {
    BarAgent& a = out[i];
    a.id = "agent-" + std::to_string(i * 7919 % agents) + "-0f3c9a";
    a.title = "Refactor the parser module number " + std::to_string(i);
    a.status = zorvi::records::AgentStatus::Running;
    a.steps_total = 2;
    a.steps_done = 1;
    for (const char* key : {"read", "write"}) {
      a.steps.push_back({.key = key, .label = std::string("Step ") + key, .status = {}});
    }
  }
  return out;
}

void BM_BarChanges(benchmark::State& bench) {
  const auto agents = static_cast<std::size_t>(bench.range(0));
  std::vector<BarAgent> before = make_agents(agents);
  std::vector<BarAgent> after = before;
  for (std::size_t i = 0; i < after.size(); i += 97) after[i].title += " (renamed)";
  after.erase(after.begin() + static_cast<std::ptrdiff_t>(after.size() / 2));
  after.push_back(make_agents(1).front());
  after.back().id = "a-new-agent";
  const auto old_rows = card_rows(before);
  const auto new_rows = card_rows(after);
  std::size_t changes = 0;
  for (auto _ : bench) {
    const auto found = zorvi::bar::bar_changes(old_rows, new_rows);
    changes = found.size();
    benchmark::DoNotOptimize(found.data());
  }
  bench.counters["rows"] = static_cast<double>(old_rows.size());
  bench.counters["changes"] = static_cast<double>(changes);
}
BENCHMARK(BM_BarChanges)
    ->Arg(100)
    ->Arg(1'000)
    ->Arg(10'000)
    ->Arg(33'334)
    ->Unit(benchmark::kMillisecond);

}  // namespace
