// Free-form JSON values (nlohmann::json) as the program compares them.
#pragma once

#include <nlohmann/json.hpp>

namespace zorvi::base::json {

// Whether two values are the same JSON: an integer never equals a float (1 != 1.0), while
// signed and unsigned integers compare by value; objects compare key by key, arrays element by
// element. Floats compare with ==. Iterative: any depth is compared.
bool equal(const nlohmann::json& a, const nlohmann::json& b);

}  // namespace zorvi::base::json
