// What a wanted policy allows beyond a granted one, in words.
//
// Each widening is a pair of texts: what the wanted policy allows, and an example of the first
// operation that the granted policy refuses and the wanted one permits. The platform answers a
// proposal with lines of the same shape ("allows", "example").
#pragma once

#include <string>
#include <vector>

#include "sandbox/policy.h"

namespace zorvi::sandbox {

struct Widening {
  std::string allows;
  std::string example;
  bool operator==(const Widening&) const = default;
};

// Every widening of `wanted` over `granted`, in the order: write folders, read folders, direct
// addresses, HTTP rules (per method), processes, open files, memory, GPU. Empty when `wanted`
// permits nothing beyond `granted`; equal widenings are kept.
std::vector<Widening> policy_missing_grants(const Policy& granted, const Policy& wanted);

// A file inside `folder` for the examples: "{workspace}/any-file", or the path with "any-file"
// appended.
std::string example_file_in(const Folder& folder);

}  // namespace zorvi::sandbox
