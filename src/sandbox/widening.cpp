#include "sandbox/widening.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <string_view>

namespace zorvi::sandbox {
namespace {

std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// The token covers only the token; a path covers itself and every path below it, compared by
// whole components (so /proj does not cover /projects).
bool folder_covers(const Folder& granted, const Folder& wanted) {
  if (granted.is_workspace() || wanted.is_workspace()) {
    return granted.is_workspace() && wanted.is_workspace();
  }
  const auto outer = components(granted.path);
  const auto inner = components(wanted.path);
  return inner.size() >= outer.size() && std::equal(outer.begin(), outer.end(), inner.begin());
}

bool any_covers(const std::vector<Folder>& granted, const Folder& wanted) {
  return std::ranges::any_of(granted, [&](const Folder& g) { return folder_covers(g, wanted); });
}

// Whether `granted` allows what `wanted` asks for `method` (nullptr: every method).
bool rule_covers(const HttpRule& granted, const HttpRule& wanted, const std::string* method) {
  const bool methods_ok =
      !granted.methods || (method != nullptr && granted.methods->contains(*method));
  return methods_ok && granted.port == wanted.port &&
         host_pattern_covers(granted.host, wanted.host) && wanted.path.starts_with(granted.path) &&
         granted.credential == wanted.credential;
}

Widening http_widening(const HttpRule& rule, const std::string* method) {
  const std::string credential =
      rule.credential ? fmt::format(", with credential {}", *rule.credential) : std::string();
  const std::string host = host_pattern_to_string(rule.host);
  const std::string example_host = rule.host.kind == HostPattern::Kind::Wildcard
                                       ? fmt::format("any.{}", rule.host.text)
                                       : rule.host.text;
  const std::string_view word = method != nullptr ? std::string_view(*method) : "any";
  const std::string_view example_method = method != nullptr ? std::string_view(*method) : "POST";
  return {
      fmt::format("{} requests to {}:{}{}{}", word, host, rule.port, rule.path, credential),
      fmt::format("{} {}:{}{}{}", example_method, example_host, rule.port, rule.path, credential)};
}

}  // namespace

std::string example_file_in(const Folder& folder) {
  std::string text = folder_to_string(folder);
  if (!text.ends_with('/')) text += '/';
  return text + "any-file";
}

std::vector<Widening> policy_missing_grants(const Policy& granted, const Policy& wanted) {
  std::vector<Widening> out;

  for (const Folder& folder : wanted.files.write) {
    if (any_covers(granted.files.write, folder)) continue;
    out.push_back({fmt::format("change files in {}", folder_to_string(folder)),
                   fmt::format("write {}", example_file_in(folder))});
  }
  for (const Folder& folder : wanted.files.read) {
    if (any_covers(granted.files.read, folder) || any_covers(granted.files.write, folder)) continue;
    out.push_back({fmt::format("read files in {}", folder_to_string(folder)),
                   fmt::format("read {}", example_file_in(folder))});
  }

  for (const SocketAddressV4& address : wanted.network.direct) {
    if (std::ranges::find(granted.network.direct, address) != granted.network.direct.end()) {
      continue;
    }
    const std::string text = socket_address_to_string(address);
    out.push_back(
        {fmt::format("connect directly to {}", text), fmt::format("a TCP connection to {}", text)});
  }

  for (const HttpRule& rule : wanted.network.http) {
    const auto covered = [&](const std::string* method) {
      return std::ranges::any_of(granted.network.http,
                                 [&](const HttpRule& g) { return rule_covers(g, rule, method); });
    };
    if (!rule.methods) {
      if (!covered(nullptr)) out.push_back(http_widening(rule, nullptr));
      continue;
    }
    for (const std::string& method : *rule.methods) {
      if (!covered(&method)) out.push_back(http_widening(rule, &method));
    }
  }

  const ProcessLimits& have = granted.process;
  const ProcessLimits& want = wanted.process;
  // Examples name the first refused unit: the granted limit plus one, held at the largest value.
  const auto next = [](std::uint64_t n) {
    return n == std::numeric_limits<std::uint64_t>::max() ? n : n + 1;
  };
  if (have.max_processes < want.max_processes) {
    out.push_back(
        {fmt::format("run {} processes instead of {}", want.max_processes, have.max_processes),
         fmt::format("process number {}", next(have.max_processes))});
  }
  if (have.max_open_files < want.max_open_files) {
    out.push_back({fmt::format("open {} files at once instead of {}", want.max_open_files,
                               have.max_open_files),
                   fmt::format("open file number {}", next(have.max_open_files))});
  }
  if (have.memory_bytes) {
    const std::uint64_t limit = *have.memory_bytes;
    if (!want.memory_bytes) {
      out.push_back({fmt::format("use unlimited memory instead of {} bytes", limit),
                     fmt::format("allocate {} bytes", next(limit))});
    } else if (*want.memory_bytes > limit) {
      out.push_back({fmt::format("use {} bytes of memory instead of {}", *want.memory_bytes, limit),
                     fmt::format("allocate {} bytes", next(limit))});
    }
  }
  if (want.gpu && !have.gpu) out.push_back({"use the host's GPU", "open the GPU device"});
  return out;
}

}  // namespace zorvi::sandbox
