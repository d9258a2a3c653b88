/*
 * Checks the declarative record readers from end to end by turning each outcome into one string.
 * Every sample type below has its own `read_json` and `write_json`, found by argument-dependent
 * lookup, so the helpers can parse a body or a value in memory as T, write it back compactly and
 * compare the text, or compare the error message instead. The expected messages include line and
 * column, so the tests also fix the moment at which a reader notices a fault, not just the fact
 * that it does.
 */
#include "base/json/record.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/writer.h"

namespace zorvi::base::json {
namespace {

// ---- Records shaped like the platform's -------------------------------------------------------

struct AgentGroup {
  std::int32_t group = 0;
  std::string title;
};
// The order of these calls is part of the format: it is the element order of the array form and
// the order in which missing fields are looked for. That is why `{}` reports `group` and not
// `title`.
bool read_json(Reader& r, AgentGroup& x) {
  return RecordReader(r, "AgentGroup").field("group", x.group).field("title", x.title).read();
}
void write_json(Writer& w, const AgentGroup& x) {
  RecordWriter(w).field("group", x.group).field("title", x.title).end();
}

// `kUnknown` has no entry in `kStepWords`, so reading reaches it only as the catch-all and writing
// finds no word for it.
enum class StepStatus { kPending, kDone, kUnknown };
constexpr EnumWord<StepStatus> kStepWords[] = {{"pending", StepStatus::kPending},
                                               {"done", StepStatus::kDone}};
// Passing `kUnknown` as the unlisted value makes words such as "Done" or "" read successfully. It
// covers words only: null, a number or an empty object still fails.
bool read_json(Reader& r, StepStatus& s) {
  return read_enum(r, s, kStepWords, StepStatus::kUnknown);
}
// `write_enum` returns false when the value has no word. The write must then be made to fail
// explicitly; the two names passed here are the ones that appear in the message as
// `StepStatus::Unknown`.
void write_json(Writer& w, StepStatus s) {
  if (!write_enum(w, s, kStepWords)) w.fail_unwritable_variant("StepStatus", "Unknown");
}

enum class SessionMode { kPlan, kManual, kAuto };
constexpr EnumWord<SessionMode> kModeWords[] = {
    {"plan", SessionMode::kPlan}, {"manual", SessionMode::kManual}, {"auto", SessionMode::kAuto}};
// There is no catch-all here, so an unlisted word is an error whose message lists `kModeWords` in
// array order.
bool read_json(Reader& r, SessionMode& m) { return read_enum(r, m, kModeWords); }
// The result can be ignored because all three enumerators have a word. An enumerator added without
// one would need the check that `StepStatus` has.
void write_json(Writer& w, SessionMode m) { write_enum(w, m, kModeWords); }

struct PlanStep {
  std::string title;
  StepStatus status = StepStatus::kPending;
  std::optional<std::string> note;
};
bool read_json(Reader& r, PlanStep& x) {
  return RecordReader(r, "PlanStep")
      .field("title", x.title)
      .field("status", x.status)
      .optional("note", x.note)
      .read();
}
// `field_if_set` leaves out an empty note, so a missing note and a null one are written alike.
void write_json(Writer& w, const PlanStep& x) {
  RecordWriter(w)
      .field("title", x.title)
      .field("status", x.status)
      .field_if_set("note", x.note)
      .end();
}

// Every presence rule, with defaulted fields before a required one.
struct Agent {
  std::string id;                       // required
  std::optional<std::string> terminal;  // optional
  std::vector<PlanStep> steps;          // defaulted
  std::optional<std::string> work;      // optional, defaulted
  std::uint32_t count = 0;              // required
  // The default is 3 and not 0, so a test can tell a value that was left alone from one that was
  // zeroed.
  std::uint64_t workers = 3;            // defaulted usize
};
// `count` is required but follows two defaulted fields, so the array form must reach its fifth
// element; only `workers` may then be left off. `workers` is given `read_usize` because its C++
// type alone would read as "u64" and change the wording of its errors.
bool read_json(Reader& r, Agent& x) {
  return RecordReader(r, "Agent")
      .field("id", x.id)
      .optional("terminal", x.terminal)
      .defaulted("steps", x.steps)
      .defaulted("work", x.work)
      .field("count", x.count)
      .defaulted("workers", x.workers, read_usize)
      .read();
}
// `terminal` is written even when it is none, as null, while empty `steps` and `work` are left
// out. The expected texts depend on that difference.
void write_json(Writer& w, const Agent& x) {
  RecordWriter(w)
      .field("id", x.id)
      .field("terminal", x.terminal)
      .field_if_not_empty("steps", x.steps)
      .field_if_set("work", x.work)
      .field("count", x.count)
      .field("workers", x.workers)
      .end();
}

struct Panel {
  std::vector<AgentGroup> rows;
  bool unreadable = false;
};
bool read_json(Reader& r, Panel& x) {
  return RecordReader(r, "Panel").field("rows", x.rows).field("unreadable", x.unreadable).read();
}
void write_json(Writer& w, const Panel& x) {
  RecordWriter(w).field("rows", x.rows).field("unreadable", x.unreadable).end();
}

struct Holder {
  nlohmann::json value;
  std::map<std::string, std::int32_t> counts;
  std::string raw;
};
// The lambda for `raw` can convert to a plain function pointer because it captures nothing, and
// because the parameter is wrapped in `std::type_identity_t`, which leaves T to be deduced from
// `x.raw` alone. A capturing lambda would not compile here.
bool read_json(Reader& r, Holder& x) {
  return RecordReader(r, "Holder")
      .field("value", x.value)
      .defaulted("counts", x.counts)
      .defaulted("raw", x.raw, [](Reader& in, std::string& out) { return in.read_raw(out); })
      .read();
}
void write_json(Writer& w, const Holder& x) {
  RecordWriter(w).field("value", x.value).field("counts", x.counts).field("raw", x.raw).end();
}

struct Rules {
  std::vector<std::string> read;
  std::vector<std::string> write;
};
// `deny_unknown_fields()` only sets a flag, so its place in the chain does not matter as long as
// it comes before `read()`.
bool read_json(Reader& r, Rules& x) {
  return RecordReader(r, "Rules")
      .defaulted("read", x.read)
      .defaulted("write", x.write)
      .deny_unknown_fields()
      .read();
}
void write_json(Writer& w, const Rules& x) {
  RecordWriter(w).field("read", x.read).field("write", x.write).end();
}

// A vector may be declared with an element type that is still incomplete, which lets the record
// contain itself.
struct Node {
  std::vector<Node> children;
};
// Recursion runs through `read_list`, which calls this function again for each child. Every `Node`
// in the array of its parent opens two JSON levels, its object and its `children` array, which
// matters for the nesting limit tested below.
bool read_json(Reader& r, Node& x) {
  return RecordReader(r, "Node").defaulted("children", x.children).read();
}
void write_json(Writer& w, const Node& x) { RecordWriter(w).field("children", x.children).end(); }

// An internally tagged choice.
struct WideningLine {
  std::string allows;
  std::string example;
};
bool read_json(Reader& r, WideningLine& x) {
  return RecordReader(r, "WideningLine")
      .field("allows", x.allows)
      .field("example", x.example)
      .read();
}
void write_json(Writer& w, const WideningLine& x) {
  RecordWriter(w).field("allows", x.allows).field("example", x.example).end();
}
struct Applied {
  std::int32_t version = 0;
};
struct AwaitingApproval {
  std::string proposal_id;
  std::vector<WideningLine> widenings;
};
// A default-constructed outcome holds `Applied` with version 0, since a variant starts with its
// first alternative.
struct ProposalOutcome {
  std::variant<Applied, AwaitingApproval> variant;
};
// The position of a word is the index handed to the callback in `read_json` below, so reordering
// the words means changing that callback too.
constexpr std::string_view kStatusWords[] = {"applied", "awaiting_approval"};
bool read_json(Reader& r, ProposalOutcome& out) {
  // The callback is passed on as a pointer to this temporary lambda. That works because the
  // temporary lives until the whole call returns, and so does `out`, which it captures by
  // reference.
  return read_tagged(r, "ProposalOutcome", "status", kStatusWords,
                     [&](std::size_t index, Reader& content) {
                       // Index 0 is "applied". The only other index is 1, because a tag that is
                       // not listed fails before the callback is called, so the code after this
                       // block needs no test of its own.
                       if (index == 0) {
                         Applied a;
                         // The two names give "struct variant ProposalOutcome::Applied" in length
                         // errors. `content` no longer holds the tag, so `["applied"]` counts as
                         // length 0 against 1 element.
                         if (!RecordReader::variant(content, "ProposalOutcome", "Applied")
                                  .field("version", a.version)
                                  .read()) {
                           return false;
                         }
                         out.variant = a;
                         return true;
                       }
                       AwaitingApproval a;
                       if (!RecordReader::variant(content, "ProposalOutcome", "AwaitingApproval")
                                .field("proposal_id", a.proposal_id)
                                .field("widenings", a.widenings)
                                .read()) {
                         return false;
                       }
                       // `out` is assigned only after the whole variant has been read, so a failed
                       // read leaves the earlier alternative in place.
                       out.variant = std::move(a);
                       return true;
                     });
}
// The tag is written as an ordinary first member beside the variant's own fields, which is the
// flat shape that `read_json` accepts.
void write_json(Writer& w, const ProposalOutcome& x) {
  if (const auto* a = std::get_if<Applied>(&x.variant)) {
    RecordWriter(w).field("status", "applied").field("version", a->version).end();
    return;
  }
  // With two alternatives, a null from `get_if<Applied>` leaves only this one. A third alternative
  // without a branch of its own would make `std::get` throw `std::bad_variant_access`.
  const auto& a = std::get<AwaitingApproval>(x.variant);
  RecordWriter(w)
      .field("status", "awaiting_approval")
      .field("proposal_id", a.proposal_id)
      .field("widenings", a.widenings)
      .end();
}

// Records read from values held in memory.
struct Icon {
  std::string src;
  std::optional<std::string> mime_type;
  std::optional<std::vector<std::string>> sizes;
};
// The strings given here are the keys of the input; the member names play no part, so `mimeType`
// fills `mime_type`.
bool read_json(Reader& r, Icon& x) {
  return RecordReader(r, "Icon")
      .field("src", x.src)
      .optional("mimeType", x.mime_type)
      .optional("sizes", x.sizes)
      .read();
}
void write_json(Writer& w, const Icon& x) {
  RecordWriter(w)
      .field("src", x.src)
      .field_if_set("mimeType", x.mime_type)
      .field_if_set("sizes", x.sizes)
      .end();
}
struct Tool {
  std::string name;
  std::optional<std::string> title;
};
bool read_json(Reader& r, Tool& x) {
  return RecordReader(r, "Tool").field("name", x.name).optional("title", x.title).read();
}
void write_json(Writer& w, const Tool& x) {
  RecordWriter(w).field("name", x.name).field_if_set("title", x.title).end();
}
struct LoggingCapability {};
// With no fields bound, `read()` still checks the form of the input, so null is refused. The
// record parameter is unnamed because there is nothing to fill.
bool read_json(Reader& r, LoggingCapability&) {
  return RecordReader(r, "LoggingCapability").read();
}
void write_json(Writer& w, const LoggingCapability&) { RecordWriter(w).end(); }

// ---- Helpers ----------------------------------------------------------------------------------

template <class T>
std::string describe(const Result<T>& read) {
  // The prefix tells the three outcomes apart: "=" starts a value that was read and written back,
  // "write failed: " marks a value that was read but could not be written, and a bare message is a
  // reading error.
  if (!read) return read.error().to_string();
  const Result<std::string> text = write_compact(*read);
  return text ? "=" + *text : "write failed: " + text.error().to_string();
}

// Reads through `read<T>`, so T can be a record, an enumeration or a vector of records.
template <class T>
std::string record_outcome(std::string_view body, ReadOptions options = {}) {
  return describe(parse_record<T>(body, options));
}

template <class T>
std::string value_outcome(std::string_view json_text) {
  // `nlohmann::json::parse` throws on malformed text, so the inputs here must be well-formed JSON;
  // only faults found by the record reader come back as a string. The parsed temporary lives until
  // the end of the full expression, which covers the whole read.
  return describe(parse_value<T>(nlohmann::json::parse(json_text)));
}

// Both members are views and own no text. The cases are built from string literals, which outlive
// the check.
struct RecordCase {
  std::string_view input;
  std::string_view expected;
};

template <class T>
void check(const std::vector<RecordCase>& cases) {
  // `EXPECT_EQ` does not stop the loop, so one run shows every failing case. The input is streamed
  // into the message because all cases share this source line.
  for (const RecordCase& c : cases) EXPECT_EQ(record_outcome<T>(c.input), c.expected) << c.input;
}

// Repeats `open`, adds `middle`, then repeats `close`: "[", 2, "" and "]" give `[[]]`. `levels`
// counts repetitions and not JSON levels, and `close` must already be in closing order, as "]}" is
// for `{"children":[`.
std::string deeply_nested(std::string_view open, int levels, std::string_view middle,
                          std::string_view close) {
  std::string s;
  for (int i = 0; i < levels; ++i) s += open;
  s += middle;
  for (int i = 0; i < levels; ++i) s += close;
  return s;
}

// ---- Object and array forms -------------------------------------------------------------------

TEST(JsonRecord, ObjectForm) {
  // A refused scalar is reported at its last character: in `{"title":5,` the 5 is column 10. A
  // repeated key is reported at its closing quote, column 18 for the second `group`, and a missing
  // field at the closing brace. 2147483648 is one more than the largest i32, so it is an invalid
  // value, while 1.0 is an invalid type even though it is a whole number.
  check<AgentGroup>({
      {R"({"group":1,"title":"A","extra":[{"x":null}]})", R"(={"group":1,"title":"A"})"},
      // Unknown keys anywhere, repeated, any well-formed value.
      {R"({"x":1,"title":"A","x":{"y":[true,null]},"group":1})", R"(={"group":1,"title":"A"})"},
      {R"( {"title" : "A" ,
           "group" : -7 } )",
       R"(={"group":-7,"title":"A"})"},
      // A skipped value is still checked.
      {R"({"group":1,"title":"A","extra":[1,}})", "expected value at line 1 column 35"},
      // Keys match byte for byte.
      {R"({"Group":1,"title":"A"})", "missing field `group` at line 1 column 23"},
      {R"({"title":"A"})", "missing field `group` at line 1 column 13"},
      {"{}", "missing field `group` at line 1 column 2"},
      // A repeated key fails before its second value is read, equal or not.
      {R"({"group":1,"group":1,"title":"A"})", "duplicate field `group` at line 1 column 18"},
      {R"({"title":"A","group":1,"title":null})", "duplicate field `title` at line 1 column 30"},
      // A wrong value is reported at its own place, before anything later.
      {R"({"title":5,"group":"x"})",
       "invalid type: integer `5`, expected a string at line 1 column 10"},
      {R"({"group":2147483648,"title":"A"})",
       "invalid value: integer `2147483648`, expected i32 at line 1 column 19"},
      {R"({"group":1.0,"title":"A"})",
       "invalid type: floating point `1.0`, expected i32 at line 1 column 12"},
      {R"({"group":1,"title":null})", "invalid type: null, expected a string at line 1 column 23"},
      {"null", "invalid type: null, expected struct AgentGroup at line 1 column 4"},
      {R"("g")", "invalid type: string \"g\", expected struct AgentGroup at line 1 column 3"},
      {"true", "invalid type: boolean `true`, expected struct AgentGroup at line 1 column 4"},
      {"}", "expected value at line 1 column 1"},
      {R"({"group":1,"title":"A"} x)", "trailing characters at line 1 column 25"},
      {R"({"group":1,"title":"A"}{})", "trailing characters at line 1 column 24"},
  });
}

