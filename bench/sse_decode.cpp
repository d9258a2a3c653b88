// Event-stream decoding speed: a 16 MiB stream of small events, fed in 16 KiB chunks.
#include <benchmark/benchmark.h>

#include <string>

#include "base/sse.h"

namespace {

std::string make_stream() {
  std::string body;
  for (int i = 0; body.size() < (16u << 20); ++i) {
    body += "data: {\"delta\":\"token ";
    body += std::to_string(i);
    body += "\"}\n\n";
    if (i % 64 == 0) body += ": keep-alive\n\n";
  }
  return body;
}

void BM_SseDecode(benchmark::State& state) {
  const std::string body = make_stream();
  const std::size_t chunk = static_cast<std::size_t>(state.range(0));
  std::size_t events = 0;
  zorvi::base::sse::Handler handler = [&](std::optional<std::string_view>, std::string_view data) {
    events += data.size() > 0;
  };
  for (auto _ : state) {
    zorvi::base::sse::EventBuffer buffer;
    for (std::size_t at = 0; at < body.size(); at += chunk) {
      auto r = buffer.drain_events(std::string_view(body).substr(at, chunk), handler);
      benchmark::DoNotOptimize(r);
    }
    buffer.finish_events(handler);
  }
  benchmark::DoNotOptimize(events);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_SseDecode)->Arg(16 << 10)->Arg(1 << 10)->Unit(benchmark::kMillisecond);

}  // namespace
