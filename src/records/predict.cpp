#include "records/predict.h"

namespace zorvi::records {

std::string debug_string(const Minted&) { return "Minted { token: [REDACTED] }"; }

std::ostream& operator<<(std::ostream& out, const Minted& minted) {
  return out << debug_string(minted);
}

}  // namespace zorvi::records
