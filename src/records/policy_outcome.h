// What the platform answers about proposed sandbox policies, apart from the records that hold a
// policy (policy_version.h): the widenings a proposal would bring, the outcome of a proposal, and
// the answer to an operator's decision.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/record.h"

namespace zorvi::records {

// One thing a proposed policy allows beyond the policy in force, with one access it would let
// through; both worded for people and shown as they come.
struct WideningLine {
  std::string allows;
  std::string example;

  bool operator==(const WideningLine&) const = default;
};

// "{allows} (for example: {example})", the line shown for a widening.
std::string widening_text(const WideningLine& line);

// "applied": the proposal allowed nothing more and became this version.
struct ProposalApplied {
  std::int32_t version = 0;

  bool operator==(const ProposalApplied&) const = default;
};

// "awaiting_approval": the proposal allows more and waits for an operator.
struct ProposalAwaitingApproval {
  std::string proposal_id;
  std::vector<WideningLine> widenings;  // in the platform's order

  bool operator==(const ProposalAwaitingApproval&) const = default;
};

// The answer to a proposal (PUT /api/v1/me/sandbox-policy), told apart by its `status` word,
// which may stand anywhere in the object.
struct ProposalOutcome {
  using Applied = ProposalApplied;
  using AwaitingApproval = ProposalAwaitingApproval;

  std::variant<Applied, AwaitingApproval> value;

  // Reads a whole answer body. The variant's members are read after the whole object, so their
  // faults carry no place.
  static base::json::Result<ProposalOutcome> from_json(std::string_view body);

  bool operator==(const ProposalOutcome&) const = default;
};

// The answer to an operator's decision on a waiting proposal.
struct DecidedProposal {
  bool approved = false;
  std::optional<std::int32_t> version;  // the version an approval created

  static base::json::Result<DecidedProposal> from_json(std::string_view body);

  bool operator==(const DecidedProposal&) const = default;
};

bool read_json(base::json::Reader& r, WideningLine& x);
bool read_json(base::json::Reader& r, ProposalOutcome& x);
bool read_json(base::json::Reader& r, DecidedProposal& x);

}  // namespace zorvi::records
