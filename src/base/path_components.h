// Paths compared as written, component by component, without asking the file system. Runs of "/"
// count as one, a trailing "/" and "." components are ignored (except the leading "." of a
// relative path: "./a" is not "a"), and ".." is kept as written: after a link it leads to the
// folder above the link's target, not back to the folder written before it. Components compare
// byte for byte.
#pragma once

#include <string_view>
#include <vector>

namespace zorvi::base {

// The components of a POSIX path as such a comparison sees them; a leading "/" is one.
std::vector<std::string_view> path_components(std::string_view path);

}  // namespace zorvi::base
