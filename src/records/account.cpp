#include "records/account.h"

#include <fmt/format.h>

namespace zorvi::records {
namespace {

constexpr std::string_view kRedacted = "[REDACTED]";

}  // namespace

std::string debug_string(const UserResponse& user) {
  return fmt::format("UserResponse {{ id: {:?}, username: {:?}, email: {:?}, created_at: {:?} }}",
                     user.id, user.username, user.email, user.created_at);
}

std::string debug_string(const LoginResponse& login) {
  return fmt::format("LoginResponse {{ token: {}, expires_at: {}, user: {} }}", kRedacted,
                     login.expires_at, debug_string(login.user));
}

std::string debug_string(const SignInLink& link) {
  return fmt::format(
      "SignInLink {{ device_code: {}, user_code: {:?}, verification_uri: {:?}, "
      "verification_uri_complete: {:?}, expires_in: {}, interval: {} }}",
      kRedacted, link.user_code, link.verification_uri, link.verification_uri_complete,
      link.expires_in, link.interval);
}

std::string debug_string(const IssuedToken& token) {
  return fmt::format("IssuedToken {{ id: {:?}, name: {:?}, secret: {} }}", token.id, token.name,
                     kRedacted);
}

std::ostream& operator<<(std::ostream& out, const UserResponse& user) {
  return out << debug_string(user);
}
std::ostream& operator<<(std::ostream& out, const LoginResponse& login) {
  return out << debug_string(login);
}
std::ostream& operator<<(std::ostream& out, const SignInLink& link) {
  return out << debug_string(link);
}
std::ostream& operator<<(std::ostream& out, const IssuedToken& token) {
  return out << debug_string(token);
}

}  // namespace zorvi::records
