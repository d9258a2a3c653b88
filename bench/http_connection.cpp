// What a request that may go only once pays for its new connection: a POST of a batch of entries
// (one entry, and a full batch of 128) to a loopback server, on the connection the previous one
// left open (a request that may go twice) against a new connection every time (one that may go
// only once), the answer read whole.
#include <benchmark/benchmark.h>

#include <string>

#include "base/http/client.h"
#include "testkit/fake_server.h"

namespace {

namespace http = zorvi::base::http;

// A batch of `entries` note entries, as the remote link posts them.
std::string batch_body(long entries) {
  std::string body = "[";
  for (long i = 0; i < entries; ++i) {
    if (i > 0) body += ',';
    body += R"({"kind":"note","text":"a line of the session's output, about as long as one is )"
            R"(on a terminal of eighty columns or so","at":1766000000000})";
  }
  return body + "]";
}

void post_batches(benchmark::State& state, http::Resend resend) {
  zorvi::testkit::FakeServer server;
  server.on("POST", "/entries", zorvi::testkit::reply(200, ""));
  auto client = http::HttpClientConfig::unary("bench", "1").build();
  if (!client) {
    state.SkipWithError("no client");
    return;
  }
  const std::string body = batch_body(state.range(0));
  for (auto _ : state) {
    auto response = client->send(http::Request::post(server.url("/entries"))
                                     .header("Content-Type", "application/json")
                                     .header("Authorization", "Bearer token")
                                     .with_body(body)
                                     .with_resend(resend));
    if (!response || !response->read_all()) {
      state.SkipWithError("the post failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<long>(state.iterations()) * static_cast<long>(body.size()));
}

void BM_PostOnAKeptAliveConnection(benchmark::State& state) {
  post_batches(state, http::Resend::Allowed);
}
void BM_PostOnANewConnection(benchmark::State& state) { post_batches(state, http::Resend::Never); }

// Both sizes, a fixed count of each (the server keeps every request it received).
void batch_sizes(benchmark::internal::Benchmark* b) {
  b->ArgName("entries")
      ->Arg(1)
      ->Arg(128)
      ->Iterations(3000)
      ->Repetitions(3)
      ->Unit(benchmark::kMicrosecond)
      ->UseRealTime();
}
BENCHMARK(BM_PostOnAKeptAliveConnection)->Apply(batch_sizes);
BENCHMARK(BM_PostOnANewConnection)->Apply(batch_sizes);

}  // namespace
