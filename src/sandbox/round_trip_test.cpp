// Any policy that the validators can produce, written in either form, reads back equal.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "base/json/json.h"
#include "sandbox/policy.h"

namespace zorvi::sandbox {
namespace {

// Draws whole policies from one seeded engine, so a failing round can be run again with the same
// seed. Each helper advances the shared rng_, so adding, removing or reordering a draw changes
// every policy after it. Folders, hosts and method lists go through the real parsers and their
// results are dereferenced unchecked, so each fragment listed here must be one the parsers accept.
class PolicyGenerator {
 public:
  explicit PolicyGenerator(std::uint32_t seed) : rng_(seed) {}

  // `max_count` bounds the process counts (the TOML reader stops at the signed 64-bit range).
  Policy policy(std::uint64_t max_count) {
    Policy p;
    p.files.read = folders();
    p.files.write = folders();
    for (int n = below(4); n > 0; --n) {
      SocketAddressV4 a;
      for (auto& byte : a.ip) byte = static_cast<std::uint8_t>(below(256));
      // The fixed ports make both ends of the range common; below(65536) is drawn even when
      // another entry is picked.
      a.port = static_cast<std::uint16_t>(pick({0, 22, 80, 65535, below(65536)}));
      p.network.direct.push_back(a);
    }
    for (int n = below(4); n > 0; --n) p.network.http.push_back(rule());
    p.process.max_processes = count(max_count);
    p.process.max_open_files = count(max_count);
    if (chance()) p.process.memory_bytes = count(max_count);
    p.process.gpu = chance();
    return p;
  }

 private:
  // Both bounds of the distribution are inclusive, so below(4) gives 0 to 3; n must be at least 1.
  int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  bool chance() { return below(2) == 0; }
  int pick(std::initializer_list<int> values) {
    return *(values.begin() + below(static_cast<int>(values.size())));
  }
  // The views point at string literals, so they stay valid after the list is gone.
  std::string_view pick(std::initializer_list<std::string_view> values) {
    return *(values.begin() + below(static_cast<int>(values.size())));
  }

  // Zero and max each take a third of the draws, since a uniform draw over a wide range would
  // hardly ever hit them.
  std::uint64_t count(std::uint64_t max) {
    switch (below(3)) {
      case 0:
        return 0;
      case 1:
        return max;
      default:
        return std::uniform_int_distribution<std::uint64_t>(0, max)(rng_);
    }
  }

  // Path components with the characters that pick the writers' string forms.
  std::string component() {
    std::string text;
    // At least one piece, so no component is empty; no piece holds a slash or consists of dots
    // alone, so a component is never "." or "..".
    for (int n = 1 + below(3); n > 0; --n) {
      text += pick({"a", "Z9", "é", "😀", " ", "\t", "\"", "'", "\\", "\n", "\x01", "\x7f", "\"\"\"",
                    "'''", "{workspace}", "..x", "-_."});
    }
    return text;
  }

  std::vector<Folder> folders() {
    std::vector<Folder> list;
    for (int n = below(4); n > 0; --n) {
      if (below(4) == 0) {
        list.push_back(Folder::workspace());
        continue;
      }
      std::string path;
      // Zero parts leave the path empty, which the next line turns into the root folder.
      for (int parts = below(4); parts > 0; --parts) path += "/" + component();
      list.push_back(*parse_folder(path.empty() ? "/" : path));
    }
    return list;
  }

  HttpRule rule() {
    HttpRule r;
    std::string host(pick({"example.com", "a-b.c0", "10.0.0.5", "::1", "fe80::1:2"}));
    // Matches any single ':' or '1', which each address in the list contains and neither name
    // does, so only names become wildcards.
    if (host.find_first_of(":1") == std::string::npos && chance()) host = "*." + host;
    r.host = *parse_host_pattern(host);
    r.port = static_cast<std::uint16_t>(pick({0, 443, 8443, 65535}));
    if (chance()) {
      std::vector<std::string> names;
      for (int n = 1 + below(3); n > 0; --n) {
        names.emplace_back(pick({"GET", "POST", "M-SEARCH", "X!#$%&'*+.^_`|~"}));
      }
      r.methods = *parse_method_list(names);
    }
    r.path = "/";
    for (int n = below(4); n > 0; --n) {
      r.path += pick({"api", "/", "\"", "'", "\\", "é", "%20", "'''", "\"\"\"", "?q=1#f"});
    }
    if (chance()) r.credential = std::string(pick({"k", "Build.cache_KEY-1"}));
    return r;
  }

  std::mt19937 rng_;
};

TEST(RoundTrip, GeneratedPoliciesThroughToml) {
  PolicyGenerator generate(20260101);
  for (int i = 0; i < 300; ++i) {
    const Policy policy = generate.policy(std::numeric_limits<std::uint64_t>::max());
    const std::string text = policy.to_toml();
    const auto back = Policy::from_toml(text);
    ASSERT_TRUE(back) << text << "\n" << back.error().message;
    ASSERT_EQ(*back, policy) << text;
    // Writing again must give the same bytes, which equality of the policies alone would not show.
    ASSERT_EQ(back->to_toml(), text);
  }
}

TEST(RoundTrip, GeneratedPoliciesThroughJson) {
  PolicyGenerator generate(20260102);
  for (int i = 0; i < 300; ++i) {
    const Policy policy = generate.policy(std::numeric_limits<std::uint64_t>::max());
    const std::string text = policy.to_json();
    const auto back = base::json::parse_record<Policy>(text);
    ASSERT_TRUE(back) << text << "\n" << back.error().to_string();
    ASSERT_EQ(*back, policy) << text;
    ASSERT_EQ(back->to_json(), text);
  }
}

}  // namespace
}  // namespace zorvi::sandbox
