/*
 * Exercises both directions between a Policy and its TOML text: what to_toml writes is compared
 * with literal text, and Policy::from_toml is checked for the values it reads, the defaults it
 * fills in and the messages it refuses with. Texts that must be read go through read_toml_ok,
 * which turns a refusal into a test failure carrying the message. Texts that must be refused
 * mostly go through fault, which shrinks the multi-line error display to a place and a sentence.
 * The larger tests loop over a local table of cases, and ErrorDisplay pins the full display that
 * fault takes apart.
 */
#include <gtest/gtest.h>
#include <toml++/toml.h>

#include <string>

#include "sandbox/policy.h"

namespace zorvi::sandbox {
namespace {

// The exact text for a default-constructed Policy, so it pins the default values as well as the
// layout. An unset memory_bytes has no line at all, while an empty rule list is still spelled out
// as `http = []`.
constexpr std::string_view kDefaultToml =
    "[files]\n"
    "read = []\n"
    "write = [\"{workspace}\"]\n"
    "\n"
    "[network]\n"
    "direct = []\n"
    "http = []\n"
    "\n"
    "[process]\n"
    "max_processes = 1024\n"
    "max_open_files = 4096\n"
    "gpu = false\n";

// Has to stay in step with example_policy(). The first rule has methods and no credential, the
// second a credential and no methods, so each optional line is seen both present and absent.
// Defaults are written out too: `port = 443` appears although example_policy() does not set it.
constexpr std::string_view kExampleToml =
    "[files]\n"
    "read = [\"/data/reference\"]\n"
    "write = [\"{workspace}\"]\n"
    "\n"
    "[network]\n"
    "direct = [\"10.0.0.5:5432\"]\n"
    "\n"
    "[[network.http]]\n"
    "host = \"192.0.2.10\"\n"
    "port = 443\n"
    "methods = [\"GET\", \"POST\"]\n"
    "path = \"/repos/\"\n"
    "\n"
    "[[network.http]]\n"
    "host = \"198.51.100.7\"\n"
    "port = 8443\n"
    "path = \"/\"\n"
    "credential = \"build_cache\"\n"
    "\n"
    "[process]\n"
    "max_processes = 256\n"
    "max_open_files = 4096\n"
    "memory_bytes = 1073741824\n"
    "gpu = true\n";

// Sets only what differs from the defaults. The write folder, the first rule's port, the second
// rule's path and max_open_files are left alone, and kExampleToml expects them as {workspace},
// 443, "/" and 4096.
Policy example_policy() {
  Policy p;
  p.files.read = {Folder::at("/data/reference")};
  // Dereferenced without a check, so the literal has to be a valid IPv4 address and port.
  p.network.direct = {*parse_socket_address("10.0.0.5:5432")};
  HttpRule repos;
  repos.host = HostPattern::exact("192.0.2.10");
  repos.methods = MethodSet{"GET", "POST"};
  repos.path = "/repos/";
  HttpRule cache;
  cache.host = HostPattern::exact("198.51.100.7");
  cache.port = 8443;
  cache.credential = "build_cache";
  p.network.http = {repos, cache};
  p.process.max_processes = 256;
  p.process.memory_bytes = 1073741824;
  p.process.gpu = true;
  return p;
}

Policy read_toml_ok(std::string_view text) {
  auto policy = Policy::from_toml(text);
  // The streamed part is evaluated only when the expectation fails, so error() is not touched
  // after a successful read.
  EXPECT_TRUE(policy) << text << "\n" << policy.error().message;
  // After a refusal the caller goes on with a default Policy, so a second mismatch may follow; the
  // failure recorded above is the one to read first.
  return policy.value_or(Policy{});
}

// "line:column message" from the error display: its first line's place and its last line.
std::string fault(std::string_view text) {
  const auto policy = Policy::from_toml(text);
  // Matches none of the expected faults, so a text that is wrongly accepted shows up as a plain
  // mismatch in the caller.
  if (policy) return "read fine";
  const std::string& display = policy.error().message;
  std::size_t line = 0;
  std::size_t column = 0;
  // sscanf returns the number of fields it converted. If the display does not open with this
  // wording, the count is not 2 and the place may stay at 0:0.
  const int got =
      std::sscanf(display.c_str(), "TOML parse error at line %zu, column %zu", &line, &column);
  EXPECT_EQ(got, 2) << display;
  return std::to_string(line) + ":" + std::to_string(column) + " " +
         display.substr(display.rfind('\n') + 1);
}

TEST(PolicyToToml, DefaultLayout) {
  EXPECT_EQ(Policy{}.to_toml(), kDefaultToml);
  // Reading the layout and writing it again must change nothing, which also shows that reading the
  // spelled-out defaults equals leaving them unset.
  EXPECT_EQ(read_toml_ok(kDefaultToml).to_toml(), kDefaultToml);
}

// Writing is compared as text and reading as a Policy, so a mistake in one direction cannot be
// cancelled by the same mistake in the other.
TEST(PolicyToToml, ExampleLayout) {
  EXPECT_EQ(example_policy().to_toml(), kExampleToml);
  EXPECT_EQ(read_toml_ok(kExampleToml), example_policy());
}

// Reading normalises before anything is stored: the host is lower-cased, "post" becomes POST, and
// "GET" and "get" collapse into one entry. The methods come out as GET, POST although the text
// names post first, and the tables missing from the input are written with their defaults.
TEST(PolicyToToml, WildcardHostAndMethodOrder) {
  const Policy p = read_toml_ok(
      "[[network.http]]\nhost = \"*.Example.com\"\nmethods = [\"post\", \"GET\", \"get\"]\n");
  EXPECT_EQ(p.to_toml(),
            "[files]\nread = []\nwrite = [\"{workspace}\"]\n\n"
            "[network]\ndirect = []\n\n"
            "[[network.http]]\nhost = \"*.example.com\"\nport = 443\n"
            "methods = [\"GET\", \"POST\"]\npath = \"/\"\n\n"
            "[process]\nmax_processes = 1024\nmax_open_files = 4096\ngpu = false\n");
}

// Each string takes the plainest TOML form that holds it; every form reads back as the text.
TEST(PolicyToToml, StringForms) {
  // The rows walk through the writer's forms: basic, literal, multi-line basic, multi-line
  // literal, then escaped basic on one line and on several. Two rows end in four quotes in a row,
  // the first belonging to the text and the last three closing it, which TOML permits. The last
  // row holds a byte that is not UTF-8 and is written as U+FFFD.
  const struct {
    std::string text;
    std::string written;
  } cases[] = {
      {"/plain\tpath", "\"/plain\tpath\""},
      {"/data/odd\\name", "'/data/odd\\name'"},
      {"/say \"hi\"", "'/say \"hi\"'"},
      {"/line\nfeed \"q\"", "\"\"\"\n/line\nfeed \"q\"\"\"\""},
      {"\nstarts with a feed", "\"\"\"\n\nstarts with a feed\"\"\""},
      {"/it's\\\"\"\"\nx'", "'''\n/it's\\\"\"\"\nx''''"},
      {"/it's \\ \x01", "\"/it's \\\\ \\u0001\""},
      {"/it's\n\x7f\"", "\"\"\"\n/it's\n\\u007F\\\"\"\"\""},
      {"/bad\xff", "\"/bad\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    Policy p;
    HttpRule rule;
    rule.host = HostPattern::exact("h");
    rule.path = c.text;  // the writer does not validate
    p.network.http = {rule};
    const std::string text = p.to_toml();
    // The key before and the line feed after the value make this a match of the whole entry, so a
    // longer or shorter spelling cannot pass.
    const std::string line = "path = " + c.written + "\n";
    EXPECT_NE(text.find(line), std::string::npos) << c.text << "\n" << text;
    // Parsed by toml++ directly, since Policy::from_toml would refuse some of these paths: they
    // must start with `/` and hold no spaces.
    const auto back = toml::parse(text);
    // A missing path reads as "?" and fails the comparison. For the invalid byte the original
    // cannot come back, so the replacement character's three bytes are expected.
    EXPECT_EQ(back["network"]["http"][0]["path"].value_or(std::string("?")),
              c.text == "/bad\xff" ? "/bad\xEF\xBF\xBD" : c.text)
        << text;
  }
}

TEST(PolicyFromToml, ReadsValuesAndDefaults) {
  // Applies a change to a default Policy, so each expected value names only what its text alters.
  const auto with = [](auto change) {
    Policy p;
    change(p);
    return p;
  };
  // Shared by the rows that spell the same rule as a table, an inline table and an array; port,
  // path, methods and credential stay at their defaults.
  HttpRule host_only;
  host_only.host = HostPattern::exact("h");
  const struct {
    std::string text;
    Policy expected;
  } cases[] = {
      {"", Policy{}},
      {"# only a comment\n\n# another\n", Policy{}},
      {"files = []", Policy{}},
      {"network = []\nprocess = []", Policy{}},
      {"[files]\nread = []", Policy{}},
      {"[files]\nwrite = []", with([](Policy& p) { p.files.write.clear(); })},
      {"files.read = [\"/a//b/./\", \"{workspace}\", \"/a/b\"]", with([](Policy& p) {
         // Folder text is normalised: `/a//b/./` loses the doubled slash, the `.` and the trailing
         // slash. Order and duplicates are kept, so /a/b is expected twice.
         p.files.read = {Folder::at("/a/b"), Folder::workspace(), Folder::at("/a/b")};
       })},
      {"files = [[\"/r\"], []]", with([](Policy& p) {
         // A table may also be given as an array, with its elements taken by position: here read,
         // then write. The explicit empty second element clears the {workspace} default, whereas
         // the bare `files = []` above leaves it in place.
         p.files.read = {Folder::at("/r")};
         p.files.write.clear();
       })},
      {"[[network.http]]\nhost = \"h\"", with([&](Policy& p) { p.network.http = {host_only}; })},
      {"network = { http = [{ host = \"H.\" }] }",
       with([&](Policy& p) { p.network.http = {host_only}; })},
      {"network.http = [[\"h\"]]", with([&](Policy& p) { p.network.http = {host_only}; })},
      {"network.http = [[\"h\", 80, [\"get\"], \"/x\", \"c\", \"beyond\"]]", with([](Policy& p) {
         // The positions are host, port, methods, path and credential. The sixth element,
         // "beyond", has no field and is ignored.
         HttpRule r;
         r.host = HostPattern::exact("h");
         r.port = 80;
         r.methods = MethodSet{"GET"};
         r.path = "/x";
         r.credential = "c";
         p.network.http = {r};
       })},
      {"[[network.http]]\nhost = \"h\"\nport = 0", with([&](Policy& p) {
         // Zero is stored as given and is not taken to mean the default port.
         p.network.http = {host_only};
         p.network.http[0].port = 0;
       })},
      {"network.direct = [\"10.0.0.5:0080\", \"10.0.0.5:80\", \"0.0.0.0:0\"]", with([](Policy& p) {
         p.network.direct = {*parse_socket_address("10.0.0.5:80"),
                             *parse_socket_address("10.0.0.5:80"),
                             *parse_socket_address("0.0.0.0:0")};
       })},
      {"[process]\ngpu = true", with([](Policy& p) { p.process.gpu = true; })},
      {"[process]\nmax_open_files = 0x1000\nmax_processes = +1_000\nmemory_bytes = 0o17",
       with([](Policy& p) {
         // 0x1000 is 4096, which is already the default for max_open_files and so needs no line
         // here. The underscore and the plus sign drop out of +1_000, and 0o17 is 8 + 7 = 15.
         p.process.max_processes = 1000;
         p.process.memory_bytes = 15;
       })},
      {"process = [0, 0b101, 9223372036854775807, true, \"ignored\"]", with([](Policy& p) {
         // By position these are max_processes, max_open_files, memory_bytes and gpu, with 0b101
         // being 5. The third is the largest signed 64-bit integer, and the fifth element is
         // ignored.
         p.process = {0, 5, 9223372036854775807u, true};
       })},
  };
  for (const auto& c : cases) EXPECT_EQ(read_toml_ok(c.text), c.expected) << c.text;
}

TEST(PolicyFromToml, Faults) {
  // A bad value is placed at the value, an unknown key at the key, and a missing host at the start
  // of its rule. In `max_processes = 1.5` the key, spaces and equals sign take 16 columns, hence
  // 2:17. A float is an invalid type even when whole, as 1024.0 is, whereas -1 or port 70000 is an
  // integer out of range and so an invalid value. Date-times behave as a map with one private key,
  // so struct fields complain about the key and other fields about a map.
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      // Types.
      {"[process]\ngpu = 1", "2:7 invalid type: integer `1`, expected a boolean"},
      {"[process]\nmax_processes = 1.5", "2:17 invalid type: floating point `1.5`, expected u64"},
      {"[process]\nmax_processes = 1024.0",
       "2:17 invalid type: floating point `1024.0`, expected u64"},
      {"[process]\nmax_processes = \"10\"", "2:17 invalid type: string \"10\", expected u64"},
      {"[process]\nmemory_bytes = true", "2:16 invalid type: boolean `true`, expected u64"},
      {"files = 5", "1:9 invalid type: integer `5`, expected struct FileRules"},
      {"process = \"x\\ty\"", "1:11 invalid type: string \"x\\ty\", expected struct ProcessLimits"},
      {"network = true", "1:11 invalid type: boolean `true`, expected struct NetworkRules"},
      {"[files]\nread = \"/a\"", "2:8 invalid type: string \"/a\", expected a sequence"},
      {"[files]\nread = [[]]", "2:9 invalid type: sequence, expected a string"},
      {"[files]\nwrite = [{}]", "2:10 invalid type: map, expected a string"},
      {"[network.http]\nhost = \"h\"", "1:1 invalid type: map, expected a sequence"},
      {"network.http = [5]", "1:17 invalid type: integer `5`, expected struct HttpRule"},
      {"network.direct = [22]", "1:19 invalid type: integer `22`, expected IPv4 socket address"},
      {"[[network.http]]\nhost = \"h\"\nmethods = \"GET\"",
       "3:11 invalid type: string \"GET\", expected a sequence"},
      {"[[network.http]]\nhost = \"h\"\nport = \"443\"",
       "3:8 invalid type: string \"443\", expected u16"},
      // Date-times.
      {"network.http = [1979-05-27]",
       "1:17 unknown field `$__toml_private_datetime`, expected one of `host`, `port`, "
       "`methods`, `path`, `credential`"},
      {"files = 1979-05-27T07:32:00Z",
       "1:9 unknown field `$__toml_private_datetime`, expected `read` or `write`"},
      {"[process]\ngpu = 07:32:00", "2:7 invalid type: map, expected a boolean"},
      {"[files]\nread = [1979-05-27T07:32:00]", "2:9 invalid type: map, expected a string"},
      {"network.direct = [1979-05-27]", "1:19 invalid type: map, expected IPv4 socket address"},
      // Ranges.
      {"[[network.http]]\nhost = \"h\"\nport = 70000",
       "3:8 invalid value: integer `70000`, expected u16"},
      {"[[network.http]]\nhost = \"h\"\nport = -1",
       "3:8 invalid value: integer `-1`, expected u16"},
      {"[process]\nmax_processes = -1", "2:17 invalid value: integer `-1`, expected u64"},
      // Keys.
      {"file = {}", "1:1 unknown field `file`, expected one of `files`, `network`, `process`"},
      {"[files]\nreadonly = []", "2:1 unknown field `readonly`, expected `read` or `write`"},
      {"[network]\nproxy = 1", "2:1 unknown field `proxy`, expected `direct` or `http`"},
      {"[process]\ncpus = 2",
       "2:1 unknown field `cpus`, expected one of `max_processes`, `max_open_files`, "
       "`memory_bytes`, `gpu`"},
      {"[[network.http]]\nhost = \"h\"\nverb = \"GET\"",
       "3:1 unknown field `verb`, expected one of `host`, `port`, `methods`, `path`, "
       "`credential`"},
      // Keys are examined in ascending byte order, whatever order the file gives them.
      {"[process]\nmax_processes = \"x\"\ncpus = 2",
       "3:1 unknown field `cpus`, expected one of `max_processes`, `max_open_files`, "
       "`memory_bytes`, `gpu`"},
      {"[[network.http]]\nport = \"x\"\nhost = 5",
       "3:8 invalid type: integer `5`, expected a string"},
      {"[[network.http]]\npath = \"p\"\ncredential = \"a b\"",
       "3:14 credential \"a b\" is not a credential name"},
      {"[[network.http]]\nport = 80", "1:1 missing field `host`"},
      {"network.http = [{ port = 80 }]", "1:17 missing field `host`"},
      {"network.http = [[]]", "1:17 invalid length 0, expected struct HttpRule with 5 elements"},
      // Validators.
      {"[files]\nread = [\"/ok\", \"rel\"]",
       "2:16 folder \"rel\" is not absolute (or {workspace})"},
      {"[files]\nwrite = [\"/a/../b\"]", "2:10 folder \"/a/../b\" has a `..`"},
      {"[files]\nwrite = [\"/a\\u0000\"]", "2:10 folder \"/a\\0\" holds a NUL"},
      {"network.direct = [\"10.0.0.5\"]", "1:19 invalid IPv4 socket address syntax"},
      {"network.direct = [\"010.0.0.5:22\"]", "1:19 invalid IPv4 socket address syntax"},
      {"[[network.http]]\nhost = \"a_b\"",
       "2:8 host \"a_b\" is neither a name, an IP address, nor `*.` and a domain"},
      {"[[network.http]]\nhost = \"h\"\nmethods = []",
       "3:11 an empty method list allows nothing; leave it out for every method"},
      {"[[network.http]]\nhost = \"h\"\nmethods = [\"GET\", \"GE T\"]",
       "3:19 method \"GE T\" is not an HTTP method"},
      {"[[network.http]]\nhost = \"h\"\npath = \"api\"",
       "3:8 path \"api\" must start with `/` and hold no spaces"},
      // Syntax, reported before any mapping.
      {"gpu = 1\ngpu = 2",
       "2:7 Error while parsing key-value pair: cannot redefine existing "
       "integer 'gpu'"},
      {"[files]\n[files]",
       "2:1 Error while parsing table header: cannot redefine existing "
       "table 'files'"},
  };
  for (const auto& c : cases) EXPECT_EQ(fault(c.text), c.expected) << c.text;
}

// The TOML library keeps integers as signed 64-bit; counts above that are read all the same, in
// every notation, and nothing else changes around them.
TEST(PolicyFromToml, CountsUpToTheUnsigned64BitMaximumAreRead) {
  // 9223372036854775808 is 2^63, one more than a signed 64-bit integer holds, and
  // 18446744073709551615 is 2^64 - 1. The same limits recur as sixteen F digits, as an octal 1
  // followed by 21 sevens (1 + 63 bits) and as a binary 1 with 63 zeroes. Expected values follow
  // the field order max_processes, max_open_files, memory_bytes, gpu, not the order in the text.
  const struct {
    std::string text;
    ProcessLimits expected;
  } cases[] = {
      {"[process]\nmemory_bytes = 18446744073709551615\nmax_processes = "
       "9_223_372_036_854_775_808\nmax_open_files = 7\n",
       {9223372036854775808u, 7, 18446744073709551615u, false}},
      {"process = { max_processes = 0xFFFF_FFFF_FFFF_FFFF, max_open_files = "
       "0o1777777777777777777777, memory_bytes = +18446744073709551615 }",
       {18446744073709551615u, 18446744073709551615u, 18446744073709551615u, false}},
      {"process = [0b1" + std::string(63, '0') + ", 0x8000000000000000, 18446744073709551614]",
       {9223372036854775808u, 9223372036854775808u, 18446744073709551614u, false}},
  };
  for (const auto& c : cases) EXPECT_EQ(read_toml_ok(c.text).process, c.expected) << c.text;
}

// toml++ drops a byte-order mark before it counts columns; wide counts on the first line after a
// mark are found by the same places, in every notation.
TEST(PolicyFromToml, WideCountsOnTheFirstLineAfterAByteOrderMark) {
  constexpr std::uint64_t kMax = 18446744073709551615u;
  const std::string mark = "\xEF\xBB\xBF";
  // The fields that a row does not mention must keep their defaults of 1024, 4096, no memory limit
  // and no gpu, which shows that the wide value landed in the right field.
  const struct {
    std::string text;
    ProcessLimits expected;
  } cases[] = {
      {"process.max_processes = 18446744073709551615", {kMax, 4096, std::nullopt, false}},
      {"process = { max_processes = 18446744073709551615 }", {kMax, 4096, std::nullopt, false}},
      {"process.max_open_files = 0xFFFF_FFFF_FFFF_FFFF", {1024, kMax, std::nullopt, false}},
      {"process = [0o1777777777777777777777, +9_223_372_036_854_775_808, 0b1" +
           std::string(63, '0') + "]",
       {kMax, 9223372036854775808u, 9223372036854775808u, false}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_toml_ok(mark + c.text).process, c.expected) << c.text;
  }
  // 2^64 is one too many. `process.memory_bytes = ` is 23 characters, so the value sits at column
  // 24, and the three bytes of the mark are not counted.
  EXPECT_EQ(fault(mark + "process.memory_bytes = 18446744073709551616"),
            "1:24 invalid type: integer `18446744073709551616` as i128, expected u64");
  // This value fits in 64 unsigned bits and is refused only because gpu takes a boolean, so the
  // message has no `as i128`. It is shown in decimal although written in hexadecimal.
  EXPECT_EQ(fault(mark + "process = { gpu = 0x8000_0000_0000_0000 }"),
            "1:19 invalid type: integer `9223372036854775808`, expected a boolean");
}

// A count outside the 64-bit ranges, or one where the policy takes no count, is named as it was
// written, with its sign, whatever the notation.
TEST(PolicyFromToml, WideIntegerFaultsNameTheValue) {
  // Values from -2^63 to 2^64 - 1 are named as plain integers, and those outside carry `as i128`.
  // So -9223372036854775808 is an invalid value for u64, while one less is an invalid type; port
  // shows the same split between 2^64 - 1 and 2^64. 0x1_0000_0000_0000_0000 is named in decimal,
  // but the row with 40 F digits, 160 bits wide, keeps its hexadecimal form.
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {"[process]\ngpu = 18446744073709551615",
       "2:7 invalid type: integer `18446744073709551615`, expected a boolean"},
      {"[process]\ngpu = 0x8000_0000_0000_0000",
       "2:7 invalid type: integer `9223372036854775808`, expected a boolean"},
      {"network.direct = [18446744073709551615]",
       "1:19 invalid type: integer `18446744073709551615`, expected IPv4 socket address"},
      {"files.read = [\"/a\", 18446744073709551615]",
       "1:21 invalid type: integer `18446744073709551615`, expected a string"},
      {"files.write = [9223372036854775808]",
       "1:16 invalid type: integer `9223372036854775808`, expected a string"},
      {"files = 18446744073709551616",
       "1:9 invalid type: integer `18446744073709551616` as i128, expected struct FileRules"},
      {"[process]\nmemory_bytes = 18446744073709551616",
       "2:16 invalid type: integer `18446744073709551616` as i128, expected u64"},
      {"[process]\nmax_processes = 0x1_0000_0000_0000_0000",
       "2:17 invalid type: integer `18446744073709551616` as i128, expected u64"},
      {"[process]\nmax_open_files = -9223372036854775809",
       "2:18 invalid type: integer `-9223372036854775809` as i128, expected u64"},
      {"[process]\nmax_open_files = -9223372036854775808",
       "2:18 invalid value: integer `-9223372036854775808`, expected u64"},
      {"[process]\nmax_processes = 1" + std::string(60, '0'),
       "2:17 invalid type: integer `1" + std::string(60, '0') + "` as i128, expected u64"},
      {"[process]\ngpu = 0x" + std::string(40, 'F'),
       "2:7 invalid type: integer `0x" + std::string(40, 'F') + "` as i128, expected a boolean"},
      {"[[network.http]]\nhost = \"h\"\nport = 18446744073709551615",
       "3:8 invalid value: integer `18446744073709551615`, expected u16"},
      {"[[network.http]]\nhost = \"h\"\nport = 0b1" + std::string(64, '0'),
       "3:8 invalid type: integer `18446744073709551616` as i128, expected u16"},
      {"[[network.http]]\nhost = \"h\"\nport = -18446744073709551616",
       "3:8 invalid type: integer `-18446744073709551616` as i128, expected u16"},
      // A fault before the wide integer is still the one reported, at its own place.
      {"process = { cpus = 1, max_processes = 18446744073709551616 }",
       "1:13 unknown field `cpus`, expected one of `max_processes`, `max_open_files`, "
       "`memory_bytes`, `gpu`"},
      // What is no TOML integer stays the library's to refuse.
      {"[process]\nmax_processes = 018446744073709551615",
       "2:38 Error while parsing decimal integer: leading zeroes are prohibited"},
  };
  // In the leading-zero row the place comes from the library and lies just past the number: 16
  // columns of key and 21 digits put it at column 38.
  for (const auto& c : cases) EXPECT_EQ(fault(c.text), c.expected) << c.text;
}

// A key of many thousand dotted parts once overflowed the stack inside the TOML library.
TEST(PolicyFromToml, DeepKeysAreRefusedBeforeTheLibrarySeesThem) {
  std::string key = "process";
  // Gives 50,001 parts on a single line, far beyond the 128 that the message names.
  for (int i = 0; i < 50000; ++i) key += ".x";
  const auto deep = Policy::from_toml(key + " = 1\n");
  // Has to stop the test here, because the checks below read error().
  ASSERT_FALSE(deep);
  // The input line is over 100,000 characters long, so the failure output is cut to the first 300
  // characters of the message.
  EXPECT_NE(deep.error().message.find("dotted key with more than 128 parts"), std::string::npos)
      << deep.error().message.substr(0, 300);
  // The prefix stops before the number, so the line is pinned but the column is left open.
  EXPECT_TRUE(deep.error().message.starts_with("TOML parse error at line 1, column "));
}

TEST(PolicyFromToml, ErrorDisplay) {
  const struct {
    std::string text;
    std::string display;
  } cases[] = {
      {"[process]\ngpu = 1",
       "TOML parse error at line 2, column 7\n"
       "  |\n"
       "2 | gpu = 1\n"
       "  |       ^\n"
       "invalid type: integer `1`, expected a boolean"},
      {"[process]\r\ncpus = 2\r\n",
       "TOML parse error at line 2, column 1\n"
       "  |\n"
       "2 | cpus = 2\n"
       "  | ^^^^\n"
       "unknown field `cpus`, expected one of `max_processes`, `max_open_files`, "
       "`memory_bytes`, `gpu`"},
      {"\n\n\n\n\n\n\n\n\n[[network.http]]\nhost = \"é_b\"",
       "TOML parse error at line 11, column 8\n"
       "   |\n"
       "11 | host = \"é_b\"\n"
       "   |        ^^^^^\n"
       "host \"é_b\" is neither a name, an IP address, nor `*.` and a domain"},
  };
  for (const auto& c : cases) {
    const auto policy = Policy::from_toml(c.text);
    // Ends the test at the first text that is accepted, since the next line needs an error to
    // read.
    ASSERT_FALSE(policy);
    EXPECT_EQ(policy.error().message, c.display);
  }
}

}  // namespace
}  // namespace zorvi::sandbox
