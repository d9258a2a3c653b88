/*
 * Turns JSON answer bodies into account records, and some of those records into debug text. The
 * from_json functions and list_from_json give the whole body to parse_record, with kCredentials
 * where error messages must not quote it; the read_json overloads tie JSON keys to members. In the
 * other direction, the stream operators here and the fmt formatter in the header go through
 * debug_string, so what is hidden is decided in one place per record.
 */
#include "records/account.h"

#include <fmt/format.h>

namespace zorvi::records {

using base::json::Reader;
using base::json::RecordReader;
using base::json::Result;

namespace {

// Printed with a plain {}, so it appears without quotes, while a text member that happened to hold
// the same characters would be quoted by {:?}.
constexpr std::string_view kRedacted = "[REDACTED]";

// Sign-in answers carry credentials: their reading errors never quote a text of the answer.
constexpr base::json::ReadOptions kCredentials{.withhold_strings = true};

}  // namespace

// The quoted keys are the names used in the JSON and are independent of the C++ members: a member
// can be renamed freely, but a changed key no longer matches the answer.
bool read_json(Reader& r, UserResponse& x) {
  return RecordReader(r, "UserResponse")
      .field("id", x.id)
      .field("username", x.username)
      .field("email", x.email)
      .field("created_at", x.created_at)
      .read();
}

// The user key holds a nested object, for which the UserResponse overload above exists.
bool read_json(Reader& r, LoginResponse& x) {
  return RecordReader(r, "LoginResponse")
      .field("token", x.token)
      .field("expires_at", x.expires_at)
      .field("user", x.user)
      .read();
}

bool read_json(Reader& r, MeResponse& x) {
  return RecordReader(r, "MeResponse")
      .field("user_id", x.user_id)
      .field("name", x.name)
      .field("permissions", x.permissions)
      .field("auth_method", x.auth_method)
      .read();
}

bool read_json(Reader& r, SignInLink& x) {
  return RecordReader(r, "SignInLink")
      .field("device_code", x.device_code)
      .field("user_code", x.user_code)
      .field("verification_uri", x.verification_uri)
      .field("verification_uri_complete", x.verification_uri_complete)
      .field("expires_in", x.expires_in)
      .field("interval", x.interval)
      .read();
}

bool read_json(Reader& r, MagicLinkSendResponse& x) {
  return RecordReader(r, "MagicLinkSendResponse")
      .field("expires_in_minutes", x.expires_in_minutes)
      .read();
}

// The four optional times and state are read with defaulted, the other three with field, so a new
// member needs a choice between the two.
bool read_json(Reader& r, TokenSummary& x) {
  return RecordReader(r, "TokenSummary")
      .field("id", x.id)
      .field("name", x.name)
      .field("prefix", x.prefix)
      .defaulted("created_at", x.created_at)
      .defaulted("expires_at", x.expires_at)
      .defaulted("last_used_at", x.last_used_at)
      .defaulted("revoked_at", x.revoked_at)
      .defaulted("state", x.state)
      .read();
}

bool read_json(Reader& r, IssuedToken& x) {
  return RecordReader(r, "IssuedToken")
      .field("id", x.id)
      .field("name", x.name)
      .field("secret", x.secret)
      .read();
}

bool read_json(Reader& r, FeedbackResponse& x) {
  return RecordReader(r, "FeedbackResponse").field("feedback_id", x.feedback_id).read();
}

// The body carries the token, hence kCredentials; leaving the argument out would compile just as
// well and lose the protection.
Result<LoginResponse> LoginResponse::from_json(std::string_view body) {
  return base::json::parse_record<LoginResponse>(body, kCredentials);
}
// No member here is a credential, so the default reading options apply.
Result<MeResponse> MeResponse::from_json(std::string_view body) {
  return base::json::parse_record<MeResponse>(body);
}
Result<SignInLink> SignInLink::from_json(std::string_view body) {
  return base::json::parse_record<SignInLink>(body, kCredentials);
}
// The record holds just a number, yet the body is read under the same strict option as the other
// sign-in answers.
Result<MagicLinkSendResponse> MagicLinkSendResponse::from_json(std::string_view body) {
  return base::json::parse_record<MagicLinkSendResponse>(body, kCredentials);
}
// The body is an array, so the vector type is what gets parsed, with the TokenSummary overload
// describing one element.
Result<std::vector<TokenSummary>> TokenSummary::list_from_json(std::string_view body) {
  return base::json::parse_record<std::vector<TokenSummary>>(body);
}
Result<IssuedToken> IssuedToken::from_json(std::string_view body) {
  return base::json::parse_record<IssuedToken>(body, kCredentials);
}
Result<FeedbackResponse> FeedbackResponse::from_json(std::string_view body) {
  return base::json::parse_record<FeedbackResponse>(body);
}

// Doubled braces print as single ones. {:?} quotes and escapes the text, so a line break in a
// username shows as \n and the result stays on one line.
std::string debug_string(const UserResponse& user) {
  return fmt::format("UserResponse {{ id: {:?}, username: {:?}, email: {:?}, created_at: {:?} }}",
                     user.id, user.username, user.email, user.created_at);
}

// The token is never passed to the formatter, so an empty token and a real one print alike. With
// expires_at 5 the text begins: LoginResponse { token: [REDACTED], expires_at: 5, user:
// UserResponse {
std::string debug_string(const LoginResponse& login) {
  return fmt::format("LoginResponse {{ token: {}, expires_at: {}, user: {} }}", kRedacted,
                     login.expires_at, debug_string(login.user));
}

// Members are listed by hand, and only device_code is replaced; a secret member added later must
// be given kRedacted here as well.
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

// The operators add no formatting of their own, so streamed text equals debug_string and keeps its
// redaction.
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
