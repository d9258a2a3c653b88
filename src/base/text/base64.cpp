#include "base/text/base64.h"

#include <openssl/evp.h>

namespace zorvi::base::text {

std::string base64_encode(std::string_view bytes) {
  std::string out;
  // EVP_EncodeBlock takes an int length: encode in pieces that are a multiple of 3 bytes, so the
  // pieces join without padding in between.
  constexpr std::size_t kPiece = 3 * (1 << 20);
  out.reserve((bytes.size() + 2) / 3 * 4 + 1);
  while (!bytes.empty()) {
    const std::size_t n = std::min(bytes.size(), kPiece);
    const std::size_t at = out.size();
    out.resize(at + (n + 2) / 3 * 4 + 1);
    const int written =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + at),
                        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(n));
    out.resize(at + static_cast<std::size_t>(written));
    bytes.remove_prefix(n);
  }
  return out;
}

}  // namespace zorvi::base::text
