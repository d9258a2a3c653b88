// Host patterns of HTTP rules: one exact host (a name or an IP address) or every host strictly
// below a domain ("*.example.com").
//
// Patterns made by `parse_host_pattern` are normalised (no trailing ".", ASCII letters lower
// case), so equal hosts give equal patterns. Matching and covering never fail.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace zorvi::sandbox {

struct HostPattern {
  enum class Kind { Exact, Wildcard };
  Kind kind = Kind::Exact;
  // Exact: the host name or IP address. Wildcard: the domain, without the leading "*.".
  std::string text;

  static HostPattern exact(std::string name) { return {Kind::Exact, std::move(name)}; }
  static HostPattern wildcard(std::string domain) { return {Kind::Wildcard, std::move(domain)}; }
  bool operator==(const HostPattern&) const = default;
};

// Reads a pattern; on refusal the message "host {} is neither a name, an IP address, nor `*.` and
// a domain" quoting `text` as given.
std::expected<HostPattern, std::string> parse_host_pattern(std::string text);

// "*.{domain}" for a wildcard, the name for an exact pattern.
std::string host_pattern_to_string(const HostPattern& pattern);

// Whether `host` (as a request or refusal names it; normalised here, not validated) falls under
// `pattern`. A wildcard never matches its domain itself.
bool host_pattern_matches(const HostPattern& pattern, std::string_view host);

// Whether every host that `wanted` allows is allowed by `granted`.
bool host_pattern_covers(const HostPattern& granted, const HostPattern& wanted);

// The domains that `host` (normalised) lies strictly below, longest first: the text after each
// dot but a leading one ("a.b.c" gives "b.c", then "c"). A wildcard matches `host`, or covers the
// wildcard over `host`, exactly when its domain is one of them.
std::vector<std::string_view> domains_above(std::string_view host);

// Whether `text` is an IPv4 address in dotted decimal: four numbers 0-255 of one to three digits,
// without leading zeros (a lone "0" is allowed).
bool is_ipv4_address(std::string_view text);

}  // namespace zorvi::sandbox
