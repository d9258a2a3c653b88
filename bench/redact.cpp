// Redaction speed: 1 MiB of mixed source text with a few secrets in it, 1 MiB of clean prose, and
// inputs built to make a rule backtrack (64 KiB, 256 KiB and 1 MiB each: the time must grow in
// step with the size).
#include "base/redact.h"

#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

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

// `unit` repeated to `bytes`, then `tail`.
std::string repeated(std::string_view unit, std::size_t bytes, std::string_view tail = {}) {
  std::string text;
  text.reserve(bytes + tail.size());
  while (text.size() + unit.size() <= bytes) text += unit;
  text += tail;
  return text;
}

// Inputs that a backtracking matcher takes quadratic time over, one per rule at risk.
std::string adversarial(int kind, std::size_t bytes) {
  switch (kind) {
    case 0:
      return repeated("a.", bytes, "@");  // an e-mail local part without a domain
    case 1:
      return repeated("a.b@", bytes);  // many "@" with no domain
    case 2:
      return repeated("-----BEGIN RSA PRIVATE KEY-----\n", bytes);  // no END
    case 3:
      return repeated("eyJ-", bytes);  // token start, no dots
    case 4:
      return repeated("4111 1111 1111 1112 ", bytes);  // card-shaped, no Luhn
    case 5:
      return repeated("555-123-4567 ", bytes);  // phone numbers
    case 6:
      return repeated("123-45-6789-", bytes);  // SSN-shaped run
    case 7:
      return repeated("+1 ", bytes);  // phone starts
    case 8:
      return repeated("token ", bytes);  // names, no value
    default:
      return repeated("x://a:b", bytes);  // URL user parts
  }
}

const char* const kAdversarialNames[] = {"email_local",  "email_ats", "pem_begins", "jwt_starts",
                                         "card_runs",    "us_phone",  "ssn_run",    "plus_phone",
                                         "secret_names", "url_users"};

void BM_RedactAdversarial(benchmark::State& state) {
  const zorvi::base::Redactor redactor;
  const int kind = static_cast<int>(state.range(0));
  const std::string text = adversarial(kind, static_cast<std::size_t>(state.range(1)));
  state.SetLabel(kAdversarialNames[kind]);
  for (auto _ : state) {
    auto r = redactor.redact(text);
    benchmark::DoNotOptimize(r.view().data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_RedactAdversarial)
    ->ArgsProduct({benchmark::CreateDenseRange(0, 9, 1), {64 << 10, 256 << 10, 1 << 20}})
    ->Unit(benchmark::kMillisecond);

// Building a redactor: every process that redacts pays this once.
void BM_RedactorBuild(benchmark::State& state) {
  for (auto _ : state) {
    const zorvi::base::Redactor redactor;
    benchmark::DoNotOptimize(&redactor);
  }
}
BENCHMARK(BM_RedactorBuild)->Unit(benchmark::kMillisecond);

}  // namespace
