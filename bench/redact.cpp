// Redaction speed: 1 MiB of mixed source text with a few secrets in it, 1 MiB of clean prose, and
// for every rule the inputs that come nearest to making it backtrack (64 KiB, 256 KiB and 1 MiB
// each: the time must grow in step with the size).
#include "base/redact.h"

#include <benchmark/benchmark.h>

#include <iterator>
#include <string>
#include <string_view>

#include "base/text/utf8.h"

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

// Each rule's worst inputs: text that nearly matches it over and over, or one near-match as long
// as the text, where a backtracking matcher would try many lengths or many starting points.
struct Adversarial {
  const char* name;
  std::string (*make)(std::size_t bytes);
};

std::string big_key(std::size_t bytes) {
  return "-----BEGIN PRIVATE KEY-----\n" +
         repeated("MIIEvQIBADANBgkqhkiG9w0BAQEFAASC\n", bytes, "-----END PRIVATE KEY-----");
}

// Local parts and domains of letters of many scripts, few of them twice.
std::string many_scripts(std::size_t bytes) {
  std::string text;
  for (char32_t c = 0x4E00; text.size() < bytes; ++c) {
    if (c == 0xA000) c = 0x4E00;
    zorvi::base::text::append_utf8(text, c);
    if (c % 4 == 0) text += c % 8 == 0 ? '@' : '.';
  }
  return text;
}

const Adversarial kAdversarial[] = {
    // 1: private keys: BEGIN markers with no END; one key as long as the text.
    {"pem_begins", [](std::size_t n) { return repeated("-----BEGIN RSA PRIVATE KEY-----\n", n); }},
    {"pem_long_key", big_key},
    // 2: JSON web tokens: starts without dots; parts one character short.
    {"jwt_starts", [](std::size_t n) { return repeated("eyJ-", n); }},
    {"jwt_short_parts", [](std::size_t n) { return repeated("eyJabcde.abcde.abcd ", n); }},
    // 3: bearer credentials: the word and a long run of blanks with no token.
    {"bearer_blanks", [](std::size_t n) { return "Bearer" + repeated(" ", n, "x"); }},
    {"bearer_short", [](std::size_t n) { return repeated("bearer abcdefg ", n); }},
    // 4: token shapes one character short.
    {"token_short",
     [](std::size_t n) { return repeated("sk-abcdefghijklmno ghp_abcdefghijklmnopqrs ", n); }},
    // 5: query names with no value.
    {"query_names", [](std::size_t n) { return repeated("&password=&token=#", n); }},
    // 6: secret names: no value; a long run of blanks before a separator that never comes.
    {"secret_names", [](std::size_t n) { return repeated("token ", n); }},
    {"secret_blanks", [](std::size_t n) { return "password" + repeated(" ", n, "x"); }},
    {"secret_blanks_eq", [](std::size_t n) { return "password=" + repeated(" ", n, "\""); }},
    // 7: key values: blanks around "=", values one short.
    {"key_blanks", [](std::size_t n) { return "key" + repeated(" ", n, "x"); }},
    {"key_short", [](std::size_t n) { return repeated("key=ABCDEFGHIJKLMNOPQRS ", n); }},
    // 8: URL user parts with no "@".
    {"url_users", [](std::size_t n) { return repeated("x://a:b", n); }},
    {"url_long_password", [](std::size_t n) { return "x://a:" + repeated("b:", n); }},
    // 9: e-mail: a local part without a domain, "@" without domains, one domain of one-letter
    // labels with no top-level domain and one that ends in one, one long local part, local parts
    // and domains of other scripts (a few characters, and thousands of different ones), addresses
    // everywhere.
    {"email_local", [](std::size_t n) { return repeated("a.", n, "@"); }},
    {"email_ats", [](std::size_t n) { return repeated("a.b@", n); }},
    {"email_labels", [](std::size_t n) { return "a@" + repeated("b.", n); }},
    {"email_long_label", [](std::size_t n) { return "a@" + repeated("b", n); }},
    {"email_labels_tld", [](std::size_t n) { return "a@" + repeated("b.", n, "cc"); }},
    {"email_long_local", [](std::size_t n) { return repeated("a.", n, "@b.cc"); }},
    {"email_unicode", [](std::size_t n) { return repeated("\u00e9\u0436\u4e2d@", n); }},
    {"email_scripts", many_scripts},
    {"email_many", [](std::size_t n) { return repeated("ab@cd.ef ", n); }},
    // 10: card-shaped numbers failing the Luhn check; one long run of digits.
    {"card_runs", [](std::size_t n) { return repeated("4111 1111 1111 1112 ", n); }},
    {"card_digits", [](std::size_t n) { return repeated("1", n); }},
    {"card_spaced", [](std::size_t n) { return repeated("1 ", n); }},
    // 11: social-security shapes joined into one run.
    {"ssn_run", [](std::size_t n) { return repeated("123-45-6789-", n); }},
    // 12: international numbers: plus signs, short numbers.
    {"plus_phone", [](std::size_t n) { return repeated("+1 ", n); }},
    {"plus_parens", [](std::size_t n) { return repeated("+1(2)-(3)", n); }},
    // 13: US numbers.
    {"us_phone", [](std::size_t n) { return repeated("555-123-4567 ", n); }},
    {"us_parens", [](std::size_t n) { return repeated("(555)", n); }},
};

void BM_RedactAdversarial(benchmark::State& state) {
  const zorvi::base::Redactor redactor;
  const Adversarial& kind = kAdversarial[state.range(0)];
  const std::string text = kind.make(static_cast<std::size_t>(state.range(1)));
  state.SetLabel(kind.name);
  for (auto _ : state) {
    auto r = redactor.redact(text);
    benchmark::DoNotOptimize(r.view().data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_RedactAdversarial)
    ->ArgsProduct({benchmark::CreateDenseRange(0, std::size(kAdversarial) - 1, 1),
                   {64 << 10, 256 << 10, 1 << 20}})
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
