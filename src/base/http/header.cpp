/*
 * Decides byte by byte whether text may stand in an HTTP head, and whether a header name is one
 * that carries a credential. The functions share no state and do not decode UTF-8. An empty string
 * passes both value checks but is no token.
 */
#include "base/http/header.h"

#include <algorithm>
#include <string_view>

#include "base/text/ascii.h"

namespace zorvi::base::http {

bool is_valid_header_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char ch) {
    // Where char is signed, byte 0xC3 would be negative and fail the 0x20 bound; after the cast it
    // is 195 and passes.
    auto b = static_cast<unsigned char>(ch);
    return b == '\t' || (b >= 0x20 && b != 0x7F);
  });
}

bool is_visible_ascii(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char ch) {
    auto b = static_cast<unsigned char>(ch);
    return b == '\t' || (b >= 0x20 && b <= 0x7E);
  });
}

bool is_credential_header(std::string_view name) {
  static constexpr std::string_view kCredentials[] = {"Authorization", "Proxy-Authorization",
                                                      "Cookie", "x-zorvi-user-token"};
  return std::any_of(std::begin(kCredentials), std::end(kCredentials),
                     [&](std::string_view credential) {
                       return text::equals_ignore_ascii_case(name, credential);
                     });
}

bool is_token(std::string_view text) {
  static constexpr std::string_view kSpecials = "!#$%&'*+-.^_`|~";
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char ch) {
    auto b = static_cast<unsigned char>(ch);
    return (b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') ||
           kSpecials.find(ch) != std::string_view::npos;
  });
}

}  // namespace zorvi::base::http