TEST(JsonRecord, ArrayForm) {
  // Too few elements are noticed at the closing bracket, column 3 in `[1]`, and too many at the
  // first extra element, column 8 in `[1,"A",3]`. A comma followed directly by the bracket is a
  // different fault, with its own message.
  check<AgentGroup>({
      {R"([1,"A"])", R"(={"group":1,"title":"A"})"},
      {"[1]", "invalid length 1, expected struct AgentGroup with 2 elements at line 1 column 3"},
      {"[]", "invalid length 0, expected struct AgentGroup with 2 elements at line 1 column 2"},
      {R"([1,"A",3])", "trailing characters at line 1 column 8"},
      {R"([1,"A",])", "trailing comma at line 1 column 8"},
      {R"([1,"A")", "EOF while parsing a list at line 1 column 6"},
  });
  // The first element is itself a list, so these cases show that the length counts only the outer
  // array: `[[]]` has length 1 and fails at its last bracket.
  check<Panel>({
      {R"([[],true])", R"(={"rows":[],"unreadable":true})"},
      {"[[]]", "invalid length 1, expected struct Panel with 2 elements at line 1 column 4"},
      {R"([[],true,1])", "trailing characters at line 1 column 10"},
  });
}

// Required, optional, defaulted and optional-defaulted fields in both forms.
TEST(JsonRecord, PresenceRules) {
  // Three spellings must give this same text: keys left out, optional keys given as null, and an
  // array that stops after `count`. `workers` shows its default of 3 in each.
  constexpr std::string_view kMinimal = R"(={"id":"a","terminal":null,"count":1,"workers":3})";
  // In `["a",null]` the reader takes `id` and `terminal`, lets `steps` and `work` keep their
  // defaults, and stops at the required `count`, which has index 4; hence length 4. In `["a"]` it
  // already stops at `terminal`, index 1, because an optional field must be present in the array
  // form.
  check<Agent>({
      {R"({"id":"a","count":1})", kMinimal},
      {R"({"id":"a","count":1,"work":null,"terminal":null})", kMinimal},
      {R"(["a",null,[],null,1])", kMinimal},
      // Defaulted fields may be left out at the end of the array form, optional ones may not;
      // the position counts the defaulted fields skipped over.
      {R"(["a",null])",
       "invalid length 4, expected struct Agent with 6 elements at line 1 column 10"},
      {R"(["a"])", "invalid length 1, expected struct Agent with 6 elements at line 1 column 5"},
      {R"(["a",null,[],null,1,7,8])", "trailing characters at line 1 column 23"},
      // Null is refused for defaulted fields whose kind is not optional.
      {R"({"id":"a","count":1,"steps":null})",
       "invalid type: null, expected a sequence at line 1 column 32"},
      {R"({"id":"a","count":1,"workers":null})",
       "invalid type: null, expected usize at line 1 column 34"},
      {R"({"id":"a","count":1,"workers":-1})",
       "invalid value: integer `-1`, expected usize at line 1 column 32"},
      {R"({"id":"a","count":1,"work":"w","steps":[["s","done",null]],"terminal":"t","workers":9})",
       R"(={"id":"a","terminal":"t","steps":[{"title":"s","status":"done"}],"work":"w","count":1,"workers":9})"},
      // Nested records report places against the whole body.
      {R"({"id":"a","count":1,"steps":[{"title":"s","status":"done"},{"title":5}]})",
       "invalid type: integer `5`, expected a string at line 1 column 69"},
      {"{\n \"id\": \"a\",\n \"count\": 1,\n \"steps\": [\n  {\"title\": \"s\"}\n ]\n}",
       "missing field `status` at line 5 column 16"},
  });
  // A repeat is judged by whether the key was seen, not by whether the target holds a value: the
  // first `note` is null and leaves it empty, yet the second one still fails.
  check<PlanStep>({
      {R"({"title":"t","status":"done"})", R"(={"title":"t","status":"done"})"},
      {R"({"title":"t","status":"done","note":null})", R"(={"title":"t","status":"done"})"},
      {R"({"note":null,"title":"t","status":"done","note":"x"})",
       "duplicate field `note` at line 1 column 47"},
      {R"(["t","done"])",
       "invalid length 2, expected struct PlanStep with 3 elements at line 1 "
       "column 12"},
      {R"(["t","done",null])", R"(={"title":"t","status":"done"})"},
  });
  // `unreadable` starts as false, but a required field gets no credit for its default: leaving it
  // out fails, while an explicit false is accepted.
  check<Panel>({
      {R"({"unreadable":false,"x":1,"rows":[[1,"A"]]})",
       R"(={"rows":[{"group":1,"title":"A"}],"unreadable":false})"},
      {R"({"Rows":[],"unreadable":true})", "missing field `rows` at line 1 column 29"},
      {R"({"rows":[]})", "missing field `unreadable` at line 1 column 11"},
      {R"({"rows":[],"rows":[]})", "duplicate field `rows` at line 1 column 17"},
      {R"({"rows":null,"unreadable":true})",
       "invalid type: null, expected a sequence at line 1 column 12"},
      {R"({"rows":[],"unreadable":null})",
       "invalid type: null, expected a boolean at line 1 column 28"},
  });
}

