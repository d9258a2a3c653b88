#include "coding/tool_call.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "base/regular_file.h"
#include "base/text/white_space.h"
#include "fmt/format.h"

namespace zorvi::coding {
namespace fs = std::filesystem;

namespace {

// How many links one resolution may follow before it is taken for a loop (the kernel's limit).
constexpr int kMaxLinkHops = 40;

std::vector<std::string> split_components(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) out.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// `path` (absolute) with "." dropped and ".." taking back the component before it, never above
// the root. The file system is not consulted.
fs::path normalise(const std::string& path) {
  std::vector<std::string> kept;
  for (auto& part : split_components(path)) {
    if (part == ".") continue;
    if (part == "..") {
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(std::move(part));
  }
  std::string out;
  for (const auto& part : kept) out += "/" + part;
  return out.empty() ? fs::path("/") : fs::path(out);
}

// A path whose links could not all be followed, and the folder the following had reached: for a
// loop, the folder it goes round in.
struct UnfollowedLink {
  std::error_code error;
  fs::path reached;
};

// Where `path` (absolute, normalised) really leads: each existing component is looked at without
// following it, and a link is replaced by its target, whether that target exists or not. The
// part that does not exist is kept as written. Fails on a link loop or an unreadable link.
std::expected<fs::path, UnfollowedLink> follow_links(const fs::path& path) {
  std::vector<std::string> pending = split_components(path.native());
  std::reverse(pending.begin(), pending.end());
  std::string current;  // "" stands for the root
  bool missing = false;
  int hops = 0;
  while (!pending.empty()) {
    std::string part = std::move(pending.back());
    pending.pop_back();
    if (part == ".") continue;
    if (part == "..") {
      auto slash = current.rfind('/');
      current.resize(slash == std::string::npos ? 0 : slash);
      continue;
    }
    std::string next = current + "/" + part;
    if (missing) {
      current = std::move(next);
      continue;
    }
    struct stat st {};
    if (::lstat(next.c_str(), &st) != 0) {
      // Nothing there (or nothing we may look at): the rest is taken as written.
      missing = true;
      current = std::move(next);
      continue;
    }
    if (!S_ISLNK(st.st_mode)) {
      current = std::move(next);
      continue;
    }
    const auto fail = [&](std::error_code error) {
      return std::unexpected(
          UnfollowedLink{error, current.empty() ? fs::path("/") : fs::path(current)});
    };
    if (++hops > kMaxLinkHops)
      return fail(std::make_error_code(std::errc::too_many_symbolic_link_levels));
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 256) + 1, '\0');
    ssize_t n = ::readlink(next.c_str(), target.data(), target.size());
    if (n < 0) return fail(std::error_code(errno, std::generic_category()));
    if (static_cast<std::size_t>(n) >= target.size()) {
      // The link changed under us; take it for a loop rather than guess.
      return fail(std::make_error_code(std::errc::too_many_symbolic_link_levels));
    }
    target.resize(static_cast<std::size_t>(n));
    auto parts = split_components(target);
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) pending.push_back(std::move(*it));
    if (target.starts_with('/')) current.clear();
  }
  return current.empty() ? fs::path("/") : fs::path(current);
}

bool is_within(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

}  // namespace

std::string tool_arg_text(const ToolInvocation& invocation, std::string_view key) {
  const auto& args = invocation.arguments;
  if (!args.is_object()) return {};
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return {};
  if (it->is_string()) return it->get<std::string>();
  return it->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::expected<ProjectPath, std::string> resolve_project_path(const fs::path& project_folder,
                                                             std::string_view argument) {
  auto refuse = [&] {
    return std::unexpected(
        fmt::format("{} is outside the project folder; only files inside {} can be used", argument,
                    project_folder.string()));
  };
  const std::string_view trimmed = base::text::trim(argument);
  // A NUL would cut the path short in every system call: it names no file, in the project or not.
  if (auto whole = base::refuse_nul(std::string(trimmed)); !whole) {
    return std::unexpected(fmt::format("{} cannot be used: {}", argument, whole.error().message()));
  }
  std::string joined = trimmed.starts_with('/')
                           ? std::string(trimmed)
                           : fs::absolute(project_folder).native() + "/" + std::string(trimmed);
  fs::path normalised = normalise(joined);

  const fs::path project = normalise(fs::absolute(project_folder).native());
  auto project_real = follow_links(project);
  if (!project_real) return refuse();
  auto real = follow_links(normalised);
  if (!real) {
    // A loop leads nowhere: the path is taken as written, so opening it reports the loop. Only a
    // loop that goes round inside the project is taken; one outside could be turned into a way
    // out after the check.
    const auto& loop = real.error();
    if (loop.error != std::errc::too_many_symbolic_link_levels ||
        !is_within(loop.reached, *project_real) || !is_within(normalised, project)) {
      return refuse();
    }
    return ProjectPath{normalised, normalised};
  }
  if (!is_within(*real, *project_real)) return refuse();
  return ProjectPath{std::move(normalised), std::move(*real)};
}

}  // namespace zorvi::coding
