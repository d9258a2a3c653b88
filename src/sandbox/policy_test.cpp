/*
 * Tests the policy's text validators, the quoting used in their messages, and the defaults of a
 * policy and a rule. Each validator gets a table of inputs, and its result, value or error, is
 * flattened to one string so that accepted and refused inputs sit side by side. The expected
 * errors include the quoted input, so the tables depend on the quoting rules as well, which have a
 * table of their own.
 */
#include "sandbox/policy.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json/reader.h"

namespace zorvi::sandbox {
namespace {

using namespace std::string_literals;

// The outcome of a validator as one comparable text: "ok:<value>" or "err:<message>".
template <class T, class Show>
std::string outcome(const std::expected<T, std::string>& result, Show show) {
  // The prefix keeps a value from being mistaken for an error with the same text; show is called
  // only when there is a value.
  return result ? "ok:" + show(*result) : "err:" + result.error();
}

// Holds std::string so that inputs with a NUL inside, written with the s suffix, keep their full
// length.
struct Case {
  std::string input;
  std::string expected;
};

// Accepted paths are normalized: empty and "." segments and trailing slashes go, so "/proj/./src/"
// becomes "/proj/src". A ".." is refused only as a whole segment, which is why "/proj/..x/y"
// passes. The workspace token must match exactly, with no space, other case or subfolder.
TEST(ParseFolder, Table) {
  const Case cases[] = {
      {"{workspace}", "ok:{workspace}"},
      {"{Workspace}", R"(err:folder "{Workspace}" is not absolute (or {workspace}))"},
      {" {workspace}", R"(err:folder " {workspace}" is not absolute (or {workspace}))"},
      {"{workspace}/src", R"(err:folder "{workspace}/src" is not absolute (or {workspace}))"},
      {"src", R"(err:folder "src" is not absolute (or {workspace}))"},
      {"", R"(err:folder "" is not absolute (or {workspace}))"},
      {"/proj/./src/", "ok:/proj/src"},
      {"//proj//src//", "ok:/proj/src"},
      {"/", "ok:/"},
      {"/./.", "ok:/"},
      {"/proj/../x", R"(err:folder "/proj/../x" has a `..`)"},
      {"/proj/..", R"(err:folder "/proj/.." has a `..`)"},
      {"/proj/..x/y", "ok:/proj/..x/y"},
      // The absolute test comes first: a relative text with ".." is not absolute.
      {"proj/../x", R"(err:folder "proj/../x" is not absolute (or {workspace}))"},
      // NUL is reported even for a relative text.
      {"pro\0j"s, R"(err:folder "pro\0j" holds a NUL)"},
      {"/a\0"s, R"(err:folder "/a\0" holds a NUL)"},
      {"C:\\proj", R"(err:folder "C:\\proj" is not absolute (or {workspace}))"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(parse_folder(c.input), folder_to_string), c.expected) << c.input;
  }
}

TEST(ParseFolder, TokenIsNotAPath) {
  EXPECT_EQ(parse_folder("{workspace}"), Folder::workspace());
  EXPECT_EQ(parse_folder("/w"), Folder::at("/w"));
  // Folder::at makes a path even from the token's own text, so only parse_folder or
  // Folder::workspace gives the workspace.
  EXPECT_NE(Folder::workspace(), Folder::at("{workspace}"));
}

// Letters are put in upper case and the listed punctuation is allowed; a space, slash, quote or
// non-ASCII letter is refused. The message shows the input as it was given.
TEST(ParseHttpMethod, Table) {
  // The value is already a string, so outcome needs no conversion.
  const auto same = [](const std::string& s) { return s; };
  const Case cases[] = {
      {"get", "ok:GET"},
      {"GET", "ok:GET"},
      {"M-SEARCH", "ok:M-SEARCH"},
      {"m-search", "ok:M-SEARCH"},
      {"x!#$%&'*+-.^_`|~9", "ok:X!#$%&'*+-.^_`|~9"},
      {"", R"(err:method "" is not an HTTP method)"},
      {"GE T", R"(err:method "GE T" is not an HTTP method)"},
      {"GET/", R"(err:method "GET/" is not an HTTP method)"},
      {"G\"T", R"(err:method "G\"T" is not an HTTP method)"},
      {"GÉT", R"(err:method "GÉT" is not an HTTP method)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(parse_http_method(c.input), same), c.expected) << c.input;
  }
}

TEST(ParseMethodList, SortsAndMerges) {
  std::vector<std::string> names;
  // Names go through parse_http_method first, which gives POST, GET, GET; parse_method_list then
  // only has to sort and merge them into GET, POST.
  for (const char* name : {"post", "GET", "get"}) names.push_back(*parse_http_method(name));
  const auto set = parse_method_list(names);
  ASSERT_TRUE(set);
  EXPECT_EQ(method_set_to_strings(*set), (std::vector<std::string>{"GET", "POST"}));
  EXPECT_EQ(parse_method_list({}).error(),
            "an empty method list allows nothing; leave it out for every method");
  // An unset method list turns into an empty vector, although it stands for every method and not
  // for none.
  EXPECT_TRUE(method_set_to_strings(std::nullopt).empty());
}

// The path is checked but not changed: query, fragment, percent escapes and non-ASCII letters stay
// as written. Tab, newline and 0x7f are refused with the same message as a space.
TEST(ParseRulePath, Table) {
  const auto same = [](const std::string& s) { return s; };
  const Case cases[] = {
      {"/", "ok:/"},
      {"/api/v1/ä?x=1#y", "ok:/api/v1/ä?x=1#y"},
      {"/a%20b", "ok:/a%20b"},
      {"", R"(err:path "" must start with `/` and hold no spaces)"},
      {"api", R"(err:path "api" must start with `/` and hold no spaces)"},
      {"/a b", R"(err:path "/a b" must start with `/` and hold no spaces)"},
      {"/a\tb", R"(err:path "/a\tb" must start with `/` and hold no spaces)"},
      {"/a\x7f", R"(err:path "/a\u{7f}" must start with `/` and hold no spaces)"},
      {"/a\n", R"(err:path "/a\n" must start with `/` and hold no spaces)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(parse_rule_path(c.input), same), c.expected) << c.input;
  }
  EXPECT_EQ(default_rule_path(), "/");
}

TEST(ParseCredentialName, Table) {
  const auto same = [](const std::string& s) { return s; };
  // The two lengths sit on either side of the limit: 128 characters are accepted, 129 are not.
  const std::string longest(128, 'k');
  const std::string too_long(129, 'k');
  const Case cases[] = {
      {longest, "ok:" + longest},
      {too_long, "err:credential \"" + too_long + "\" is not a credential name"},
      {"Build.Cache_key-2", "ok:Build.Cache_key-2"},
      {"", R"(err:credential "" is not a credential name)"},
      {"build cache", R"(err:credential "build cache" is not a credential name)"},
      {"a/b", R"(err:credential "a/b" is not a credential name)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(parse_credential_name(c.input), same), c.expected) << c.input;
  }
}

TEST(QuoteText, EscapesAsGiven) {
  // The NUL is appended to a std::string because a plain literal would be cut off there on
  // conversion. The literal with 0xff is split in two since the b after it would otherwise be read
  // as another hex digit.
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t"s + '\0', R"("\n\r\t\0")"},
      {"\x1b[0m\x7f", R"("\u{1b}[0m\u{7f}")"},
      {"\xc2\x85", R"("\u{85}")"},  // C1 control
      {"é€😀", R"("é€😀")"},
      {"a\xff"
       "b",
       "\"a\xEF\xBF\xBD"
       "b\""},
      // An incomplete sequence is one maximal subpart: one replacement.
      {"\xe2\x82", "\"\xEF\xBF\xBD\""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(base::json::quote_for_message(c.input), c.expected) << c.input;
}

// The JSON tests write these defaults out in full, so a changed value has to be changed there as
// well.
TEST(Defaults, PolicyWithNoParts) {
  const Policy policy;
  EXPECT_TRUE(policy.files.read.empty());
  // Writing to the workspace is the one thing allowed by default; the other lists start empty.
  EXPECT_EQ(policy.files.write, default_write_folders());
  EXPECT_EQ(policy.files, default_file_rules());
  EXPECT_EQ(default_write_folders(), std::vector<Folder>{Folder::workspace()});
  EXPECT_TRUE(policy.network.direct.empty());
  EXPECT_TRUE(policy.network.http.empty());
  EXPECT_EQ(policy.process.max_processes, 1024u);
  EXPECT_EQ(policy.process.max_open_files, 4096u);
  EXPECT_FALSE(policy.process.memory_bytes);
  EXPECT_FALSE(policy.process.gpu);
  const HttpRule rule;
  EXPECT_EQ(rule.port, 443);
  EXPECT_EQ(rule.path, default_rule_path());
  // Unset rather than empty, because an empty method list would allow nothing.
  EXPECT_FALSE(rule.methods);
  EXPECT_FALSE(rule.credential);
}

TEST(FolderToString, InvalidBytesBecomeReplacement) {
  // The folder is built directly from a byte that is not UTF-8; turning it into text gives the
  // replacement character in its place.
  EXPECT_EQ(folder_to_string(Folder::at("/data/\xff")), "/data/\xEF\xBF\xBD");
}

}  // namespace
}  // namespace zorvi::sandbox
