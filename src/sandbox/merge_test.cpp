/*
 * Tests `policy_allow_denials` on direct addresses alone, on HTTP refusals alone, on one long
 * mixed list, and on a run from denial log text through the merge to the widenings it asks for.
 * Small builders turn literals into denials, rules and a base policy, so expected results are
 * written in the same form as the inputs. The merge appends to lists, so results are compared as
 * ordered lists, where a duplicate or a swapped entry fails. Several tests then put the original
 * network part back into the result and compare entire policies, which shows that the remainder
 * did not move.
 */
#include "sandbox/merge.h"

#include <gtest/gtest.h>

#include "sandbox/widening.h"

namespace zorvi::sandbox {
namespace {

// The host goes in as written, neither validated nor normalised, so that cases can hand the merge
// spellings such as "API.Test." and hosts it has to drop.
Denial web_denial(const char* host, std::uint16_t port) { return {Denial::Web{host, port}}; }
Denial connect_denial(const char* address) {
  // The parse result is dereferenced unchecked, so `address` must be a valid IPv4 address with a
  // port.
  return {Denial::Connect{*parse_socket_address(address)}};
}

// Methods, path and credential keep the defaults of `HttpRule` (absent, "/", absent). That is the
// shape the merge appends, and also the only shape it accepts as covering a refusal.
HttpRule open_rule(const char* host, std::uint16_t port) {
  HttpRule r;
  r.host = *parse_host_pattern(host);
  r.port = port;
  return r;
}

// Files, network and process each differ from their defaults, so a merge that reset one of these
// sections would fail the equality checks.
Policy base_policy() {
  Policy p;
  p.files.read = {Folder::at("/r")};
  p.network.direct = {*parse_socket_address("10.0.0.1:22")};
  p.network.http = {open_rule("*.example.com", 443)};
  p.process.max_processes = 5;
  return p;
}

TEST(PolicyAllowDenials, NoDenialsChangesNothing) {
  EXPECT_EQ(policy_allow_denials(base_policy(), {}), base_policy());
}

TEST(PolicyAllowDenials, DirectAddresses) {
  const std::vector<Denial> denials = {connect_denial("10.0.0.5:80"), connect_denial("10.0.0.5:80"),
                                       connect_denial("10.0.0.1:22"),
                                       connect_denial("10.0.0.5:81")};
  const Policy before = base_policy();
  const Policy merged = policy_allow_denials(before, denials);
  EXPECT_EQ(merged.network.direct,
            (std::vector<SocketAddressV4>{*parse_socket_address("10.0.0.1:22"),
                                          *parse_socket_address("10.0.0.5:80"),
                                          *parse_socket_address("10.0.0.5:81")}));
  EXPECT_EQ(before, base_policy());  // inputs untouched
  Policy rest = merged;
  rest.network.direct = before.network.direct;
  EXPECT_EQ(rest, before);  // nothing else changed
}

TEST(PolicyAllowDenials, WebRefusals) {
  // Returns just the appended rules. The merge keeps the granted rules in front, so whatever lies
  // past `granted.size()` is new.
  const auto added = [](std::vector<HttpRule> granted, std::vector<Denial> denials) {
    Policy p;
    p.network.http = granted;
    const Policy merged = policy_allow_denials(p, denials);
    EXPECT_EQ(merged.files, p.files);
    EXPECT_EQ(merged.process, p.process);
    return std::vector<HttpRule>(merged.network.http.begin() + granted.size(),
                                 merged.network.http.end());
  };
  const HttpRule wild = open_rule("*.example.com", 443);
  // Each variant narrows the open wildcard in one respect: path, methods or credential. One such
  // limit is enough to stop a rule from covering, so the refusal of api.example.com gets a rule of
  // its own next to it.
  HttpRule wild_data = wild;
  wild_data.path = "/data";
  HttpRule wild_get = wild;
  wild_get.methods = MethodSet{"GET"};
  HttpRule wild_key = wild;
  wild_key.credential = "k";

  using Rules = std::vector<HttpRule>;
  // Each case merges into a fresh policy, so nothing carries over between cases. The port is part
  // of the match (a grant on 443 does not cover 8443), and "*.example.com" covers api.example.com
  // but not example.com itself.
  const struct {
    Rules granted;
    std::vector<Denial> denials;
    Rules expected;
  } cases[] = {
      {{},
       {web_denial("api.test", 443), web_denial("API.Test.", 443), web_denial("api.test..", 443)},
       {open_rule("api.test", 443)}},
      {{open_rule("api.test", 443)}, {web_denial("api.test", 8443)}, {open_rule("api.test", 8443)}},
      {{wild}, {web_denial("api.example.com", 443)}, {}},
      {{wild_data}, {web_denial("api.example.com", 443)}, {open_rule("api.example.com", 443)}},
      {{wild_get}, {web_denial("api.example.com", 443)}, {open_rule("api.example.com", 443)}},
      {{wild_key}, {web_denial("api.example.com", 443)}, {open_rule("api.example.com", 443)}},
      {{wild}, {web_denial("example.com", 443)}, {open_rule("example.com", 443)}},
      {{}, {web_denial("10.0.0.5", 80)}, {open_rule("10.0.0.5", 80)}},
      {{}, {web_denial("*.Wild.test", 443)}, {open_rule("*.wild.test", 443)}},
      // Invalid hosts are dropped; the others are still merged, in order.
      {{},
       {web_denial("", 443), web_denial("b.test", 1), web_denial("a b", 443),
        web_denial("a_b.test", 443), web_denial("[::1]", 443), web_denial("a.test", 2)},
       {open_rule("b.test", 1), open_rule("a.test", 2)}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(added(c.granted, c.denials), c.expected);
  }
}

// Many refusals of every kind in one list: duplicates written differently, refusals covered by
// rules the list itself added, rules that do not count, hosts that are dropped. The new entries
// come once each, in the order of their first refusal.
TEST(PolicyAllowDenials, MixedRefusalsKeepTheirOrder) {
  Policy granted;
  // The address is listed twice because the merge uses its set for look-ups only and never
  // rebuilds the list from it. Duplicates already in a policy must survive, and the expected list
  // below starts with both.
  granted.network.direct = {*parse_socket_address("10.0.0.1:22"),
                            *parse_socket_address("10.0.0.1:22")};
  HttpRule get_only = open_rule("get.test", 443);
  get_only.methods = MethodSet{"GET"};
  granted.network.http = {open_rule("*.granted.test", 443), get_only, open_rule("exact.test", 80)};
  // The first label alone has 300 bytes, beyond the DNS limits of 63 for a label and 253 for a
  // name.
  const std::string long_host = std::string(300, 'a') + ".granted.test";
  // These are 18 refusals, 4 connections and 14 web requests, which leave 2 new addresses and 7
  // new rules. The kinds are interleaved but go to separate lists, so order is kept within each
  // kind.
  const std::vector<Denial> denials = {
      connect_denial("10.0.0.5:80"),
      web_denial("get.test", 443),         // the granted rule names methods: added
      web_denial("a.granted.test", 443),   // covered by the granted wildcard
      web_denial("granted.test", 443),     // the wildcard's own domain: added
      web_denial("*.w.test", 8080),        // a wildcard refusal adds a wildcard rule
      connect_denial("10.0.0.1:22"),       // already listed
      web_denial("x.y.w.test", 8080),      // covered by the rule added just before
      web_denial("*.b.w.test", 8080),      // so is a narrower wildcard
      web_denial("w.test", 8080),          // added
      web_denial("exact.test", 443),       // granted on port 80 only: added
      web_denial("EXACT.test.", 80),       // granted
      web_denial(long_host.c_str(), 443),  // covered, and not a valid host either
      web_denial("bad_host.test", 443),    // dropped
      connect_denial("10.0.0.5:80"),       // added before
      web_denial("Get.Test.", 443),        // added before
      web_denial("::1", 443),              // an IPv6 address is a host
      connect_denial("10.0.0.2:80"),
      web_denial("granted.test", 8443),
  };
  const Policy merged = policy_allow_denials(granted, denials);

  EXPECT_EQ(merged.network.direct,
            (std::vector<SocketAddressV4>{
                *parse_socket_address("10.0.0.1:22"), *parse_socket_address("10.0.0.1:22"),
                *parse_socket_address("10.0.0.5:80"), *parse_socket_address("10.0.0.2:80")}));
  // Starting from the granted rules makes the comparison also check that they keep their place and
  // content ahead of the new ones.
  std::vector<HttpRule> expected = granted.network.http;
  for (const auto& [host, port] :
       std::vector<std::pair<const char*, std::uint16_t>>{{"get.test", 443},
                                                          {"granted.test", 443},
                                                          {"*.w.test", 8080},
                                                          {"w.test", 8080},
                                                          {"exact.test", 443},
                                                          {"::1", 443},
                                                          {"granted.test", 8443}}) {
    expected.push_back(open_rule(host, port));
  }
  EXPECT_EQ(merged.network.http, expected);
  Policy rest = merged;
  rest.network = granted.network;
  EXPECT_EQ(rest, granted);
}

}  // namespace
}  // namespace zorvi::sandbox

namespace zorvi::sandbox {
namespace {

// The access request's path: the log's refusals merged into the granted policy, then shown as
// widenings.
TEST(PolicyAllowDenials, LogToWidenings) {
  // The third host falls under the base policy's "*.example.com", and the fifth repeats the first
  // in normalised form. The fourth decodes to "::1", a NUL and "x"; it must add nothing, whereas
  // text cut at the NUL would leave the valid host "::1".
  const std::string log =
      "{\"kind\":\"web\",\"host\":\"Api.Test.\",\"port\":443}\r\n"
      "{\"kind\":\"connect\",\"address\":\"10.0.0.5:5432\"}\r\n"
      "{\"kind\":\"web\",\"host\":\"a.example.com\",\"port\":443}\r\n"
      "{\"kind\":\"web\",\"host\":\"::1\\u0000x\",\"port\":443}\r\n"
      "{\"kind\":\"web\",\"host\":\"api.test\",\"port\":443}\r\n";
  std::vector<Denial> denials;
  DenialLog reader(log);
  while (auto denial = reader.next_denial()) denials.push_back(std::move(*denial));

  const Policy granted = base_policy();
  const Policy wanted = policy_allow_denials(granted, denials);
  // Two of the five log entries remain. The direct address comes first although the log names
  // api.test before it.
  const std::vector<Widening> expected = {
      {"connect directly to 10.0.0.5:5432", "a TCP connection to 10.0.0.5:5432"},
      {"any requests to api.test:443/", "POST api.test:443/"},
  };
  EXPECT_EQ(policy_missing_grants(granted, wanted), expected);
  // Merging the same log into the widened policy must ask for nothing more, so repeating a request
  // is harmless.
  EXPECT_TRUE(policy_missing_grants(wanted, policy_allow_denials(wanted, denials)).empty());
}

}  // namespace
}  // namespace zorvi::sandbox
