// The records of the platform that hold a sandbox policy: a version of the person's policy and a
// proposal waiting for an operator. Their policy is read by the sandbox policy's own JSON reader.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record.h"
#include "records/policy_outcome.h"
#include "sandbox/policy.h"

namespace zorvi::records {

// One numbered version of a person's policy (GET /api/v1/me/sandbox-policy, and each entry of
// its history).
struct PolicyVersion {
  std::int32_t version = 0;
  sandbox::Policy policy;
  std::optional<std::string> applied_at;   // as the platform writes it, never parsed
  std::optional<std::string> approved_by;  // none: the platform names nobody

  // Reads a whole answer body.
  static base::json::Result<PolicyVersion> from_json(std::string_view body);
  // Reads the history, a JSON array of versions kept in the order received; one bad element
  // fails the whole list.
  static base::json::Result<std::vector<PolicyVersion>> list_from_json(std::string_view body);

  bool operator==(const PolicyVersion&) const = default;
};

// One widening waiting for an operator (GET /api/v1/admin/sandbox-policy/proposals, a JSON
// array of them).
struct PolicyProposal {
  std::string id;
  std::string user_id;            // whose policy the proposal would widen
  std::int32_t base_version = 0;  // the version it widens
  sandbox::Policy policy;
  std::vector<WideningLine> widenings;
  std::string proposed_at;

  // Reads the list of waiting proposals, kept in the order received.
  static base::json::Result<std::vector<PolicyProposal>> list_from_json(std::string_view body);

  bool operator==(const PolicyProposal&) const = default;
};

bool read_json(base::json::Reader& r, PolicyVersion& x);
bool read_json(base::json::Reader& r, PolicyProposal& x);

}  // namespace zorvi::records
