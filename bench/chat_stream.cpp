// Streamed answer speed: reading a 16 MiB event stream of a prediction and printing it through
// the reasoning printer, byte-exact (a pipe) and neutralised (a terminal), fed in 16 KiB pieces.
#include <benchmark/benchmark.h>

#include <ostream>
#include <streambuf>
#include <string>

#include "chat/predict_stream.h"

namespace {

using zorvi::chat::ChatSink;
using zorvi::chat::Output;

// Takes every byte and keeps none.
class Discard : public std::streambuf {
 protected:
  int_type overflow(int_type c) override { return traits_type::not_eof(c); }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

// Words of about 8 bytes per event, a reasoning block now and then, a final done event.
std::string make_stream() {
  std::string body;
  for (int i = 0; body.size() < (16u << 20); ++i) {
    body += "data: {\"delta\":\"";
    if (i % 500 == 0) body += "<think>";
    body += " word";
    body += std::to_string(i % 1000);
    if (i % 500 == 250) body += "</think>";
    body += "\"}\n\n";
  }
  body += "data: {\"done\":{\"processing_time_ms\":1,\"tokens_generated\":2}}\n\ndata: [DONE]\n\n";
  return body;
}

void read_and_print(benchmark::State& state, bool terminal) {
  const std::string body = make_stream();
  constexpr std::size_t kPiece = 16 << 10;
  Discard discard;
  std::ostream sink_stream(&discard);
  for (auto _ : state) {
    Output out(sink_stream, terminal);
    ChatSink sink(out);
    std::size_t at = 0;
    auto result = zorvi::chat::read_predict_stream(
        [&]() -> zorvi::platform::ClientResult<std::optional<std::string>> {
          if (at >= body.size()) return std::nullopt;
          std::string piece = body.substr(at, kPiece);
          at += kPiece;
          return piece;
        },
        [&](std::optional<std::string_view> name, std::string_view data) {
          return zorvi::chat::on_predict_event(name, data, sink);
        });
    sink.printer.finish();
    benchmark::DoNotOptimize(result);
    benchmark::DoNotOptimize(sink.reply.size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

void BM_ChatStreamToPipe(benchmark::State& state) { read_and_print(state, false); }
void BM_ChatStreamToTerminal(benchmark::State& state) { read_and_print(state, true); }
BENCHMARK(BM_ChatStreamToPipe)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChatStreamToTerminal)->Unit(benchmark::kMillisecond);

}  // namespace
