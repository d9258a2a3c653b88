// The platform's answers about sign-in and the signed-in account: the result of a completed
// sign-in, the caller's identity, the device sign-in link, the e-mailed one-time token's receipt,
// personal access tokens and the receipt of a rating.
//
// Plain values that own their texts. `LoginResponse::token`, `SignInLink::device_code` and
// `IssuedToken::secret` are credentials: the debug formatters below never print them, and reading
// errors of these records never quote string contents.
#pragma once

#include <fmt/format.h>

#include <concepts>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record.h"

namespace zorvi::records {

// The account of a completed sign-in (the `user` of `LoginResponse`).
struct UserResponse {
  std::string id;
  std::string username;
  std::string email;
  std::string created_at;

  bool operator==(const UserResponse&) const = default;
};

// Answer of the password, device, one-time-token and registration sign-ins.
struct LoginResponse {
  std::string token;             // secret: the access token the flows store and send later
  std::uint64_t expires_at = 0;  // read and checked, not used
  UserResponse user;

  // Reads a whole answer body; messages never quote its texts.
  static base::json::Result<LoginResponse> from_json(std::string_view body);

  bool operator==(const LoginResponse&) const = default;
};

// Answer of GET /api/v1/me.
struct MeResponse {
  std::string user_id;
  std::string name;
  std::vector<std::string> permissions;  // in the server's order
  std::string auth_method;

  static base::json::Result<MeResponse> from_json(std::string_view body);

  bool operator==(const MeResponse&) const = default;
};

// Answer of POST /auth/device/start.
struct SignInLink {
  std::string device_code;  // secret: sent back unchanged with every poll
  std::string user_code;
  std::string verification_uri;
  std::string verification_uri_complete;
  std::uint64_t expires_in = 0;  // seconds
  std::uint64_t interval = 0;    // seconds between polls

  // Reads a whole answer body; messages never quote its texts.
  static base::json::Result<SignInLink> from_json(std::string_view body);

  bool operator==(const SignInLink&) const = default;
};

// Answer of POST /auth/magic-link/send.
struct MagicLinkSendResponse {
  std::uint64_t expires_in_minutes = 0;  // how long the e-mailed token stays valid

  // Reads a whole answer body; messages never quote its texts.
  static base::json::Result<MagicLinkSendResponse> from_json(std::string_view body);

  bool operator==(const MagicLinkSendResponse&) const = default;
};

// One element of the answer of GET /api/v1/me/tokens.
struct TokenSummary {
  std::string id;
  std::string name;
  std::string prefix;
  std::optional<std::string> created_at;
  std::optional<std::string> expires_at;
  std::optional<std::string> last_used_at;
  std::optional<std::string> revoked_at;
  std::string state;

  // Reads the answer of GET /api/v1/me/tokens, a JSON array of them.
  static base::json::Result<std::vector<TokenSummary>> list_from_json(std::string_view body);

  bool operator==(const TokenSummary&) const = default;
};

// Answer of POST /api/v1/me/tokens.
struct IssuedToken {
  std::string id;
  std::string name;
  std::string secret;  // secret: the new token's full value, shown once, never kept

  // Reads a whole answer body; messages never quote its texts.
  static base::json::Result<IssuedToken> from_json(std::string_view body);

  bool operator==(const IssuedToken&) const = default;
};

// Answer of POST /api/v1/feedback.
struct FeedbackResponse {
  std::string feedback_id;

  static base::json::Result<FeedbackResponse> from_json(std::string_view body);

  bool operator==(const FeedbackResponse&) const = default;
};

// Readers at a value, for the generic readers of base/json (lists, nested records).
bool read_json(base::json::Reader& r, UserResponse& x);
bool read_json(base::json::Reader& r, LoginResponse& x);
bool read_json(base::json::Reader& r, MeResponse& x);
bool read_json(base::json::Reader& r, SignInLink& x);
bool read_json(base::json::Reader& r, MagicLinkSendResponse& x);
bool read_json(base::json::Reader& r, TokenSummary& x);
bool read_json(base::json::Reader& r, IssuedToken& x);
bool read_json(base::json::Reader& r, FeedbackResponse& x);

// Debug forms for logs and test output; credentials show as "[REDACTED]".
std::string debug_string(const UserResponse& user);
std::string debug_string(const LoginResponse& login);
std::string debug_string(const SignInLink& link);
std::string debug_string(const IssuedToken& token);
std::ostream& operator<<(std::ostream& out, const UserResponse& user);
std::ostream& operator<<(std::ostream& out, const LoginResponse& login);
std::ostream& operator<<(std::ostream& out, const SignInLink& link);
std::ostream& operator<<(std::ostream& out, const IssuedToken& token);

}  // namespace zorvi::records

// fmt prints these records in their debug forms, credentials redacted.
template <class T>
requires std::same_as<T, zorvi::records::UserResponse> ||
    std::same_as<T, zorvi::records::LoginResponse> || std::same_as<T, zorvi::records::SignInLink> ||
    std::same_as<T, zorvi::records::IssuedToken>
struct fmt::formatter<T> : fmt::formatter<std::string_view> {
  auto format(const T& value, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(zorvi::records::debug_string(value), ctx);
  }
};
