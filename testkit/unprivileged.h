// Running a piece of a test as a user without privileges. File modes do not bind root, and CI may
// run as root: a test of what a user may not do runs that part in a child that has given up root.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace zorvi::testkit {

// For a forked child (before it runs another program, say): when running as root, hands `tree`
// (recursively) to the user and group "nobody" (65534) and becomes them for good; otherwise
// changes nothing. The error text, or "" on success.
std::string become_unprivileged(const std::filesystem::path& tree);

// Runs `body` in a forked child and returns the text it returned. When the test runs as root, the
// child first hands `tree` (a test's temporary folder) to nobody and becomes nobody
// (become_unprivileged); otherwise it runs as it is. A child that fails
// to do so, throws or dies gives "child failed: …" instead.
std::string run_unprivileged(const std::filesystem::path& tree,
                             const std::function<std::string()>& body);

}  // namespace zorvi::testkit
