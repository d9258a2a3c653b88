// Reading the sign-in and account records.
#include "records/account.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "records/read_test_util.h"

namespace zorvi::records {
namespace {

using testing::display_of;
using testing::error_of;
using testing::list_error;
using testing::list_of;
using testing::value_of;

// The user that all four texts of the first test read to. The object and array spellings there
// repeat these four values, so a change here must be made in both.
const UserResponse kUser{"u1", "ada", "ada@example.org", "2024-01-01T00:00:00Z"};

TEST(LoginResponseRead, ObjectAndArrayForms) {
  const LoginResponse want{"tok", 1700000000, kUser};
  const char* user_object =
      R"({"id":"u1","username":"ada","email":"ada@example.org","created_at":"2024-01-01T00:00:00Z"})";
  const char* user_array = R"(["u1","ada","ada@example.org","2024-01-01T00:00:00Z"])";
  // The outer record and the nested user each come as an object or an array, in all four pairings.
  // Position counts in arrays, but object members may come in another order: the second text puts
  // `user` first and `token` last, adds an unknown `extra`, and still reads to the same value.
  for (const std::string& json :
       {std::string(R"({"token":"tok","expires_at":1700000000,"user":)") + user_object + "}",
        std::string(R"({"user":)") + user_array +
            R"(,"extra":[1],"expires_at":1700000000,"token":"tok"})",
        std::string(R"(["tok",1700000000,)") + user_object + "]",
        std::string(R"(["tok",1700000000,)") + user_array + "]"}) {
    EXPECT_EQ(value_of<LoginResponse>(json), want) << json;
  }
}

TEST(LoginResponseRead, Faults) {
  struct Case {
    const char* json;
    const char* message;
  };
  // A negative count is an integer outside the range and so a bad value, while `1.5` is a bad
  // type. `["t",1]` stops after two of three elements and reports length 2; the user array with
  // three elements reports the nested struct and its own length, not the outer one's.
  const Case cases[] = {
      {R"({"token":"t","expires_at":1,"user":{"id":"u","username":"a","email":"e"}})",
       "missing field `created_at`"},
      {R"({"token":"t","expires_at":-1,"user":["u","a","e","c"]})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"token":"t","expires_at":1.5,"user":["u","a","e","c"]})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"expires_at":1,"user":["u","a","e","c"]})", "missing field `token`"},
      {R"(["t",1])", "invalid length 2, expected struct LoginResponse with 3 elements"},
      {R"({"token":"t","expires_at":1,"user":["u","a","e"]})",
       "invalid length 3, expected struct UserResponse with 4 elements"},
      {R"({"token":"t","expires_at":1,"user":null})",
       "invalid type: null, expected struct UserResponse"},
      {R"({"token":"t","token":"u","expires_at":1,"user":["u","a","e","c"]})",
       "duplicate field `token`"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of<LoginResponse>(c.json), c.message) << c.json;
}

TEST(LoginResponseRead, NestedFaultIsPlacedAtTheNestedObject) {
  // The second line starts at `"user"`. Its 44th character is the brace that closes the user
  // object, and the outer brace is the 45th. A member is known to be missing only once its object
  // ends, so that inner brace is where the fault is placed.
  EXPECT_EQ(display_of<LoginResponse>(
                "{\"token\":\"t\",\"expires_at\":1,\n\"user\":{\"id\":\"u\",\"username\":\"a\","
                "\"email\":\"e\"}}"),
            "missing field `created_at` at line 2 column 44");
}

// The misplaced value stands where a number belongs, in object and array form, where the nested
// record belongs, and inside an object given for `created_at`. The complete display is searched,
// place included.
TEST(LoginResponseRead, ErrorsNeverQuoteTheAnswersTexts) {
  // A sign-in answer carries a token; a misplaced text must not end up in a message or a log.
  for (
      const char* json :
      {R"({"token":"s3cr3t-token-value","expires_at":"s3cr3t-token-value","user":[]})",
       R"({"token":"s3cr3t-token-value","expires_at":1,"user":"s3cr3t-token-value"})",
       R"(["s3cr3t-token-value","s3cr3t-token-value"])",
       R"({"token":"s3cr3t-token-value","expires_at":1,"user":["u","a","e",{"x":"s3cr3t-token-value"}]})"}) {
    const std::string text = display_of<LoginResponse>(json);
    EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << text;
    // An empty message would pass the check above, so the kind of fault must still be told.
    EXPECT_NE(text.find("invalid type"), std::string::npos) << text;
  }
}

TEST(MeResponseRead, PermissionsList) {
  EXPECT_EQ(value_of<MeResponse>(
                R"({"user_id":"u","name":"Ada","permissions":[],"auth_method":"token"})"),
            (MeResponse{"u", "Ada", {}, "token"}));
  EXPECT_EQ(value_of<MeResponse>(R"(["u","Ada",["read","admin"],"password"])"),
            (MeResponse{"u", "Ada", {"read", "admin"}, "password"}));
  // An empty list is accepted above, but null does not stand for one.
  EXPECT_EQ(error_of<MeResponse>(
                R"({"user_id":"u","name":"Ada","permissions":null,"auth_method":"token"})"),
            "invalid type: null, expected a sequence");
  // One bad element refuses the whole record, and the message speaks of that element, not of the
  // list.
  EXPECT_EQ(error_of<MeResponse>(
                R"({"user_id":"u","name":"Ada","permissions":["a",1],"auth_method":"token"})"),
            "invalid type: integer `1`, expected a string");
  EXPECT_EQ(error_of<MeResponse>(R"({"user_id":"u","name":"Ada","permissions":[]})"),
            "missing field `auth_method`");
}

TEST(SignInLinkRead, ReadsAndChecksCounts) {
  EXPECT_EQ(value_of<SignInLink>(
                R"({"device_code":"dc","user_code":"ABCD","verification_uri":"/device",)"
                R"("verification_uri_complete":"/device?c=ABCD","expires_in":600,"interval":0})"),
            (SignInLink{"dc", "ABCD", "/device", "/device?c=ABCD", 600, 0}));
  // The sixth position is `interval`. Zero is accepted above, but -5 does not fit an unsigned
  // count.
  EXPECT_EQ(error_of<SignInLink>(R"(["dc","ABCD","/d","/d?c",600,-5])"),
            "invalid value: integer `-5`, expected u64");
  EXPECT_EQ(error_of<SignInLink>(R"(["dc","ABCD","/d","/d?c",600])"),
            "invalid length 5, expected struct SignInLink with 6 elements");
  const std::string text = display_of<SignInLink>(
      R"({"device_code":7,"user_code":"u","verification_uri":"v",)"
      R"("verification_uri_complete":"w","expires_in":"dev-code-9","interval":1})");
  EXPECT_EQ(text.find("dev-code-9"), std::string::npos) << text;
}

TEST(MagicLinkSendResponseRead, OneCount) {
  EXPECT_EQ(value_of<MagicLinkSendResponse>(R"({"expires_in_minutes":15})"),
            (MagicLinkSendResponse{15}));
  EXPECT_EQ(value_of<MagicLinkSendResponse>("[30]"), (MagicLinkSendResponse{30}));
  // An empty array fails by its length and an empty object by the name of the missing member,
  // though both lack the same value.
  EXPECT_EQ(error_of<MagicLinkSendResponse>("[]"),
            "invalid length 0, expected struct MagicLinkSendResponse with 1 element");
  EXPECT_EQ(error_of<MagicLinkSendResponse>("{}"), "missing field `expires_in_minutes`");
  // Too many elements give no length: after the last member only the closing bracket may follow,
  // so the `2` counts as trailing characters.
  EXPECT_EQ(error_of<MagicLinkSendResponse>("[1,2]"), "trailing characters");
}

TEST(TokenSummaryRead, DefaultsAndList) {
  // The four members after `prefix` stay unset when absent, while the last is plain text that
  // falls back to an empty string.
  const TokenSummary bare{"i",          "n",          "zorvi_pat_ab", std::nullopt,
                          std::nullopt, std::nullopt, std::nullopt,   ""};
  const TokenSummary full{"i", "n", "zorvi_pat_ab", "c", "e", "l", "r", "revoked"};
  // An array may stop anywhere after `prefix`, because each later member can be left out: three
  // elements and five with two nulls both read to `bare`. In object form, null and absent times
  // read alike too.
  EXPECT_EQ(
      list_of<TokenSummary>(R"([{"id":"i","name":"n","prefix":"zorvi_pat_ab"},)"
                            R"(["i","n","zorvi_pat_ab"],)"
                            R"({"id":"i","name":"n","prefix":"zorvi_pat_ab","created_at":null,)"
                            R"("expires_at":null,"last_used_at":null,"revoked_at":null},)"
                            R"(["i","n","zorvi_pat_ab","c","e","l","r","revoked"],)"
                            R"(["i","n","zorvi_pat_ab",null,null]])"),
      (std::vector<TokenSummary>{bare, bare, bare, full, bare}));
  EXPECT_EQ(list_of<TokenSummary>(" [ ] "), std::vector<TokenSummary>{});
}

TEST(TokenSummaryRead, Faults) {
  struct Case {
    const char* json;
    const char* message;
  };
  // `state` may be absent but not null, as its default does not make it optional. `["i","n"]`
  // stops before the required `prefix` and reports length 2, a ninth element is trailing, and a
  // fault in the second token refuses the list although the first one reads well.
  const Case cases[] = {
      {R"([{"id":"i","name":"n","prefix":"p","state":null}])",
       "invalid type: null, expected a string"},
      {R"([{"id":"i","name":"n"}])", "missing field `prefix`"},
      {R"([["i","n"]])", "invalid length 2, expected struct TokenSummary with 8 elements"},
      {R"({})", "invalid type: map, expected a sequence"},
      {"null", "invalid type: null, expected a sequence"},
      {R"([{"id":"i","name":"n","prefix":"p"},{"id":"j"}])", "missing field `name`"},
      {R"([["i","n","p",null,null,null,null,"s",1]])", "trailing characters"},
  };
  for (const auto& c : cases) EXPECT_EQ(list_error<TokenSummary>(c.json), c.message) << c.json;
}

TEST(IssuedTokenRead, SecretRequiredAndNeverQuoted) {
  EXPECT_EQ(value_of<IssuedToken>(R"({"id":"t1","name":"laptop","secret":"zorvi_pat_xyz"})"),
            (IssuedToken{"t1", "laptop", "zorvi_pat_xyz"}));
  EXPECT_EQ(error_of<IssuedToken>(R"({"id":"t1","name":"laptop"})"), "missing field `secret`");
  // The extra `1` is the 32nd character: the bracket, three quoted texts of 4, 8 and 15 characters
  // and three commas take up the first 31. The message gives this place and no part of the secret
  // before it.
  const std::string text = display_of<IssuedToken>(R"(["t1","laptop","zorvi_pat_xyz",1])");
  EXPECT_EQ(text, "trailing characters at line 1 column 32");
  // The secret sits in `id`, which accepts it as text; the fault comes from `name`, and its
  // message must not carry along what was read earlier.
  const std::string typed =
      display_of<IssuedToken>(R"({"id":"zorvi_pat_xyz","name":1,"secret":"s"})");
  EXPECT_EQ(typed.find("zorvi_pat_xyz"), std::string::npos) << typed;
}

TEST(FeedbackResponseRead, OneText) {
  EXPECT_EQ(value_of<FeedbackResponse>(R"({"feedback_id":"fb-1","x":null})"),
            (FeedbackResponse{"fb-1"}));
  EXPECT_EQ(error_of<FeedbackResponse>(R"({"feedback_id":1})"),
            "invalid type: integer `1`, expected a string");
}

}  // namespace
}  // namespace zorvi::records
