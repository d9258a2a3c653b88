#include "sandbox/merge.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace zorvi::sandbox {
namespace {

// Only a rule as open as the one the merge would add counts: every method, path "/", no
// credential.
bool is_open(const HttpRule& rule) { return !rule.methods && rule.path == "/" && !rule.credential; }

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const {
    return std::hash<std::string_view>{}(text);
  }
};
using TextSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

// The open rules of the policy being merged, by port and pattern, so that whether a refusal is
// covered takes one look-up per dot of its host instead of a pass over every rule.
class OpenRules {
 public:
  void add(const HttpRule& rule) {
    if (!is_open(rule)) return;
    Patterns& patterns = by_port_[rule.port];
    (rule.host.kind == HostPattern::Kind::Exact ? patterns.exact : patterns.wildcard)
        .insert(rule.host.text);
  }

  // Whether an open rule for `port` has a pattern that `host` (normalised) falls under: the same
  // test as `host_pattern_matches`, asked of the pattern texts that could match.
  bool cover(std::uint16_t port, std::string_view host) const {
    const auto it = by_port_.find(port);
    if (it == by_port_.end() || host.empty()) return false;
    const Patterns& patterns = it->second;
    if (patterns.exact.contains(host)) return true;
    return std::ranges::any_of(domains_above(host), [&](std::string_view domain) {
      return patterns.wildcard.contains(domain);
    });
  }

 private:
  struct Patterns {
    TextSet exact;
    TextSet wildcard;
  };
  std::unordered_map<std::uint16_t, Patterns> by_port_;
};

}  // namespace

Policy policy_allow_denials(const Policy& policy, std::span<const Denial> denials) {
  Policy merged = policy;
  std::vector<SocketAddressV4>& direct = merged.network.direct;
  std::vector<HttpRule>& http = merged.network.http;
  std::unordered_set<SocketAddressV4, SocketAddressV4Hash> listed(direct.begin(), direct.end());
  OpenRules open;
  for (const HttpRule& rule : http) open.add(rule);
  for (const Denial& denial : denials) {
    if (const auto* connect = std::get_if<Denial::Connect>(&denial.access)) {
      if (listed.insert(connect->address).second) direct.push_back(connect->address);
      continue;
    }
    const auto& web = std::get<Denial::Web>(denial.access);
    // A host that is not valid is dropped whether or not a rule covers it, so it is validated
    // first; the pattern's text is then the host normalised as matching normalises it (and its
    // length is bounded, which bounds the look-ups of `cover`).
    auto host = parse_host_pattern(web.host);
    if (!host || open.cover(web.port, host_pattern_to_string(*host))) continue;
    HttpRule rule;
    rule.host = std::move(*host);
    rule.port = web.port;
    open.add(rule);
    http.push_back(std::move(rule));
  }
  return merged;
}

}  // namespace zorvi::sandbox