TEST(JsonRecord, Enumerations) {
  // The "write failed: " prefix shows that the unlisted word was read without error and only the
  // writing refused it. Inputs that hold no word at all fail in the reader, so the catch-all never
  // hides a wrong type.
  check<PlanStep>({
      {R"(["t",{"done":null},"n"])", R"(={"title":"t","status":"done","note":"n"})"},
      // Unlisted words read as the catch-all, which cannot be written back.
      {R"(["t","Done",null])",
       "write failed: the enum variant StepStatus::Unknown cannot be serialized"},
      {R"(["t","",null])",
       "write failed: the enum variant StepStatus::Unknown cannot be serialized"},
      {R"(["t",{"done":1},null])", "invalid type: integer `1`, expected unit at line 1 column 14"},
      {R"(["t",null,null])", "expected value at line 1 column 6"},
      {R"(["t",{},null])", "expected value at line 1 column 7"},
      {R"(["t",{"done":null,"pending":null},null])", "expected value at line 1 column 17"},
      {R"(["t",5,null])", "expected value at line 1 column 6"},
      {R"(["t",["done"],null])", "expected value at line 1 column 6"},
  });
  // In the object form the unlisted word fails at column 7, the closing quote of the key, so the
  // word is checked before its value is read.
  check<SessionMode>({
      {R"("auto")", R"(="auto")"},
      {R"({"manual":null})", R"(="manual")"},
      {R"("Plan")",
       "unknown variant `Plan`, expected one of `plan`, `manual`, `auto` at line 1 column 6"},
      {R"({"Plan":null})",
       "unknown variant `Plan`, expected one of `plan`, `manual`, `auto` at line 1 column 7"},
  });
  // With `withhold_strings` the word from the input disappears from the message, while the listed
  // words and the place stay. Column 13 is the closing quote of the 13-byte string.
  EXPECT_EQ(record_outcome<SessionMode>(R"("zorvi_pat_x")", {.withhold_strings = true}),
            "unknown variant, expected one of `plan`, `manual`, `auto` at line 1 column 13");
}

