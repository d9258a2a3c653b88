/*
 * Reads a proposal's outcome and an operator's decision from JSON, and words a widening as one
 * line. Each from_json goes through parse_record to the read_json overload of its type. For an
 * outcome, read_tagged settles the status word first and then hands the other members to a
 * callback, which reads them as the matching variant.
 */
#include "records/policy_outcome.h"

#include <fmt/format.h>

namespace zorvi::records {

using base::json::Reader;
using base::json::RecordReader;
using base::json::Result;

namespace {

// The position in this list is the index the ProposalOutcome reader branches on, so swapping the
// words would swap the variants.
constexpr std::string_view kStatusWords[] = {"applied", "awaiting_approval"};

}  // namespace

std::string widening_text(const WideningLine& line) {
  return fmt::format("{} (for example: {})", line.allows, line.example);
}

bool read_json(Reader& r, WideningLine& x) {
  return RecordReader(r, "WideningLine")
      .field("allows", x.allows)
      .field("example", x.example)
      .read();
}

bool read_json(Reader& r, ProposalOutcome& x) {
  return base::json::read_tagged(
      r, "ProposalOutcome", "status", kStatusWords, [&x](std::size_t index, Reader& content) {
        if (index == 0) {
          ProposalOutcome::Applied applied;
          if (!RecordReader::variant(content, "ProposalOutcome", "Applied")
                   .field("version", applied.version)
                   .read()) {
            return false;
          }
          // `x.value` is set only after all members were read, so a failed member read leaves it
          // as it was.
          x.value = applied;
          return true;
        }
        ProposalOutcome::AwaitingApproval awaiting;
        if (!RecordReader::variant(content, "ProposalOutcome", "AwaitingApproval")
                 .field("proposal_id", awaiting.proposal_id)
                 .field("widenings", awaiting.widenings)
                 .read()) {
          return false;
        }
        x.value = std::move(awaiting);
        return true;
      });
}

bool read_json(Reader& r, DecidedProposal& x) {
  return RecordReader(r, "DecidedProposal")
      .field("approved", x.approved)
      .optional("version", x.version)
      .read();
}

Result<ProposalOutcome> ProposalOutcome::from_json(std::string_view body) {
  return base::json::parse_record<ProposalOutcome>(body);
}

Result<DecidedProposal> DecidedProposal::from_json(std::string_view body) {
  return base::json::parse_record<DecidedProposal>(body);
}

}  // namespace zorvi::records
