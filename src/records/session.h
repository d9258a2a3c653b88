// The platform's answers that a coding session reads when it starts and before each request: the
// person's history setting (GET /api/v1/me/history) and the delegation allowance
// (GET /api/v1/me/delegation).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record.h"

namespace zorvi::records {

// One conversation, or all of them, deleted on the portal.
struct HistoryDeletion {
  std::optional<std::string> run;  // absent or null: every conversation
  std::string at;                  // when, as an RFC 3339 date-time (checked by its user)

  bool operator==(const HistoryDeletion&) const = default;
};

// Whether conversations are kept on the computer, and which were deleted on the portal.
struct HistorySetting {
  bool keeps = false;
  std::vector<HistoryDeletion> deletions;  // absent: none

  bool operator==(const HistorySetting&) const = default;
};

// How deep the person's agents may delegate. `standing` must be present for the answer to count;
// only `depth` is used.
struct DelegationAllowance {
  std::uint8_t depth = 0;
  std::string standing;

  bool operator==(const DelegationAllowance&) const = default;
};

bool read_json(base::json::Reader& r, HistoryDeletion& x);
bool read_json(base::json::Reader& r, HistorySetting& x);
bool read_json(base::json::Reader& r, DelegationAllowance& x);

}  // namespace zorvi::records
