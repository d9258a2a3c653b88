// The text of one GPU slot of `zorvi model where`, from the platform's generic JSON answer.
//
// Every key is optional: a key that is missing or holds anything but a JSON text reads as the
// empty text, so neither function can fail. Only the keys named below are read. Each text is one
// line by nature and is placed as `out` shows a field (Output::field).
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "admin/output.h"

namespace zorvi::admin::placements {

// "{model}@{version}" from an object's `model` and `version` texts; "—" when `version_value` is
// absent (nullptr) or JSON null.
std::string version_text(const nlohmann::json* version_value, const Output& out);

// Two lines without a final line feed:
//   "{slot}[ ({gpu.name} / {gpu.compute_capability})]  wanted {wanted}"
//   "  running {actual}[ {state} since {since}][ ({reason})]"
// The GPU part is there when `gpu` is present and not null; the state part when `actual` is;
// the reason when it is a non-empty text.
std::string render_slot(const nlohmann::json& slot, const Output& out);

}  // namespace zorvi::admin::placements
