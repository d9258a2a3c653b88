#include "sandbox/widening.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace zorvi::sandbox {
namespace {

// A trie over the bytes of texts, each node holding a `Mark` (default: nothing marked). Texts
// that must not meet start from roots of their own. Walking a text visits the marks of all its
// prefixes in one pass, whatever the number of texts inserted.
template <class Mark>
class PrefixTrie {
 public:
  std::size_t add_root() {
    marks_.emplace_back();
    return marks_.size() - 1;
  }

  // The mark of `text` below `root`, made on first use.
  Mark& at(std::size_t root, std::string_view text) {
    std::size_t node = root;
    for (const char c : text) {
      const auto [it, added] = children_.try_emplace(edge(node, c), marks_.size());
      if (added) marks_.emplace_back();
      node = it->second;
    }
    return marks_[node];
  }

  // Whether `test(length, mark)` holds for the mark of some prefix of `text` below `root`, the
  // empty prefix and `text` itself included; shorter prefixes are tested first.
  template <class Test>
  bool any_prefix(std::size_t root, std::string_view text, Test test) const {
    std::size_t node = root;
    for (std::size_t length = 0;; ++length) {
      if (test(length, marks_[node])) return true;
      if (length == text.size()) return false;
      const auto it = children_.find(edge(node, text[length]));
      if (it == children_.end()) return false;
      node = it->second;
    }
  }

 private:
  static std::uint64_t edge(std::size_t node, char c) {
    return static_cast<std::uint64_t>(node) << 8 | static_cast<unsigned char>(c);
  }

  std::vector<Mark> marks_;
  std::unordered_map<std::uint64_t, std::size_t> children_;
};

// A folder path with its empty components dropped: "/" and each component in turn, so that
// covering by whole components is a byte prefix that ends where a component ends.
std::string folder_key(std::string_view path) {
  std::string key;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) {
      key += '/';
      key += path.substr(start, end - start);
    }
    start = end + 1;
  }
  return key;
}

// The granted read and write folders. The token covers only the token; a path covers itself and
// every path below it, compared by whole components (so /proj does not cover /projects).
class GrantedFolders {
 public:
  explicit GrantedFolders(const FileRules& granted) : root_(paths_.add_root()) {
    for (const Folder& folder : granted.read) add(folder, &Grant::read);
    for (const Folder& folder : granted.write) add(folder, &Grant::write);
  }

  bool cover_write(const Folder& wanted) const { return covered(wanted, false); }
  // A write folder may also be read.
  bool cover_read(const Folder& wanted) const { return covered(wanted, true); }

 private:
  struct Grant {
    bool read = false;
    bool write = false;
  };

  void add(const Folder& folder, bool Grant::*kind) {
    Grant& grant = folder.is_workspace() ? workspace_ : paths_.at(root_, folder_key(folder.path));
    grant.*kind = true;
  }

  bool covered(const Folder& wanted, bool reading) const {
    const auto grants = [reading](const Grant& g) { return g.write || (reading && g.read); };
    if (wanted.is_workspace()) return grants(workspace_);
    const std::string key = folder_key(wanted.path);
    return paths_.any_prefix(root_, key, [&](std::size_t length, const Grant& g) {
      return (length == key.size() || key[length] == '/') && grants(g);
    });
  }

  Grant workspace_;
  PrefixTrie<Grant> paths_;
  std::size_t root_;
};

// The granted HTTP rules by port, credential and host pattern, each group with a trie of its
// rules' paths, so that whether a wanted rule is covered takes a look-up per domain above its
// host and one walk along its path, instead of a pass over every granted rule.
class GrantedRules {
 public:
  explicit GrantedRules(const std::vector<HttpRule>& granted) {
    for (const HttpRule& rule : granted) {
      const Group key{rule.port, rule.credential, rule.host.kind, rule.host.text};
      auto it = groups_.find(key);
      if (it == groups_.end()) it = groups_.emplace(key, paths_.add_root()).first;
      Methods& methods = paths_.at(it->second, rule.path);
      if (!rule.methods) {
        methods.every = true;
      } else {
        methods.some.insert(rule.methods->begin(), rule.methods->end());
      }
    }
  }

  // Whether some granted rule allows what `wanted` asks for `method` (nullptr: every method):
  // the same methods, port and credential, a host pattern that covers the wanted one (itself, or
  // a wildcard over a domain above it), and a path that is a byte prefix of the wanted path.
  bool cover(const HttpRule& wanted, const std::string* method) const {
    const auto allows = [&](std::size_t, const Methods& m) {
      return m.every || (method != nullptr && m.some.contains(*method));
    };
    const auto in_group = [&](HostPattern::Kind kind, std::string_view host) {
      const auto it = groups_.find(Group{wanted.port, wanted.credential, kind, host});
      return it != groups_.end() && paths_.any_prefix(it->second, wanted.path, allows);
    };
    const std::string_view host = wanted.host.text;
    if (in_group(wanted.host.kind, host)) return true;
    return std::ranges::any_of(domains_above(host), [&](std::string_view domain) {
      return in_group(HostPattern::Kind::Wildcard, domain);
    });
  }

 private:
  struct Methods {
    bool every = false;
    std::unordered_set<std::string_view> some;
  };
  using Group = std::tuple<std::uint16_t, std::optional<std::string_view>, HostPattern::Kind,
                           std::string_view>;

  PrefixTrie<Methods> paths_;
  std::map<Group, std::size_t> groups_;
};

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

  const GrantedFolders folders(granted.files);
  for (const Folder& folder : wanted.files.write) {
    if (folders.cover_write(folder)) continue;
    out.push_back({fmt::format("change files in {}", folder_to_string(folder)),
                   fmt::format("write {}", example_file_in(folder))});
  }
  for (const Folder& folder : wanted.files.read) {
    if (folders.cover_read(folder)) continue;
    out.push_back({fmt::format("read files in {}", folder_to_string(folder)),
                   fmt::format("read {}", example_file_in(folder))});
  }

  const std::unordered_set<SocketAddressV4, SocketAddressV4Hash> direct(
      granted.network.direct.begin(), granted.network.direct.end());
  for (const SocketAddressV4& address : wanted.network.direct) {
    if (direct.contains(address)) continue;
    const std::string text = socket_address_to_string(address);
    out.push_back(
        {fmt::format("connect directly to {}", text), fmt::format("a TCP connection to {}", text)});
  }

  const GrantedRules rules(granted.network.http);
  for (const HttpRule& rule : wanted.network.http) {
    if (!rule.methods) {
      if (!rules.cover(rule, nullptr)) out.push_back(http_widening(rule, nullptr));
      continue;
    }
    for (const std::string& method : *rule.methods) {
      if (!rules.cover(rule, &method)) out.push_back(http_widening(rule, &method));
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
