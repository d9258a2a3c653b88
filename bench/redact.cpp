// Redaction speed over 1 MiB of mixed source text with a few secrets in it.
#include <benchmark/benchmark.h>

#include <string>

#include "base/redact.h"

namespace {

std::string make_text() {
  const char* lines[] = {
      "fn parse_header(line: &str) -> Option<(String, String)> {\n",
      "    let (name, value) = line.split_once(':')?;\n",
      "    // Trim the value and keep the name as sent, see RFC 9110 section 5.5.\n",
      "    Some((name.to_string(), value.trim().to_string()))\n",
      "}\n",
      "The build took 12.5 s on 2024-03-01; 1432 tests passed, 3 were skipped.\n",
      "for (std::size_t i = 0; i < items.size(); ++i) total += items[i].price * 100;\n",
      "Die Übersetzung der Oberfläche ist fast fertig — nur noch zwölf Einträge.\n",
      "SELECT id, name FROM users WHERE created_at > '2023-01-01' LIMIT 50;\n",
      "    return fmt::format(\"{} {}\", status, reason_phrase(status));\n",
  };
  const char* secrets[] = {
      "Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmN\n",
      "export API_KEY=\"sk-live0123456789abcdefghij\"\n",
      "contact: jane.doe@example.com, phone +44 20 7946 0958\n",
      "card on file 4111 1111 1111 1111\n",
      "db = postgres://app:hunter2secret@db.internal:5432/prod\n",
  };
  std::string text;
  for (int i = 0; text.size() < (1u << 20); ++i) {
    text += lines[i % 10];
    if (i % 500 == 250) text += secrets[(i / 500) % 5];
  }
  return text;
}

void BM_Redact(benchmark::State& state) {
  const zorvi::base::Redactor redactor;
  const std::string text = make_text();
  for (auto _ : state) {
    auto r = redactor.redact(text);
    benchmark::DoNotOptimize(r.view().data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Redact)->Unit(benchmark::kMillisecond);

void BM_RedactClean(benchmark::State& state) {
  const zorvi::base::Redactor redactor;
  std::string text;
  while (text.size() < (1u << 20)) text += "plain prose without anything secret in it at all. ";
  for (auto _ : state) {
    auto r = redactor.redact(text);
    benchmark::DoNotOptimize(r.view().data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_RedactClean)->Unit(benchmark::kMillisecond);

}  // namespace