TEST(JsonRecord, FreeFormRawAndMapFields) {
  check<Holder>({
      {R"({"value":{"b":[1,2.0,-0.0]},"raw":{"x" : "\u0041"},"counts":{"z":1,"a":2}})",
       R"(={"value":{"b":[1,2.0,-0.0]},"counts":{"a":2,"z":1},"raw":"{\"x\" : \"\\u0041\"}"})"},
      {R"({"value":null})", R"(={"value":null,"counts":{},"raw":""})"},
      {R"({"counts":[]})", "invalid type: sequence, expected a map at line 1 column 10"},
      {R"({"raw":1})", "missing field `value` at line 1 column 9"},
  });
}

TEST(JsonRecord, UnknownFieldsRefusedWhenAsked) {
  // The unknown key is refused at its closing quote, column 18, before its value is looked at.
  check<Rules>({
      {R"({"write":["a"]})", R"(={"read":[],"write":["a"]})"},
      {R"({"read":[],"bogus":1})",
       "unknown field `bogus`, expected `read` or `write` at line 1 column 18"},
  });
}

// ---- Nesting ----------------------------------------------------------------------------------

TEST(JsonRecord, DeepNestingFailsCleanly) {
  // A value under an unknown key counts levels as a read one: up to the limit it is skipped,
  // beyond it the record fails where the limit is passed.
  EXPECT_EQ(record_outcome<AgentGroup>(R"({"group":1,"deep":)" + deeply_nested("[", 126, "", "]") +
                                       R"(,"title":"A"})"),
            R"(={"group":1,"title":"A"})");
  // The record's own object is the first level, so 126 arrays make 127 levels and still pass. The
  // prefix is 18 bytes long and the 127th bracket, at column 18 + 127 = 145, would open level 128.
  EXPECT_EQ(record_outcome<AgentGroup>(R"({"group":1,"deep":)" +
                                       deeply_nested("[", 100000, "", "]") + R"(,"title":"A"})"),
            "recursion limit exceeded at line 1 column 145");
  // The same limit with objects: 8 bytes of prefix, 126 openings of 5 bytes each, then the brace
  // that fails at 8 + 630 + 1 = 639.
  EXPECT_EQ(
      record_outcome<AgentGroup>(R"({"deep":)" + deeply_nested(R"({"a":)", 100000, "1", "}") + "}"),
      "recursion limit exceeded at line 1 column 639");
  // Declared values count levels: a free-form field, a recursive record.
  EXPECT_EQ(record_outcome<Holder>(R"({"value":)" + deeply_nested("[", 100000, "", "]") + "}"),
            "recursion limit exceeded at line 1 column 136");
  // 63 nodes open 2 levels each, 126 in all, which is within the limit; a 64th node with its own
  // array would reach 128.
  EXPECT_EQ(record_outcome<Node>(deeply_nested(R"({"children":[)", 63, "", "]}")),
            "=" + deeply_nested(R"({"children":[)", 63, "", "]}"));
  // Each opening is 13 bytes, and the bracket of the 64th node is the 128th level: 64 * 13 = 832.
  EXPECT_EQ(record_outcome<Node>(deeply_nested(R"({"children":[)", 100000, "", "]}")),
            "recursion limit exceeded at line 1 column 832");
  // Members that are only buffered count levels as well, and because the fault arises while
  // buffering it still carries a place: 24 bytes of prefix + 127 = 151.
  EXPECT_EQ(record_outcome<ProposalOutcome>(R"({"status":"applied","x":)" +
                                            deeply_nested("[", 100000, "", "]") + "}"),
            "recursion limit exceeded at line 1 column 151");
}

