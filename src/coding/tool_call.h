// The vocabulary the toolbox tools share: the session's toolbox context, one tool call, the result
// of a call, reading an argument as text, and the rule that keeps every path inside the project.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace zorvi::coding {

// What every toolbox tool of one session shares; read-only once made.
struct ToolboxContext {
  // The folder the session works in: absolute, in the canonical form the session holds it.
  std::filesystem::path project_folder;
  // Set for a placed session that asked for confinement: commands are refused, and the mode
  // guard lets changes through without asking.
  bool confined = false;
};

using SharedToolboxContext = std::shared_ptr<const ToolboxContext>;

// One tool call: the tool's name and the model's arguments (normally an object, not always).
struct ToolInvocation {
  std::string name;
  nlohmann::json arguments;
};

// The longest successful result text shown to the model, in bytes (the toolbox's result cut).
inline constexpr std::size_t kResultCutBytes = 6000;

// What a toolbox call gives back: a text, marked failed or not. A long text may come already
// shortened by its producer (command output is kept up to a cap, a read keeps a bounded window);
// `omitted_chars` counts the characters left out that way, so the note of the result cut still
// tells how much was not shown. `found_nothing` marks a search or listing that found nothing:
// its one line says so and is no match, so the screens count it as none.
struct ToolboxResult {
  bool failed = false;
  std::string text;
  std::uint64_t omitted_chars = 0;
  bool found_nothing = false;

  static ToolboxResult ok(std::string text) { return {false, std::move(text), 0, false}; }
  static ToolboxResult fail(std::string text) { return {true, std::move(text), 0, false}; }
  static ToolboxResult nothing_found(std::string text) { return {false, std::move(text), 0, true}; }
  bool operator==(const ToolboxResult&) const = default;
};

// The argument `key` as text: a JSON text as it is, null as "", any other value as its compact
// JSON; "" when the arguments are not an object or have no such key.
std::string tool_arg_text(const ToolInvocation& invocation, std::string_view key);

// A path argument resolved inside the project folder.
struct ProjectPath {
  // The argument joined onto the project folder and normalised lexically ("." dropped, ".."
  // taken back); what the tools report and work with.
  std::filesystem::path path;
  // The same place with every link followed, the one that was checked to lie inside the project
  // (for a path that does not exist yet: its existing part resolved, the rest as written).
  // File operations open this one, so a link swapped after the check cannot lead them outside
  // through an intermediate folder.
  std::filesystem::path real;
};

// Resolves a path argument (white space trimmed, relative to the project folder or absolute) and
// makes sure it stays inside the project folder once every link is followed — dangling links and
// links in the folders above included. The error is the message for the model: "{argument} is
// outside the project folder; only files inside {project folder} can be used", or for a path
// holding NUL "{argument} cannot be used: the path holds a NUL character".
std::expected<ProjectPath, std::string> resolve_project_path(
    const std::filesystem::path& project_folder, std::string_view argument);

}  // namespace zorvi::coding
