/*
 * Parses host patterns and decides what they match or cover. Hosts are compared as plain text; no
 * name is looked up. `parse_host_pattern` and `host_pattern_matches` normalise their input
 * themselves, while `host_pattern_covers` and `domains_above` work on what they are given and so
 * need normalised text. `is_below` holds the wildcard rule that matching and covering share.
 */
#include "sandbox/host_pattern.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include "base/json/reader.h"
#include "base/text/nul.h"

namespace zorvi::sandbox {
namespace {

using base::json::quote_for_message;

constexpr std::size_t kMaxNameLength = 253;
constexpr std::size_t kMaxLabelLength = 63;

// Removes all trailing dots, so "..." becomes empty, and lowers ASCII letters only; when a pattern
// is parsed, other bytes are left for `is_valid_name` to refuse.
std::string normalise(std::string_view text) {
  while (!text.empty() && text.back() == '.') text.remove_suffix(1);
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_label_byte(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

// A normalised name: at most 253 bytes, labels of 1 to 63 bytes of [a-z0-9-].
bool is_valid_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameLength) return false;
  std::size_t label = 0;
  for (char c : name) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
    } else if (is_label_byte(c) && ++label <= kMaxLabelLength) {
      continue;
    } else {
      return false;
    }
  }
  return label > 0;
}

// inet_pton reads up to a NUL: "::1\0x" would pass as ::1.
bool is_ipv6_address(const std::string& text) {
  in6_addr addr{};
  return !base::text::holds_nul(text) && inet_pton(AF_INET6, text.c_str(), &addr) == 1;
}

// `host` lies strictly below `domain`: longer by at least two bytes, ending in "." and `domain`.
bool is_below(std::string_view host, std::string_view domain) {
  // The size test comes first: it keeps the index below from wrapping and refuses ".example.com"
  // under "example.com" (12 bytes, 13 needed). The dot test refuses "aexample.com".
  return host.size() >= domain.size() + 2 && host.ends_with(domain) &&
         host[host.size() - domain.size() - 1] == '.';
}

}  // namespace

bool is_ipv4_address(std::string_view text) {
  int parts = 0;
  std::size_t i = 0;
  while (true) {
    const std::size_t start = i;
    unsigned value = 0;
    // At most three digits are taken, so `value` stays below 1000; a fourth is then met where a
    // dot or the end is due.
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3) {
      value = value * 10 + static_cast<unsigned>(text[i] - '0');
      ++i;
    }
    const std::size_t digits = i - start;
    if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) return false;
    if (++parts == 4) return i == text.size();
    if (i >= text.size() || text[i] != '.') return false;
    ++i;
  }
}

std::expected<HostPattern, std::string> parse_host_pattern(std::string text) {
  const std::string norm = normalise(text);
  if (norm.size() > 1 && norm.starts_with("*.")) {
    std::string domain = norm.substr(2);
    if (norm.size() >= 3 && norm.size() <= kMaxNameLength + 2 && is_valid_name(domain) &&
        !is_ipv4_address(domain) && !is_ipv6_address(domain)) {
      return HostPattern::wildcard(std::move(domain));
    }
  } else if (is_valid_name(norm) || is_ipv6_address(norm)) {
    // An IPv4 address already passes as a name.
    return HostPattern::exact(norm);
  }
  return std::unexpected(fmt::format(
      "host {} is neither a name, an IP address, nor `*.` and a domain", quote_for_message(text)));
}

std::string host_pattern_to_string(const HostPattern& pattern) {
  if (pattern.kind == HostPattern::Kind::Wildcard) return fmt::format("*.{}", pattern.text);
  return pattern.text;
}

std::vector<std::string_view> domains_above(std::string_view host) {
  std::vector<std::string_view> out;
  // Starting at 1 passes over a leading dot. The views point into `host` and live no longer than
  // its text.
  for (std::size_t dot = host.find('.', 1); dot != std::string_view::npos;
       dot = host.find('.', dot + 1)) {
    out.push_back(host.substr(dot + 1));
  }
  return out;
}

bool host_pattern_matches(const HostPattern& pattern, std::string_view host) {
  const std::string norm = normalise(host);
  // Without this, "..." would equal a default-made pattern, which is Exact with an empty text.
  if (norm.empty()) return false;
  if (pattern.kind == HostPattern::Kind::Exact) return norm == pattern.text;
  return is_below(norm, pattern.text);
}

bool host_pattern_covers(const HostPattern& granted, const HostPattern& wanted) {
  if (granted.kind == HostPattern::Kind::Exact) {
    return wanted.kind == HostPattern::Kind::Exact && wanted.text == granted.text;
  }
  if (wanted.kind == HostPattern::Kind::Exact) return is_below(wanted.text, granted.text);
  // What lies below a.example.com also lies below example.com, so "*.example.com" covers
  // "*.a.example.com".
  return wanted.text == granted.text || is_below(wanted.text, granted.text);
}

}  // namespace zorvi::sandbox
