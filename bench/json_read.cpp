// Reading JSON arrays of records into C++ records, on three inputs: about 1 MiB of token rows,
// 10 000 model entries and 10 000 chat messages. Each input is read by the strict record reader,
// by simdjson's on-demand API building the same records (the speed to measure against), and by
// nlohmann::json::parse (which only builds a free-form tree and checks no field).
//
// Before timing, each input is read once both ways and the records compared, so the anchor
// builds exactly what the reader builds.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <simdjson.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record.h"

namespace {

namespace od = simdjson::ondemand;
using zorvi::base::json::EnumWord;
using zorvi::base::json::Reader;
using zorvi::base::json::RecordReader;

// ---- The records --------------------------------------------------------------------------

struct TokenRow {
  std::string id;
  std::string name;
  std::string prefix;
  std::string created_at;
  // Empty for a JSON null. token_rows() writes null on every third row (i = 0, 3, 6), so both
  // readers have to turn null into nullopt for the records to compare equal.
  std::optional<std::string> last_used_at;
  std::vector<std::string> scopes;
  std::int64_t uses = 0;
  bool active = false;
  double spend = 0;
  // Member-wise equality is what checked() relies on to compare the two readers' rows. It compares
  // `spend` exactly, which holds because the generated values are multiples of 0.25 and have exact
  // binary forms.
  bool operator==(const TokenRow&) const = default;
};

// The generated rows also carry a `note` object that has no field here. checked() throws if this
// read fails, so the input can only be used while the record reader passes over unknown members.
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

// A field added here has to be added to read_json and to simd_read as well. If just one of them
// fills it, the rows differ and checked() throws before anything is timed.
struct ModelRow {
  std::string id;
  std::string name;
  std::string provider;
  std::uint64_t context_window = 0;
  std::uint32_t max_output = 0;
  double input_price = 0;
  double output_price = 0;
  std::vector<std::string> modalities;
  bool tools = false;
  std::optional<std::string> retired_at;
  std::string description;
  bool operator==(const ModelRow&) const = default;
};

// The nested `family` object in the input is deliberately unnamed here, so the reader also pays
// for skipping an unknown object on each row.
bool read_json(Reader& r, ModelRow& x) {
  return RecordReader(r, "ModelRow")
      .field("id", x.id)
      .field("name", x.name)
      .field("provider", x.provider)
      .field("context_window", x.context_window)
      .field("max_output", x.max_output)
      .field("input_price", x.input_price)
      .field("output_price", x.output_price)
      .defaulted("modalities", x.modalities)
      .defaulted("tools", x.tools)
      .optional("retired_at", x.retired_at)
      .field("description", x.description)
      .read();
}

enum class Role { kSystem, kUser, kAssistant, kTool };
// The words must agree with kRoleNames in message_rows() and with the comparisons in simd_read for
// MessageRow; a word mapped differently on one side makes the two sets of records unequal.
constexpr EnumWord<Role> kRoles[] = {
    {"system", Role::kSystem},
    {"user", Role::kUser},
    {"assistant", Role::kAssistant},
    {"tool", Role::kTool},
};

// Binds the word table to a plain function of reader and target, the shape in which read_json for
// MessageRow hands it to field().
bool read_role(Reader& r, Role& out) { return zorvi::base::json::read_enum(r, out, kRoles); }

struct CallRow {
  std::string id;
  std::string name;
  // Holds the arguments as text, not as a parsed object: the input has JSON escaped inside a JSON
  // string. For i = 10 the decoded value is {"path":"src/a10.cpp"}.
  std::string arguments;
  bool operator==(const CallRow&) const = default;
};

bool read_json(Reader& r, CallRow& x) {
  return RecordReader(r, "CallRow")
      .field("id", x.id)
      .field("name", x.name)
      .field("arguments", x.arguments)
      .read();
}

struct MessageRow {
  Role role = Role::kUser;
  std::string content;
  std::optional<std::string> name;
  // Stays empty when the message has no `tool_calls` member, which is the case for seven of every
  // eight generated rows.
  std::vector<CallRow> tool_calls;
  std::int64_t created = 0;
  std::uint32_t tokens = 0;
  bool operator==(const MessageRow&) const = default;
};

bool read_json(Reader& r, MessageRow& x) {
  return RecordReader(r, "MessageRow")
      .field("role", x.role, read_role)
      .field("content", x.content)
      .optional("name", x.name)
      .defaulted("tool_calls", x.tool_calls)
      .field("created", x.created)
      .field("tokens", x.tokens)
      .read();
}

// ---- The same records through simdjson on demand ------------------------------------------

std::string text_of(od::value v) { return std::string(std::string_view(v.get_string())); }

// Copies each string out, because simdjson's string views point into the parser's own buffer and
// do not outlive its next document.
std::vector<std::string> strings_of(od::value v) {
  std::vector<std::string> out;
  for (auto item : v.get_array()) out.push_back(text_of(item.value()));
  return out;
}

// Walks the members in the order they stand in the text instead of looking each one up, which
// suits the forward-only on-demand API. A member that matches no branch is skipped when the loop
// advances, and one that is absent leaves the field as the caller set it. A value of the wrong
// type throws simdjson_error at the conversion.
void simd_read(od::object o, TokenRow& x) {
  for (auto field : o) {
    const std::string_view key = field.unescaped_key();
    od::value v = field.value();
    if (key == "id") {
      x.id = text_of(v);
    } else if (key == "name") {
      x.name = text_of(v);
    } else if (key == "prefix") {
      x.prefix = text_of(v);
    } else if (key == "created_at") {
      x.created_at = text_of(v);
    } else if (key == "last_used_at") {
      // The null test comes first because text_of would throw on a null; a value that is not null
      // is still unread afterwards, so text_of can take it.
      if (v.is_null()) {
        x.last_used_at.reset();
      } else {
        x.last_used_at = text_of(v);
      }
    } else if (key == "scopes") {
      x.scopes = strings_of(v);
    } else if (key == "uses") {
      x.uses = v.get_int64();
    } else if (key == "active") {
      x.active = v.get_bool();
    } else if (key == "spend") {
      x.spend = v.get_double();
    }
  }
}

// The comparisons follow the order in which model_rows() writes the members, so `id` matches at
// the first test, while `family` fails all eleven and is skipped.
void simd_read(od::object o, ModelRow& x) {
  for (auto field : o) {
    const std::string_view key = field.unescaped_key();
    od::value v = field.value();
    if (key == "id") {
      x.id = text_of(v);
    } else if (key == "name") {
      x.name = text_of(v);
    } else if (key == "provider") {
      x.provider = text_of(v);
    } else if (key == "context_window") {
      x.context_window = v.get_uint64();
    } else if (key == "max_output") {
      // The inner conversion unwraps simdjson's result and throws on an error; the outer one
      // narrows to 32 bits without a range test. The inputs run from 4096 to 32768, so nothing is
      // cut.
      x.max_output = static_cast<std::uint32_t>(std::uint64_t(v.get_uint64()));
    } else if (key == "input_price") {
      x.input_price = v.get_double();
    } else if (key == "output_price") {
      x.output_price = v.get_double();
    } else if (key == "modalities") {
      x.modalities = strings_of(v);
    } else if (key == "tools") {
      x.tools = v.get_bool();
    } else if (key == "retired_at") {
      if (v.is_null()) {
        x.retired_at.reset();
      } else {
        x.retired_at = text_of(v);
      }
    } else if (key == "description") {
      x.description = text_of(v);
    }
  }
}

// Reads one element of a message's `tool_calls`. It advances the same document position as the
// MessageRow walk that calls it, so the object has to be read here, before the outer loop moves
// on.
void simd_read(od::object o, CallRow& x) {
  for (auto field : o) {
    const std::string_view key = field.unescaped_key();
    od::value v = field.value();
    if (key == "id") {
      x.id = text_of(v);
    } else if (key == "name") {
      x.name = text_of(v);
    } else if (key == "arguments") {
      x.arguments = text_of(v);
    }
  }
}

void simd_read(od::object o, MessageRow& x) {
  for (auto field : o) {
    const std::string_view key = field.unescaped_key();
    od::value v = field.value();
    if (key == "role") {
      // A view is enough here, since the word is only compared and never kept. The last branch
      // takes whatever is not one of the first three words, and the inputs hold just the four
      // names.
      const std::string_view word = v.get_string();
      x.role = word == "system"      ? Role::kSystem
               : word == "user"      ? Role::kUser
               : word == "assistant" ? Role::kAssistant
                                     : Role::kTool;
    } else if (key == "content") {
      x.content = text_of(v);
    } else if (key == "name") {
      if (v.is_null()) {
        x.name.reset();
      } else {
        x.name = text_of(v);
      }
    } else if (key == "tool_calls") {
      x.tool_calls.clear();
      for (auto item : v.get_array()) {
        // A fresh record per element, so that moving the previous one into the vector leaves
        // nothing behind in the next.
        CallRow call;
        simd_read(item.get_object(), call);
        x.tool_calls.push_back(std::move(call));
      }
    } else if (key == "created") {
      x.created = v.get_int64();
    } else if (key == "tokens") {
      x.tokens = static_cast<std::uint32_t>(std::uint64_t(v.get_uint64()));
    }
  }
}

// Builds the whole vector in one pass, picking the simd_read overload by T. The text must be a
// padded_string because simdjson may read a few bytes past the end of the JSON. The rows own their
// strings, so they stay valid after the parser is reused or destroyed.
template <class T>
std::vector<T> simd_read_all(od::parser& parser, const simdjson::padded_string& text) {
  std::vector<T> out;
  // Indexes the structure of the whole text up front; the values themselves are parsed in the loop
  // below. A parser serves one document at a time, so `doc` must be finished before the next
  // iterate().
  od::document doc = parser.iterate(text);
  for (auto item : doc.get_array()) {
    // Starting from defaults matters for members a row may omit: a message without `tool_calls`
    // gets an empty list, not the previous message's calls.
    T row{};
    simd_read(item.get_object(), row);
    out.push_back(std::move(row));
  }
  return out;
}

// ---- The inputs ---------------------------------------------------------------------------

// About 1 MiB of token rows like the platform's, with an unknown member, a null, escapes and a
// few non-ASCII names.
std::string token_rows() {
  std::string out = "[";
  // The size is tested before each row, so the text ends slightly above 1 MiB, by less than one
  // row plus the closing bracket.
  for (int i = 0; out.size() < (1u << 20); ++i) {
    if (i > 0) out += ',';
    // Doubled braces are fmt's escape for literal ones. Row i = 21 gets the escaped and non-ASCII
    // name (21 % 7 is 0), a null `last_used_at` (21 % 3 is 0), no admin scope, 777 uses, `active`
    // false and a spend of 5.25.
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
}

// 10 000 model entries of a catalogue: short names, a few numbers and a sentence or two.
std::string model_rows() {
  static constexpr const char* kProviders[] = {"north", "harbor", "local", "cinder"};
  std::string out = "[";
  for (int i = 0; i < 10000; ++i) {
    if (i > 0) out += ',';
    // The first piece uses the raw-string delimiter x because its text contains a parenthesis
    // followed by a quote, which would end a plain raw string. Row i = 9 gets provider harbor, a
    // context window of 1 << 13 = 8192, max_output 4096 * 2 = 8192, and prices 1.125 and 2.75. The
    // prices are multiples of 1/8, so they compare exactly.
    out += fmt::format(
        R"x({{"id":"{}/model-{}-{}b","name":"Model {} ({}B)","provider":"{}",)x"
        R"("context_window":{},"max_output":{},"input_price":{},"output_price":{},)"
        R"("modalities":["text"{}],"tools":{},"retired_at":{},)"
        R"("description":"A {} model for {}. Handles long contexts; answers in the user's )"
        R"(language{}.","family":{{"name":"m{}","rev":{}}}}})",
        kProviders[i % 4], i, 7 + i % 64, i, 7 + i % 64, kProviders[i % 4], (1 << (12 + i % 8)),
        4096 * (1 + i % 8), 0.125 * (i % 40), 0.5 + 0.25 * (i % 17),
        i % 3 == 0 ? ",\"image\"" : (i % 3 == 1 ? ",\"image\",\"audio\"" : ""),
        i % 2 == 0 ? "true" : "false", i % 11 == 0 ? "\"2026-01-01\"" : "null",
        i % 5 == 0 ? "small" : "general-purpose", i % 4 == 0 ? "code review" : "chat and tools",
        i % 9 == 0 ? " — «naïve» café" : "", i % 13, i % 5);
  }
  out += "]";
  return out;
}

