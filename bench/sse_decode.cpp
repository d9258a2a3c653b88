// Event-stream decoding speed: a 16 MiB stream of small events, fed in 16 KiB (or 1 KiB) chunks,
// against a minimal line splitter over the same bytes in one piece (memchr to each line feed, a
// data line's value kept, a blank line handing it to the same handler) as the speed to measure
// against.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <string_view>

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

void BM_MemchrLineSplitter(benchmark::State& state) {
  const std::string body = make_stream();
  std::size_t events = 0;
  zorvi::base::sse::Handler handler = [&](std::optional<std::string_view>, std::string_view data) {
    events += data.size() > 0;
  };
  for (auto _ : state) {
    const char* p = body.data();
    const char* const end = p + body.size();
    std::string_view data;
    bool has_data = false;
    while (p < end) {
      const void* hit = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
      const char* lf = hit != nullptr ? static_cast<const char*>(hit) : end;
      const std::string_view line(p, static_cast<std::size_t>(lf - p));
      if (line.empty()) {
        if (has_data) handler(std::nullopt, data);
        has_data = false;
      } else if (line.starts_with("data:")) {
        data = line.substr(line.size() > 5 && line[5] == ' ' ? 6 : 5);
        has_data = true;
      }
      p = lf + 1;
    }
    if (has_data) handler(std::nullopt, data);
  }
  benchmark::DoNotOptimize(events);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_MemchrLineSplitter)->Unit(benchmark::kMillisecond);

}  // namespace
