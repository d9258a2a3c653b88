/*
 * Binds JSON keys to the session records, with `HistorySetting` reading its list through the
 * `HistoryDeletion` reader.
 */
#include "records/session.h"

namespace zorvi::records {

using base::json::Reader;
using base::json::RecordReader;

bool read_json(Reader& r, HistoryDeletion& x) {
  return RecordReader(r, "HistoryDeletion").optional("run", x.run).field("at", x.at).read();
}

// `deletions` may be left out, but a null there is an error, unlike `run` in a deletion.
bool read_json(Reader& r, HistorySetting& x) {
  return RecordReader(r, "HistorySetting")
      .field("keeps", x.keeps)
      .defaulted("deletions", x.deletions)
      .read();
}

bool read_json(Reader& r, DelegationAllowance& x) {
  return RecordReader(r, "DelegationAllowance")
      .field("depth", x.depth)
      .field("standing", x.standing)
      .read();
}

}  // namespace zorvi::records