// 10 000 chat messages: several hundred bytes of prose each, with line breaks, quotes and tabs
// escaped, some non-ASCII text, and tool calls on some assistant turns.
std::string message_rows() {
  static constexpr const char* kRoleNames[] = {"system", "user", "assistant", "tool"};
  std::string out = "[";
  for (int i = 0; i < 10000; ++i) {
    if (i > 0) out += ',';
    // The doubled backslashes put JSON escapes in the text, not real line breaks or bare quotes,
    // which would make the JSON invalid. Each reader then has to decode them.
    std::string content = fmt::format(
        "Turn {}: the quick brown fox jumps over the lazy dog, and then it reads the file "
        "src/base/json/reader.cpp line by line to see where the time goes.\\n\\nIt says: "
        "\\\"the scanner looks at every byte twice\\\"; the fix is to look at eight at once.\\n",
        i);
    if (i % 3 == 0) content += "Résumé: naïve façade, crème brûlée — ok ✓\\n";
    if (i % 4 == 0) content += "\\tindented line\\twith tabs\\n";
    // One to four paragraphs by i % 4, so message lengths vary: i = 4 gets one and i = 7 gets
    // four.
    for (int k = 0; k < 1 + i % 4; ++k) {
      content +=
          "More words follow here so that a message carries a realistic paragraph of text, "
          "the way a model writes when it explains a change before making it. ";
    }
    std::string calls;
    // True for i = 2, 10, 18 and so on, which is half of the assistant turns. Elsewhere `calls`
    // stays empty and the member is left out altogether, not written as an empty array.
    if (i % 4 == 2 && i % 8 == 2) {
      calls = fmt::format(
          R"(,"tool_calls":[{{"id":"call_{}","name":"read_file","arguments":"{{\"path\":\"src/a{}.cpp\"}}"}},)"
          R"({{"id":"call_{}b","name":"grep","arguments":"{{\"pattern\":\"json\"}}"}}])",
          i, i, i);
    }
    // `calls` brings its own leading comma and is placed straight after `name`, so an empty one
    // still leaves valid JSON.
    out += fmt::format(
        R"({{"role":"{}","content":"{}","name":{}{},"created":{},"tokens":{},"meta":{{"cached":{}}}}})",
        kRoleNames[i % 4], content, i % 4 == 3 ? "\"read_file\"" : "null", calls,
        1700000000000LL + i * 1375LL, 40 + i % 300, i % 2 == 0 ? "true" : "false");
  }
  out += "]";
  return out;
}

