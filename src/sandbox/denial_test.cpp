/*
 * Checks the reading of denials at two levels: single lines through `Denial::from_json_str`,
 * accepted and refused, and whole texts through `DenialLog`. `web` and `connect` build the
 * expected values, and `all_denials` drains a log so that order and count are compared at once.
 */
#include "sandbox/denial.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zorvi::sandbox {
namespace {

Denial web(const char* host, std::uint16_t port) { return {Denial::Web{host, port}}; }
// The parse result is dereferenced unchecked, so `address` must be a readable IPv4 address with a
// port.
Denial connect(const char* address) { return {Denial::Connect{*parse_socket_address(address)}}; }

std::vector<Denial> all_denials(std::string_view text) {
  std::vector<Denial> out;
  DenialLog log(text);
  while (auto denial = log.next_denial()) out.push_back(std::move(*denial));
  return out;
}

// The cases cover keys in another order, extra keys such as "ts" and "pid", outer white space and
// the array form. The host comes back as written: "Api.Example.com." keeps its capitals and its
// last dot.
TEST(DenialFromJsonStr, ReadsBothVariantsInEitherForm) {
  const struct {
    std::string line;
    Denial expected;
  } cases[] = {
      {R"({"kind":"web","host":"Api.Example.com.","port":443})", web("Api.Example.com.", 443)},
      {R"({"host":"h","port":0,"kind":"web"})", web("h", 0)},
      {R"(  {"ts":"2026-01-01T00:00:00Z","kind":"web","port":80,"host":"h","pid":7}  )",
       web("h", 80)},
      {R"({"kind":"connect","address":"10.0.0.5:5432"})", connect("10.0.0.5:5432")},
      {R"(["web","h",8443])", web("h", 8443)},
      {R"(["connect","10.0.0.5:22"])", connect("10.0.0.5:22")},
  };
  for (const auto& c : cases) {
    const auto denial = Denial::from_json_str(c.line);
    // Ends the test here on a failure, as the next check dereferences the result.
    ASSERT_TRUE(denial) << c.line << ": " << denial.error().to_string();
    EXPECT_EQ(*denial, c.expected) << c.line;
  }
}

// The ports 65536 and -1 lie outside a 16-bit unsigned number. A repeated kind is refused even
// with the same word, and so is a second value or other text after the first.
TEST(DenialFromJsonStr, RefusesLinesThatAreNotADenial) {
  for (const char* line : {
           "",
           "   ",
           "not json",
           R"({"kind":"dns","host":"h"})",
           R"({"host":"h","port":443})",
           R"({"kind":"web","host":"h"})",
           R"({"kind":"web","host":"h","port":65536})",
           R"({"kind":"web","host":"h","port":-1})",
           R"({"kind":"web","host":"h","port":443.5})",
           R"({"kind":"web","host":"h","port":"443"})",
           R"({"kind":"web","host":"h","port":1,"port":2})",
           R"({"kind":"web","kind":"web","host":"h","port":1})",
           R"({"kind":"connect","address":"10.0.0.5"})",
           R"({"kind":"connect","address":"[::1]:80"})",
           R"({"kind":"connect","address":"db.local:80"})",
           R"({"kind":"connect","address":"010.0.0.5:80"})",
           R"({"kind":"web","host":"h","port":1}{"kind":"web","host":"h","port":1})",
           R"({"kind":"web","host":"h","port":1} x)",
           R"(["web","h"])",
           "[]",
       }) {
    EXPECT_FALSE(Denial::from_json_str(line)) << line;
  }
}

TEST(DenialLog, YieldsReadableLinesInOrder) {
  const std::string good_a = R"({"kind":"web","host":"a","port":1})";
  const std::string good_b = R"({"kind":"connect","address":"1.2.3.4:5"})";
  const std::vector<Denial> expected = {web("a", 1), connect("1.2.3.4:5"), web("a", 1)};
  // Three of these seven lines are readable; `good_a` stands at both ends, so a log that dropped
  // repeats would fail.
  const std::string lines[] = {good_a, "", "garbage", R"({"kind":"dns"})", good_b, "  ", good_a};

  std::string unix_text;
  std::string windows_text;
  for (const auto& line : lines) {
    unix_text += line + "\n";
    windows_text += line + "\r\n";
  }
  EXPECT_EQ(all_denials(unix_text), expected);
  EXPECT_EQ(all_denials(windows_text), expected);
  // A last line without a line feed counts.
  EXPECT_EQ(all_denials(unix_text.substr(0, unix_text.size() - 1)), expected);
  EXPECT_TRUE(all_denials("").empty());
  EXPECT_TRUE(all_denials("\n\n \r\n").empty());
}

}  // namespace
}  // namespace zorvi::sandbox
