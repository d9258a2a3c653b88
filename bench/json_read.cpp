// Reading a 1 MiB JSON array of records: the strict record reader against nlohmann::json::parse
// on the same bytes (which only builds a free-form tree and checks no field).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/json/record.h"

namespace {

using zorvi::base::json::Reader;
using zorvi::base::json::RecordReader;

struct TokenRow {
  std::string id;
  std::string name;
  std::string prefix;
  std::string created_at;
  std::optional<std::string> last_used_at;
  std::vector<std::string> scopes;
  std::int64_t uses = 0;
  bool active = false;
  double spend = 0;
};

bool read_json(Reader& r, TokenRow& x) {
  return RecordReader(r, "TokenRow")
      .field("id", x.id)
      .field("name", x.name)
      .field("prefix", x.prefix)
      .field("created_at", x.created_at)
      .optional("last_used_at", x.last_used_at)
      .defaulted("scopes", x.scopes)
      .field("uses", x.uses)
      .field("active", x.active)
      .field("spend", x.spend)
      .read();
}

// About 1 MiB of rows like the platform's, with an unknown member, a null, escapes and a few
// non-ASCII names.
const std::string& body() {
  static const std::string text = [] {
    std::string out = "[";
    for (int i = 0; out.size() < (1u << 20); ++i) {
      if (i > 0) out += ',';
      out += fmt::format(
          R"({{"id":"5f0c6a2e-8b1d-4c3a-9e7f-{:012d}","name":"{}","prefix":"zorvi_pat_{:04d}",)"
          R"("created_at":"2025-03-{:02d}T10:{:02d}:00Z","last_used_at":{},)"
          R"("scopes":["read","write"{}],"uses":{},"active":{},"spend":{},)"
          R"("note":{{"by":"ops","tags":[1,2,3]}}}})",
          i, i % 7 == 0 ? "Zoë's \\\"laptop\\\"" : "build server", i % 10000, 1 + i % 28, i % 60,
          i % 3 == 0 ? "null" : "\"2025-04-01T08:00:00Z\"", i % 5 == 0 ? ",\"admin\"" : "", i * 37,
          i % 2 == 0 ? "true" : "false", i * 0.25);
    }
    out += "]";
    return out;
  }();
  return text;
}

void BM_StrictRecordReader(benchmark::State& state) {
  const std::string& text = body();
  for (auto _ : state) {
    auto rows = zorvi::base::json::parse_record<std::vector<TokenRow>>(text);
    if (!rows) throw std::runtime_error(rows.error().to_string());
    benchmark::DoNotOptimize(rows);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_StrictRecordReader)->Unit(benchmark::kMillisecond);

void BM_NlohmannParse(benchmark::State& state) {
  const std::string& text = body();
  for (auto _ : state) {
    nlohmann::json value = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond);

}  // namespace
