/*
 * Reads policy versions and waiting proposals from JSON. parse_record takes the body and fills
 * each record through its read_json overload; the `policy` and `widenings` members are in turn
 * read by the readers of their own types. A list body has to be a JSON array, even for a single
 * entry.
 */
#include "records/policy_version.h"

namespace zorvi::records {

using base::json::Reader;
using base::json::RecordReader;
using base::json::Result;

bool read_json(Reader& r, PolicyVersion& x) {
  return RecordReader(r, "PolicyVersion")
      .field("version", x.version)
      .field("policy", x.policy)
      .optional("applied_at", x.applied_at)
      .optional("approved_by", x.approved_by)
      .read();
}

// When several keys are missing, the first in this order is the one reported.
bool read_json(Reader& r, PolicyProposal& x) {
  return RecordReader(r, "PolicyProposal")
      .field("id", x.id)
      .field("user_id", x.user_id)
      .field("base_version", x.base_version)
      .field("policy", x.policy)
      .field("widenings", x.widenings)
      .field("proposed_at", x.proposed_at)
      .read();
}

Result<PolicyVersion> PolicyVersion::from_json(std::string_view body) {
  return base::json::parse_record<PolicyVersion>(body);
}

Result<std::vector<PolicyVersion>> PolicyVersion::list_from_json(std::string_view body) {
  return base::json::parse_record<std::vector<PolicyVersion>>(body);
}

Result<std::vector<PolicyProposal>> PolicyProposal::list_from_json(std::string_view body) {
  return base::json::parse_record<std::vector<PolicyProposal>>(body);
}

}  // namespace zorvi::records
