/*
 * Pins down the JSON form of a policy both ways: to_json must give exact text, and
 * parse_record<Policy> must give an exact Policy or an exact fault message. Reading goes through
 * two helpers, one for texts that should be accepted and one that turns the outcome into a string,
 * so that tables of cases can be compared in a loop. A worked example, kept once as text and once
 * as a built Policy, ties writing and reading together. The last test nests a policy in a bigger
 * record, where fault positions must count from the start of the whole text.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/json/json.h"
#include "sandbox/policy.h"

namespace zorvi::sandbox {
namespace {

// Compared byte for byte with to_json, so key order and the absence of white space matter here. It
// also spells out values that worked_example leaves at their defaults, the write folder and
// max_open_files 4096; a change to either default must be made here too.
constexpr std::string_view kWorkedExample =
    R"({"files":{"read":[],"write":["{workspace}"]},)"
    R"("network":{"direct":["10.0.0.5:22"],"http":[{"host":"10.0.0.9","port":8443,"methods":["GET","POST"],"path":"/api/"}]},)"
    R"("process":{"max_processes":64,"max_open_files":4096,"memory_bytes":1048576,"gpu":false}})";

// The Policy that kWorkedExample describes. Only members that differ from the defaults are set, so
// files.write and max_open_files must keep matching the text through Policy's own defaults.
Policy worked_example() {
  Policy p;
  // The result is dereferenced without a test, so the literal has to be an address that parses.
  p.network.direct = {*parse_socket_address("10.0.0.5:22")};
  HttpRule rule;
  rule.host = HostPattern::exact("10.0.0.9");
  rule.port = 8443;
  rule.methods = MethodSet{"GET", "POST"};
  rule.path = "/api/";
  p.network.http = {rule};
  p.process.max_processes = 64;
  p.process.memory_bytes = 1048576;
  return p;
}

// Written text and constant must agree exactly; the reading tests then use the same pair in the
// other direction.
TEST(PolicyToJson, WorkedExample) { EXPECT_EQ(worked_example().to_json(), kWorkedExample); }

// Members with a default are written even when nobody set them: port 443, path "/", max_processes
// 1024. The optional ones, methods, credential and memory_bytes, have no value here and so leave
// no key behind.
TEST(PolicyToJson, DefaultsAreWrittenInFull) {
  Policy p;
  HttpRule rule;
  rule.host = HostPattern::exact("10.0.0.9");
  p.network.http = {rule};
  EXPECT_EQ(
      p.to_json(),
      R"({"files":{"read":[],"write":["{workspace}"]},"network":{"direct":[],"http":[{"host":"10.0.0.9","port":443,"path":"/"}]},"process":{"max_processes":1024,"max_open_files":4096,"gpu":false}})");
}

// Covers each branch of the string writer and the two cases the worked example lacks: a credential
// that is set and a write list that is empty.
TEST(PolicyToJson, EscapesAndOptionalMembers) {
  Policy p;
  p.files.read = {Folder::at("/q\"b\\s\b\t\n\f\r\x1b\x7f/é"), Folder::at("/bad\xff")};
  // An emptied list must be written as [], since leaving the key out would bring the workspace
  // default back on reading.
  p.files.write = {};
  HttpRule rule;
  // The pattern is built from the bare domain; the "*." in front appears only in the written form.
  rule.host = HostPattern::wildcard("example.com");
  rule.credential = "key";
  p.network.http = {rule};
  p.process.gpu = true;
  EXPECT_EQ(p.to_json(),
            "{\"files\":{\"read\":[\"/q\\\"b\\\\s\\b\\t\\n\\f\\r\\u001b\x7f/é\","
            "\"/bad\xEF\xBF\xBD\"],\"write\":[]},\"network\":{\"direct\":[],\"http\":["
            "{\"host\":\"*.example.com\",\"port\":443,\"path\":\"/\",\"credential\":\"key\"}]},"
            "\"process\":{\"max_processes\":1024,\"max_open_files\":4096,\"gpu\":true}}");
}

// Reads a text that should be accepted. A fault fails the test with the text and the message, then
// a default Policy is returned so that the remaining cases still run. The error is touched only in
// the failure message, which gtest evaluates only when the check fails.
Policy read_ok(std::string_view text) {
  auto policy = base::json::parse_record<Policy>(text);
  EXPECT_TRUE(policy) << text << "\n" << policy.error().to_string();
  return policy.value_or(Policy{});
}

// Gives the fault as text. An input that is wrongly accepted yields "read fine", which shows up as
// an ordinary mismatch in the table instead of a call to error() on a result that holds a value.
std::string read_fault(std::string_view text) {
  const auto policy = base::json::parse_record<Policy>(text);
  return policy ? std::string("read fine") : policy.error().to_string();
}

// The second text leaves out files and max_open_files, which the defaults fill in, and gives the
// methods as "POST" and "get". It still equals the worked example because methods are put in upper
// case and held as a set.
TEST(PolicyFromJson, WorkedExampleReadsBack) {
  EXPECT_EQ(read_ok(kWorkedExample), worked_example());
  // Members in another order, white space between tokens, null credential.
  EXPECT_EQ(read_ok(R"( { "process" : {"gpu":false, "memory_bytes":1048576, "max_processes":64},
      "network": {"http": [{"path":"/api/","methods":["POST","get"],"credential":null,
                            "port":8443,"host":"10.0.0.9"}], "direct":["10.0.0.5:22"]} } )"),
            worked_example());
}

// Pairs accepted texts with the Policy they must give. Absent keys keep their defaults, and each
// record may also be given as an array of its values in declaration order, cut short where the
// rest should stay default.
TEST(PolicyFromJson, ReadsValuesAndDefaults) {
  // Builds an expected Policy by changing a default one, so each case names only what its text
  // alters.
  const auto with = [](auto change) {
    Policy p;
    change(p);
    return p;
  };
  HttpRule host_only;
  host_only.host = HostPattern::exact("10.0.0.9");
  // "{}" and "[]" both mean a policy with nothing given. An empty write list is different from an
  // absent one: it clears the workspace default.
  const struct {
    std::string text;
    Policy expected;
  } cases[] = {
      {"{}", Policy{}},
      {"[]", Policy{}},
      {R"({"files":{},"network":{},"process":{}})", Policy{}},
      {R"({"process":{"memory_bytes":null}})", Policy{}},
      {R"({"files":{"read":[]}})", Policy{}},
      {R"({"files":{"write":[]}})", with([](Policy& p) { p.files.write.clear(); })},
      {R"({"network":{"http":[{"host":"10.0.0.9"}]}})",
       with([&](Policy& p) { p.network.http = {host_only}; })},
      {R"({"network":{"http":[["10.0.0.9"]]}})",
       with([&](Policy& p) { p.network.http = {host_only}; })},
      {R"({"network":{"http":[{"host":"h","methods":["get","GET"]}]}})", with([](Policy& p) {
         HttpRule r;
         r.host = HostPattern::exact("h");
         // "get" and "GET" are the same method once in upper case, so two entries become one.
         r.methods = MethodSet{"GET"};
         p.network.http = {r};
       })},
      {R"([[["/a","/a"],["/b"]],[["1.2.3.4:0","1.2.3.4:0"]],[0,0,0,true]])", with([](Policy& p) {
         // The text is arrays all the way down: files, network, process, and within them read then
         // write, direct then http. Repeated folders and addresses are kept as given, unlike
         // repeated methods.
         p.files = {{Folder::at("/a"), Folder::at("/a")}, {Folder::at("/b")}};
         p.network.direct = {*parse_socket_address("1.2.3.4:0"),
                             *parse_socket_address("1.2.3.4:0")};
         // Zero is an accepted limit, and a memory_bytes of 0 is a value that is set, not the same
         // as null or absent.
         p.process = {0, 0, 0, true};
       })},
      {R"({"network":{"direct":["10.0.0.5:0080"],"http":[{"host":"h","port":0}]}})",
       with([](Policy& p) {
         p.network.direct = {*parse_socket_address("10.0.0.5:80")};
         HttpRule r;
         r.host = HostPattern::exact("h");
         // Port 0 is within u16 and is not refused.
         r.port = 0;
         p.network.http = {r};
       })},
      {R"({"process":{"max_open_files":18446744073709551615,"memory_bytes":18446744073709551615}})",
       with([](Policy& p) {
         // This is the largest u64 and must be read without loss. One more, 18446744073709551616,
         // is a fault in the table below.
         p.process.max_open_files = 18446744073709551615u;
         p.process.memory_bytes = 18446744073709551615u;
       })},
  };
  for (const auto& c : cases) EXPECT_EQ(read_ok(c.text), c.expected) << c.text;
}

// Reading null and writing back gives no key at all, so null and absent cannot be told apart after
// a round trip.
TEST(PolicyFromJson, NullableMembersAreLeftOutWhenWritten) {
  EXPECT_EQ(
      read_ok(
          R"({"network":{"http":[{"host":"10.0.0.9","credential":null}]},"process":{"memory_bytes":null}})")
          .to_json(),
      R"({"files":{"read":[],"write":["{workspace}"]},"network":{"direct":[],"http":[{"host":"10.0.0.9","port":443,"path":"/"}]},"process":{"max_processes":1024,"max_open_files":4096,"gpu":false}})");
  // The merged method is written once and in upper case: ["get","GET"] comes back as ["GET"].
  EXPECT_EQ(
      read_ok(R"({"network":{"http":[{"host":"h","methods":["get","GET"]}]}})").to_json(),
      R"({"files":{"read":[],"write":["{workspace}"]},"network":{"direct":[],"http":[{"host":"h","port":443,"methods":["GET"],"path":"/"}]},"process":{"max_processes":1024,"max_open_files":4096,"gpu":false}})");
}

// Fixes both the wording and the place of each fault. A refused scalar or key is placed at its
// last character: in {"files":null} the null covers columns 10 to 13, so the fault is at 13. A
// refused container is placed just before its bracket: in {"files":{"read":{}}} the inner brace
// opens at column 18 and the fault is at 17.
TEST(PolicyFromJson, Faults) {
  // A missing host is known only when the object closes, so it is placed at the closing brace.
  // Whole numbers written as 443.0 or 1e3 are type faults, and so is 18446744073709551616, which
  // no longer fits u64 and is taken as floating point; 65536 for a port is still an integer and is
  // a value fault.
  const struct {
    std::string text;
    // Compared as a whole, so a change to quoting, field order in a list of expected keys, or
    // column breaks the case.
    std::string expected;
  } cases[] = {
      // Nulls are refused everywhere but memory_bytes and credential.
      {R"({"files":null})",
       "invalid type: unit value, expected struct FileRules at line 1 column 13"},
      {"null", "invalid type: unit value, expected struct Policy at line 1 column 4"},
      {R"({"network":null})",
       "invalid type: unit value, expected struct NetworkRules at line 1 column 15"},
      {R"({"process":null})",
       "invalid type: unit value, expected struct ProcessLimits at line 1 column 15"},
      {R"({"files":{"read":null}})",
       "invalid type: unit value, expected a sequence at line 1 column 21"},
      {R"({"files":{"write":[null]}})",
       "invalid type: unit value, expected a string at line 1 column 23"},
      {R"({"network":{"direct":[null]}})",
       "invalid type: unit value, expected IPv4 socket address at line 1 column 26"},
      {R"({"network":{"http":null}})",
       "invalid type: unit value, expected a sequence at line 1 column 23"},
      {R"({"network":{"http":[null]}})",
       "invalid type: unit value, expected struct HttpRule at line 1 column 24"},
      {R"({"network":{"http":[{"host":null}]}})",
       "invalid type: unit value, expected a string at line 1 column 32"},
      {R"({"network":{"http":[{"host":"h","methods":null}]}})",
       "invalid type: unit value, expected a sequence at line 1 column 46"},
      {R"({"network":{"http":[{"host":"h","port":null}]}})",
       "invalid type: unit value, expected u16 at line 1 column 43"},
      {R"({"network":{"http":[{"host":"h","path":null}]}})",
       "invalid type: unit value, expected a string at line 1 column 43"},
      {R"({"process":{"max_processes":null}})",
       "invalid type: unit value, expected u64 at line 1 column 32"},
      {R"({"process":{"gpu":null}})",
       "invalid type: unit value, expected a boolean at line 1 column 22"},
      // Keys.
      {R"({"file":{}})",
       "unknown field `file`, expected one of `files`, `network`, `process` at line 1 column 7"},
      {R"({"files":{"readonly":[]}})",
       "unknown field `readonly`, expected `read` or `write` at line 1 column 20"},
      {R"({"network":{"proxy":[]}})",
       "unknown field `proxy`, expected `direct` or `http` at line 1 column 19"},
      {R"({"process":{"cpus":2}})",
       "unknown field `cpus`, expected one of `max_processes`, `max_open_files`, `memory_bytes`, "
       "`gpu` at line 1 column 18"},
      {R"({"network":{"http":[{"host":"h","verb":"GET"}]}})",
       "unknown field `verb`, expected one of `host`, `port`, `methods`, `path`, `credential` at "
       "line 1 column 38"},
      {R"({"files":{},"files":{}})", "duplicate field `files` at line 1 column 19"},
      {R"({"network":{"http":[{"host":"h","port":1,"port":2}]}})",
       "duplicate field `port` at line 1 column 47"},
      {R"({"network":{"http":[{"port":1}]}})", "missing field `host` at line 1 column 30"},
      // Keys are taken in the order they stand: a bad value before a missing host.
      {R"({"network":{"http":[{"path":"x"}]}})",
       "path \"x\" must start with `/` and hold no spaces at line 1 column 31"},
      // Array forms.
      {R"({"network":{"http":[[]]}})",
       "invalid length 0, expected struct HttpRule with 5 elements at line 1 column 22"},
      {R"({"network":{"http":[["h",1,["GET"],"/","c",1]]}})",
       "trailing characters at line 1 column 44"},
      {R"([{},{},{},{}])", "trailing characters at line 1 column 11"},
      // Types and ranges.
      {R"({"network":{"http":[{"host":"h","port":65536}]}})",
       "invalid value: integer `65536`, expected u16 at line 1 column 44"},
      {R"({"network":{"http":[{"host":"h","port":-1}]}})",
       "invalid value: integer `-1`, expected u16 at line 1 column 41"},
      {R"({"network":{"http":[{"host":"h","port":443.0}]}})",
       "invalid type: floating point `443.0`, expected u16 at line 1 column 44"},
      {R"({"process":{"max_processes":-1}})",
       "invalid value: integer `-1`, expected u64 at line 1 column 30"},
      {R"({"process":{"max_processes":2.5}})",
       "invalid type: floating point `2.5`, expected u64 at line 1 column 31"},
      {R"({"process":{"max_processes":1e3}})",
       "invalid type: floating point `1000.0`, expected u64 at line 1 column 31"},
      {R"({"process":{"max_processes":18446744073709551616}})",
       "invalid type: floating point `18446744073709551616.0`, expected u64 at line 1 column 48"},
      {R"({"process":{"max_processes":"10"}})",
       "invalid type: string \"10\", expected u64 at line 1 column 32"},
      {R"({"process":{"gpu":1}})",
       "invalid type: integer `1`, expected a boolean at line 1 column 19"},
      {R"({"files":5})",
       "invalid type: integer `5`, expected struct FileRules at line 1 column 10"},
      {R"({"files":"x"})",
       "invalid type: string \"x\", expected struct FileRules at line 1 column 12"},
      {R"({"files":{"read":{}}})", "invalid type: map, expected a sequence at line 1 column 17"},
      {R"({"files":{"read":[[]]}})",
       "invalid type: sequence, expected a string at line 1 column 18"},
      {R"({"network":{"http":[true]}})",
       "invalid type: boolean `true`, expected struct HttpRule at line 1 column 24"},
      // Direct addresses.
      {R"({"network":{"direct":[22]}})",
       "invalid type: integer `22`, expected IPv4 socket address at line 1 column 24"},
      {R"({"network":{"direct":["10.0.0.5"]}})",
       "invalid IPv4 socket address syntax at line 1 column 32"},
      {R"({"network":{"direct":["010.0.0.5:22"]}})",
       "invalid IPv4 socket address syntax at line 1 column 36"},
      {R"({"network":{"direct":["10.0.0.256:22"]}})",
       "invalid IPv4 socket address syntax at line 1 column 37"},
      {R"({"network":{"direct":["10.0.0.5:65536"]}})",
       "invalid IPv4 socket address syntax at line 1 column 38"},
      {R"({"network":{"direct":[" 10.0.0.5:22"]}})",
       "invalid IPv4 socket address syntax at line 1 column 36"},
      {R"({"network":{"direct":["[::1]:22"]}})",
       "invalid IPv4 socket address syntax at line 1 column 32"},
      // Validators.
      {R"({"files":{"read":["/ok","rel"]}})",
       "folder \"rel\" is not absolute (or {workspace}) at line 1 column 29"},
      {R"({"files":{"write":["/a/../b"]}})", "folder \"/a/../b\" has a `..` at line 1 column 28"},
      {R"({"files":{"write":["/a\u0000"]}})", "folder \"/a\\0\" holds a NUL at line 1 column 29"},
      {R"({"network":{"http":[{"host":"a_b"}]}})",
       "host \"a_b\" is neither a name, an IP address, nor `*.` and a domain at line 1 column 33"},
      {R"({"network":{"http":[{"host":"h","methods":[]}]}})",
       "an empty method list allows nothing; leave it out for every method at line 1 column 44"},
      {R"({"network":{"http":[{"host":"h","methods":["GE T"]}]}})",
       "method \"GE T\" is not an HTTP method at line 1 column 49"},
      {R"({"network":{"http":[{"host":"h","credential":"a b"}]}})",
       "credential \"a b\" is not a credential name at line 1 column 50"},
      // Malformed JSON: the reader's own syntax errors, placed the same way.
      {R"({"files":{},})", "trailing comma at line 1 column 13"},
      {R"({"files" {}})", "expected `:` at line 1 column 10"},
      {R"({} x)", "trailing characters at line 1 column 4"},
  };
  // The input is streamed after the comparison because many cases share the same message and
  // differ only in their text.
  for (const auto& c : cases) EXPECT_EQ(read_fault(c.text), c.expected) << c.text;
}

// A policy read as a member of a larger record is placed in that record's whole text.
struct Envelope {
  std::uint64_t version = 0;
  // Read through Policy's own JSON reading, from the same reader as the version beside it.
  Policy policy;
};
// Handed to parse_record as the function that reads an Envelope. Both members are registered by
// key and then filled by read(), whose false result reports a fault in either of them, including
// one deep inside the policy.
bool read_envelope(base::json::Reader& in, Envelope& out) {
  return base::json::RecordReader(in, "Envelope")
      .field("version", out.version)
      .field("policy", out.policy)
      .read();
}

// The good text shows that the nested policy is filled; the bad one spreads over several lines to
// show that line and column are those of the outer text.
TEST(PolicyFromJson, MemberOfALargerRecord) {
  const auto good = base::json::parse_record<Envelope>(
      R"({"version":3,"policy":{"process":{"gpu":true}}})", read_envelope);
  // ASSERT rather than EXPECT, since the next line dereferences the result.
  ASSERT_TRUE(good);
  EXPECT_TRUE(good->policy.process.gpu);
  // The wrong value is the 1 on the fourth line: four spaces, "process": to column 14, the brace
  // at 16, "gpu": to column 22, a space, then the 1 at column 24.
  const auto bad = base::json::parse_record<Envelope>(
      "{\n  \"version\": 3,\n  \"policy\": {\n    \"process\": {\"gpu\": 1}\n  }\n}",
      read_envelope);
  // Stops here if the text was accepted, because error() may only be called on a failed result.
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(),
            "invalid type: integer `1`, expected a boolean at line 4 column 24");
}

}  // namespace
}  // namespace zorvi::sandbox