// One input in the two forms the readers need: plain text for the record reader and nlohmann, and
// a padded copy for simdjson. `text` must stay declared before `padded`, because members are
// initialised in declaration order and `padded` is copied from it.
struct Input {
  std::string text;
  simdjson::padded_string padded;
  explicit Input(std::string t) : text(std::move(t)), padded(text) {}
};

// Reads the input both ways and throws if the strict read fails or the rows differ in number,
// order or content. It returns the reference it was given, so the caller has to keep the Input
// alive.
template <class T>
const Input& checked(const Input& input) {
  auto ours = zorvi::base::json::parse_record<std::vector<T>>(input.text);
  if (!ours) throw std::runtime_error(ours.error().to_string());
  od::parser parser;
  if (simd_read_all<T>(parser, input.padded) != *ours) {
    throw std::runtime_error("simdjson and the record reader built different records");
  }
  return input;
}

// Built and checked on the first call, then shared by the three token benchmarks, even when the
// library calls them repeatedly to settle the iteration count. The Input is never deleted, so the
// reference holds until the process exits. If checked() throws, the static stays uninitialised and
// the next call tries again.
const Input& tokens() {
  static const Input& input = checked<TokenRow>(*new Input(token_rows()));
  return input;
}
const Input& models() {
  static const Input& input = checked<ModelRow>(*new Input(model_rows()));
  return input;
}
const Input& messages() {
  static const Input& input = checked<MessageRow>(*new Input(message_rows()));
  return input;
}