// ---- Tagged choices ---------------------------------------------------------------------------

TEST(JsonRecord, TaggedChoice) {
  // Reading has two stages: the input is walked once to find the tag and buffer the rest, then the
  // variant reads that buffer. A place in the message therefore tells which stage failed. The
  // repeated `version` passes the first stage and is caught only in the second, so it has none.
  // Lengths in the second stage leave out the tag: `["applied",7,8]` has length 2.
  check<ProposalOutcome>({
      {R"({"status":"applied","version":7})", R"(={"status":"applied","version":7})"},
      // The tag may stand anywhere; other members of any shape are dropped.
      {R"({"version":7,"extra":{"a":[1,{}]},"status":"applied"})",
       R"(={"status":"applied","version":7})"},
      {R"({"proposal_id":"p","status":"awaiting_approval","widenings":[]})",
       R"(={"status":"awaiting_approval","proposal_id":"p","widenings":[]})"},
      {R"({"status":"awaiting_approval","proposal_id":"p","widenings":[["a","b"],{"example":"d","allows":"c"}]})",
       R"(={"status":"awaiting_approval","proposal_id":"p","widenings":[{"allows":"a","example":"b"},{"allows":"c","example":"d"}]})"},
      // Faults in the tag carry their place.
      {R"({"status":"Applied"})",
       "unknown variant `Applied`, expected `applied` or `awaiting_approval` at line 1 column 19"},
      {R"({"status":5})",
       "invalid type: integer `5`, expected variant identifier at line 1 "
       "column 11"},
      {R"({"version":7})", "missing field `status` at line 1 column 13"},
      {R"({"status":"applied","status":"applied"})",
       "duplicate field `status` at line 1 column 28"},
      {"null",
       "invalid type: null, expected internally tagged enum ProposalOutcome at line 1 "
       "column 4"},
      // Faults in the variant's fields, read from the buffered members, carry none.
      {R"({"status":"awaiting_approval","proposal_id":"p"})", "missing field `widenings`"},
      {R"({"status":"awaiting_approval"})", "missing field `proposal_id`"},
      {R"({"status":"applied","version":1.5})", "invalid type: floating point `1.5`, expected i32"},
      {R"({"version":3000000000,"status":"applied"})",
       "invalid value: integer `3000000000`, expected i32"},
      {R"({"status":"applied","version":7,"version":8})", "duplicate field `version`"},
      {R"({"status":"awaiting_approval","proposal_id":"p","widenings":[["a","b","c"]]})",
       "invalid length 3, expected 2 elements in sequence"},
      {R"({"status":"awaiting_approval","proposal_id":"p","widenings":[["a"]]})",
       "invalid length 1, expected struct WideningLine with 2 elements"},
      {R"({"status":"awaiting_approval","proposal_id":"p","widenings":{}})",
       "invalid type: map, expected a sequence"},
      // A buffered member must still be well-formed JSON, checked in place.
      {R"({"status":"applied","x":[1,],"version":1})", "trailing comma at line 1 column 28"},
      // The array form: the tag first, then the variant's fields.
      {R"(["applied",7])", R"(={"status":"applied","version":7})"},
      {R"(["awaiting_approval","p",[]])",
       R"(={"status":"awaiting_approval","proposal_id":"p","widenings":[]})"},
      {"[]", "missing field `status` at line 1 column 2"},
      {R"(["applied"])",
       "invalid length 0, expected struct variant ProposalOutcome::Applied with 1 element"},
      {R"(["awaiting_approval","p"])",
       "invalid length 1, expected struct variant ProposalOutcome::AwaitingApproval with 2 "
       "elements"},
      {R"(["applied",7,8])", "invalid length 2, expected 1 element in sequence"},
      {R"(["awaiting_approval","p",[],1])", "invalid length 3, expected 2 elements in sequence"},
  });
}

