/*
 * Checks parsing, writing, matching and covering of host patterns and the IPv4 test, mostly as
 * tables of input and expected result. `outcome` turns a parse result into one string, a prefix
 * and then the pattern's text or the error, so that accepted and refused inputs fit in the same
 * table; `refused` builds the full error text to compare with.
 */
#include "sandbox/host_pattern.h"

#include <gtest/gtest.h>

#include <string>

namespace zorvi::sandbox {
namespace {

std::string outcome(const std::string& text) {
  const auto pattern = parse_host_pattern(text);
  if (!pattern) return "err:" + pattern.error();
  const char* kind = pattern->kind == HostPattern::Kind::Exact ? "exact:" : "wildcard:";
  return kind + pattern->text;
}

// `shown` is the host as the message quotes it, quotes and escapes included: a NUL appears as \0.
std::string refused(const std::string& shown) {
  return "err:host " + shown + " is neither a name, an IP address, nor `*.` and a domain";
}

TEST(ParseHostPattern, Table) {
  const std::string label63(63, 'a');
  // Three labels of 63, three dots and 61 more bytes make 253. One more "b" gives a last label of
  // 62, still allowed, so only the total length refuses it.
  const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  ASSERT_EQ(name253.size(), 253u);
  // The "*." does not count towards the 253 bytes of a name. "*.0.0.5" is a wildcard because three
  // numbers are no IPv4 address; brackets and a zone such as "%eth0" are refused.
  const struct {
    std::string input;
    std::string expected;
  } cases[] = {
      {"Example.COM..", "exact:example.com"},
      {"*.Example.com", "wildcard:example.com"},
      {"*.example.com.", "wildcard:example.com"},
      {"10.0.0.5", "exact:10.0.0.5"},
      {"*.10.0.0.5", refused(R"("*.10.0.0.5")")},
      {"*.0.0.5", "wildcard:0.0.5"},
      {"::1", "exact:::1"},
      {"FE80::1", "exact:fe80::1"},
      {"::ffff:10.0.0.5", "exact:::ffff:10.0.0.5"},
      {"[::1]", refused(R"("[::1]")")},
      {"fe80::1%eth0", refused(R"("fe80::1%eth0")")},
      // The address parser stops at a NUL: the whole text is judged.
      {std::string("::1\0x", 5), refused(R"("::1\0x")")},
      {label63 + ".com", "exact:" + label63 + ".com"},
      {label63 + "a.com", refused('"' + label63 + "a.com\"")},
      {name253, "exact:" + name253},
      {name253 + "b", refused('"' + name253 + "b\"")},
      {"*." + name253, "wildcard:" + name253},
      {"*." + name253 + "b", refused("\"*." + name253 + "b\"")},
      {"", refused(R"("")")},
      {".", refused(R"(".")")},
      {"*", refused(R"("*")")},
      {"*.", refused(R"("*.")")},
      {"a*.com", refused(R"("a*.com")")},
      {"*.*.com", refused(R"("*.*.com")")},
      {"a..b", refused(R"("a..b")")},
      {".a", refused(R"(".a")")},
      {"a_b.com", refused(R"("a_b.com")")},
      {"café.com", refused(R"("café.com")")},
      {"a b", refused(R"("a b")")},
      {"-a-.com", "exact:-a-.com"},
      {"Ex\tample", refused(R"("Ex\tample")")},  // quoted as given, before normalising
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.input), c.expected) << c.input;
}

TEST(HostPatternToString, WritesNormalisedForm) {
  EXPECT_EQ(host_pattern_to_string(*parse_host_pattern("Example.COM..")), "example.com");
  EXPECT_EQ(host_pattern_to_string(*parse_host_pattern("*.Example.com")), "*.example.com");
}

TEST(HostPatternMatches, Table) {
  const auto exact = HostPattern::exact("example.com");
  const auto wild = HostPattern::wildcard("example.com");
  const auto ip = HostPattern::exact("10.0.0.5");
  // The patterns are held by reference and must outlive the table.
  const struct {
    const HostPattern& pattern;
    std::string host;
    bool matches;
  } cases[] = {
      {exact, "example.com", true},    {exact, "EXAMPLE.com..", true},
      {exact, "a.example.com", false}, {exact, "", false},
      {wild, "a.example.com", true},   {wild, "x.y.Example.COM.", true},
      {wild, "example.com", false},    {wild, ".example.com", false},
      {wild, "aexample.com", false},   {wild, "...", false},
      {ip, "10.0.0.5", true},          {ip, "010.0.0.5", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(host_pattern_matches(c.pattern, c.host), c.matches)
        << host_pattern_to_string(c.pattern) << " vs " << c.host;
  }
}

TEST(HostPatternCovers, Table) {
  // Both sides go through the parser, as covering compares without normalising. The result is
  // dereferenced unchecked, so the table may hold only texts that the parser accepts.
  const auto p = [](const char* text) { return *parse_host_pattern(text); };
  const struct {
    const char* granted;
    const char* wanted;
    bool covers;
  } cases[] = {
      {"*.example.com", "a.example.com", true}, {"*.example.com", "*.a.example.com", true},
      {"*.example.com", "*.example.com", true}, {"*.example.com", "example.com", false},
      {"*.example.com", "*.com", false},        {"*.example.com", "*.aexample.com", false},
      {"example.com", "example.com", true},     {"example.com", "*.example.com", false},
      {"example.com", "a.example.com", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(host_pattern_covers(p(c.granted), p(c.wanted)), c.covers)
        << c.granted << " covers " << c.wanted;
  }
}

TEST(IsIpv4Address, Table) {
  EXPECT_TRUE(is_ipv4_address("0.0.0.0"));
  EXPECT_TRUE(is_ipv4_address("255.255.255.255"));
  // The bad texts include a number over 255, a leading zero, three and five parts, an empty part,
  // and a trailing space or dot.
  for (const char* bad : {"256.0.0.1", "01.0.0.1", "1.2.3", "1.2.3.4.5", "1..2.3", "1.2.3.4 ", "",
                          "1.2.3.0000", "a.b.c.d", "1.2.3.4."}) {
    EXPECT_FALSE(is_ipv4_address(bad)) << bad;
  }
}

}  // namespace
}  // namespace zorvi::sandbox
