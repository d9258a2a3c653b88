#include "sandbox/merge.h"

#include <algorithm>

namespace zorvi::sandbox {
namespace {

// Only a rule as open as the one the merge would add counts: every method, path "/", no
// credential.
bool allows_whole_host(const HttpRule& rule, const Denial::Web& web) {
  return rule.port == web.port && host_pattern_matches(rule.host, web.host) && !rule.methods &&
         rule.path == "/" && !rule.credential;
}

}  // namespace

Policy policy_allow_denials(const Policy& policy, std::span<const Denial> denials) {
  Policy merged = policy;
  std::vector<SocketAddressV4>& direct = merged.network.direct;
  std::vector<HttpRule>& http = merged.network.http;
  for (const Denial& denial : denials) {
    if (const auto* connect = std::get_if<Denial::Connect>(&denial.access)) {
      if (std::ranges::find(direct, connect->address) == direct.end()) {
        direct.push_back(connect->address);
      }
      continue;
    }
    const auto& web = std::get<Denial::Web>(denial.access);
    if (std::ranges::any_of(http, [&](const HttpRule& r) { return allows_whole_host(r, web); })) {
      continue;
    }
    auto host = parse_host_pattern(web.host);
    if (!host) continue;
    HttpRule rule;
    rule.host = std::move(*host);
    rule.port = web.port;
    http.push_back(std::move(rule));
  }
  return merged;
}

}  // namespace zorvi::sandbox