// ---- Values held in memory --------------------------------------------------------------------

TEST(JsonRecord, FromValueInMemory) {
  EXPECT_EQ(value_outcome<Icon>(R"(["s",null,null])"), R"(={"src":"s"})");
  EXPECT_EQ(value_outcome<Icon>(R"(["s"])"),
            "invalid length 1, expected struct Icon with 3 elements");
  // A held array knows its size, so the whole length, 4, is reported, where the same excess in
  // text gives "trailing characters" at the extra element.
  EXPECT_EQ(value_outcome<Icon>(R"(["s",null,null,null])"),
            "invalid length 4, expected fewer elements in array");
  EXPECT_EQ(value_outcome<Icon>(R"({"src":"s","sizes":["1",3]})"),
            "invalid type: integer `3`, expected a string");
  EXPECT_EQ(value_outcome<Icon>(R"({"mimeType":"image/png"})"), "missing field `src`");
  // Keys come in ascending byte order: `name` is read before `title`.
  EXPECT_EQ(value_outcome<Tool>(R"({"title":7,"name":5})"),
            "invalid type: integer `5`, expected a string");
  // `name` is missing too, but missing fields are looked for only after the last member, and the
  // wrong `title` has failed by then.
  EXPECT_EQ(value_outcome<Tool>(R"({"title":7})"), "invalid type: integer `7`, expected a string");
  EXPECT_EQ(value_outcome<Tool>(R"({"name":"n","title":null,"execution":{}})"), R"(={"name":"n"})");
  // A record without fields takes any object and only the empty array.
  EXPECT_EQ(value_outcome<LoggingCapability>(R"({"a":1})"), "={}");
  EXPECT_EQ(value_outcome<LoggingCapability>("[]"), "={}");
  EXPECT_EQ(value_outcome<LoggingCapability>("[1]"),
            "invalid length 1, expected fewer elements in array");
  EXPECT_EQ(value_outcome<LoggingCapability>("null"),
            "invalid type: null, expected struct LoggingCapability");
}