// ---- The benchmarks -----------------------------------------------------------------------

template <class T>
void strict(benchmark::State& state, const Input& input) {
  for (auto _ : state) {
    // The rows are destroyed at the end of each pass, inside the timed loop, so freeing them
    // counts toward the figure here just as it does in the other two readers.
    auto rows = zorvi::base::json::parse_record<std::vector<T>>(input.text);
    if (!rows) throw std::runtime_error(rows.error().to_string());
    benchmark::DoNotOptimize(rows);
  }
  // All three readers count the bytes of the unpadded text, which makes their bytes per second
  // directly comparable.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.text.size()));
}

template <class T>
void simd(benchmark::State& state, const Input& input) {
  // Kept outside the loop so that its buffers are reused; after the first pass the loop no longer
  // pays for allocating them.
  od::parser parser;
  for (auto _ : state) {
    auto rows = simd_read_all<T>(parser, input.padded);
    benchmark::DoNotOptimize(rows);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.text.size()));
}

// Needs no record type, as it stops at the tree; parse() throws on malformed text, so a failure
// cannot pass as a fast run.
void nlohmann_parse(benchmark::State& state, const Input& input) {
  for (auto _ : state) {
    nlohmann::json value = nlohmann::json::parse(input.text);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.text.size()));
}

// The argument tokens() is evaluated before strict() starts its loop, so generating and checking
// the input stays outside the timing. The same holds for the wrappers below.
void BM_TokensStrict(benchmark::State& s) { strict<TokenRow>(s, tokens()); }
void BM_TokensSimdjson(benchmark::State& s) { simd<TokenRow>(s, tokens()); }
void BM_TokensNlohmann(benchmark::State& s) { nlohmann_parse(s, tokens()); }
void BM_ModelsStrict(benchmark::State& s) { strict<ModelRow>(s, models()); }
void BM_ModelsSimdjson(benchmark::State& s) { simd<ModelRow>(s, models()); }
void BM_ModelsNlohmann(benchmark::State& s) { nlohmann_parse(s, models()); }
void BM_MessagesStrict(benchmark::State& s) { strict<MessageRow>(s, messages()); }
void BM_MessagesSimdjson(benchmark::State& s) { simd<MessageRow>(s, messages()); }
void BM_MessagesNlohmann(benchmark::State& s) { nlohmann_parse(s, messages()); }

BENCHMARK(BM_TokensStrict)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TokensSimdjson)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TokensNlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ModelsStrict)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ModelsSimdjson)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ModelsNlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MessagesStrict)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MessagesSimdjson)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MessagesNlohmann)->Unit(benchmark::kMillisecond);

}  // namespace
