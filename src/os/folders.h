// The user's folders, derived from the environment so that tests can redirect them.
//
// home folder:   $HOME when set and not empty, else the account's home from the user database.
// config folder: $XDG_CONFIG_HOME when it is an absolute path, else the home folder's ".config"
//                (a relative XDG value is ignored, as the XDG base-directory rules say).
// Paths are taken as bytes: a folder name need not be valid UTF-8.
#pragma once

#include <filesystem>
#include <optional>

namespace zorvi::os {

std::optional<std::filesystem::path> home_folder();
std::optional<std::filesystem::path> config_folder();

}  // namespace zorvi::os