TEST(JsonRecord, ListBodies) {
  // Each element chooses its own form, so array and object records can be mixed in one list.
  EXPECT_EQ(record_outcome<std::vector<AgentGroup>>(R"([[1,"A"],{"group":2,"title":"B"}])"),
            R"(=[{"group":1,"title":"A"},{"group":2,"title":"B"}])");
  EXPECT_EQ(record_outcome<std::vector<AgentGroup>>("[]"), "=[]");
  // Column 0 means that the opening brace was not yet consumed when the type was refused. A
  // refused scalar is consumed first, which is why null for an `AgentGroup` gives column 4.
  EXPECT_EQ(record_outcome<std::vector<AgentGroup>>(R"({"group":1})"),
            "invalid type: map, expected a sequence at line 1 column 0");
  // The place is the closing bracket of the short inner record, column 12, not that of the list.
  EXPECT_EQ(record_outcome<std::vector<AgentGroup>>(R"([[1,"A"],[2]])"),
            "invalid length 1, expected struct AgentGroup with 2 elements at line 1 column 12");
}

TEST(JsonRecord, CustomReadersThatFailMustSayWhy) {
  // This reader returns false without recording any error on the `Reader`. `parse_record` then
  // asks for an error that does not exist, which must surface as a `std::logic_error` and not as
  // an empty message.
  const auto silent = [](Reader&, AgentGroup&) { return false; };
  EXPECT_THROW((void)parse_record<AgentGroup>("{}", silent), std::logic_error);
}

}  // namespace
}  // namespace zorvi::base::json
