/*
 * Pins how MCP records are read from JSON values and written back, comparing exact error texts and
 * exact output bytes. Two families are covered, the records of this namespace and those of
 * mcp_client (reached as mc), and they share names but not rules: they treat null and absent
 * members differently. Input that should mostly be refused goes through tables of rows, where
 * error_of turns a read into a text and run_cases compares it. Input that should be accepted is
 * read directly so that single members can be checked. The error texts are part of the contract
 * here, so rewording one in a reader fails a row.
 */
#include "mcp/records.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "mcp/client_records.h"

namespace zorvi::mcp {
namespace {

using nlohmann::json;

// Reads `text` (parsed first) with `read` and gives "" on success or the error text.
template <class T>
std::string error_of(ReadResult<T> (*read)(const json&), const char* text) {
  // json::parse throws on malformed text, so a typo in a row shows up as an exception and is never
  // mistaken for a reader's error.
  auto r = read(json::parse(text));
  return r ? std::string() : r.error();
}

// The call is wrapped in a std::function so that rows reading different record types, each with
// its own ReadResult, fit in one table.
struct Case {
  const char* what;
  std::function<std::string()> run;
  std::string error;  // "" = read
};

// EXPECT_EQ lets the remaining rows run after a mismatch, and `what` is the only thing that tells
// which row failed.
void run_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(c.run(), c.error) << c.what;
}

TEST(HttpRecords, ReadingRulesAndTheirTexts) {
  // Members are checked in key order, not text order, because nlohmann::json keeps object keys
  // sorted: with title 7 written before name 5, the error names 5. A wrong type also wins over a
  // missing field, so a lone bad title reports the 7 and not the absent name. Records can be read
  // from arrays by position as well, which is where the "invalid length" rows come from.
  run_cases({
      {"tool without inputSchema", [] { return error_of(&Tool::from_value, R"({"name":"t"})"); },
       "missing field `inputSchema`"},
      {"name sorts before title",
       [] { return error_of(&Tool::from_value, R"({"title":7,"name":5,"inputSchema":{}})"); },
       "invalid type: integer `5`, expected a string"},
      {"only a bad title", [] { return error_of(&Tool::from_value, R"({"title":7})"); },
       "invalid type: integer `7`, expected a string"},
      {"extra key skipped",
       [] {
         // An unknown key is skipped whatever its value holds, so a server may send members this
         // record does not know.
         return error_of(&Tool::from_value,
                         R"({"name":"t","inputSchema":{},"execution":{"x":[1,{}]}})");
       },
       ""},
      {"icon sizes element",
       [] { return error_of(&Icon::from_value, R"({"src":"s","sizes":["a",3]})"); },
       "invalid type: integer `3`, expected a string"},
      {"icon without src", [] { return error_of(&Icon::from_value, R"({"sizes":[]})"); },
       "missing field `src`"},
      {"icon array short", [] { return error_of(&Icon::from_value, R"(["s"])"); },
       "invalid length 1, expected struct Icon with 3 elements"},
      {"icon array long", [] { return error_of(&Icon::from_value, R"(["s",null,null,1])"); },
       "invalid length 4, expected fewer elements in array"},
      {"logging array of one",
       [] { return error_of(&ServerCapabilities::from_value, R"({"logging":[1]})"); },
       "invalid length 1, expected fewer elements in array"},
      {"listChanged integer",
       [] { return error_of(&ServerCapabilities::from_value, R"({"tools":{"listChanged":1}})"); },
       "invalid type: integer `1`, expected a boolean"},
      {"initialize without capabilities",
       [] {
         // Paired with the next row: a required record that is absent gives "missing field", while
         // one that is present as null gives a type error.
         return error_of(&InitializeResult::from_value,
                         R"({"protocolVersion":"v","serverInfo":{"name":"n","version":"1"}})");
       },
       "missing field `capabilities`"},
      {"initialize with null capabilities",
       [] {
         // Null does not stand for an absent record when the member is required.
         return error_of(
             &InitializeResult::from_value,
             R"({"protocolVersion":"v","capabilities":null,"serverInfo":{"name":"n","version":"1"}})");
       },
       "invalid type: null, expected struct ServerCapabilities"},
      {"code out of i32",
       [] { return error_of(&JsonRpcError::from_value, R"({"code":3000000000,"message":"m"})"); },
       "invalid value: integer `3000000000`, expected i32"},
      {"code with fraction",
       [] { return error_of(&JsonRpcError::from_value, R"({"code":1.5,"message":"m"})"); },
       "invalid type: floating point `1.5`, expected i32"},
      {"tools is a map", [] { return error_of(&ListToolsResult::from_value, R"({"tools":{}})"); },
       "invalid type: map, expected a sequence"},
      {"not a record", [] { return error_of(&Tool::from_value, R"("x")"); },
       "invalid type: string \"x\", expected struct Tool"},
  });
}

// For optional members null and absent read the same. The input schema is required but may be any
// JSON value, so its null is stored as a value and does not count as missing.
TEST(HttpRecords, NullMeansAbsentForOptionalsAndIsKeptForTheSchema) {
  auto tool = Tool::from_value(json::parse(
      R"({"name":"t","inputSchema":null,"annotations":null,"icons":null,"outputSchema":null,"_meta":null})"));
  ASSERT_TRUE(tool) << tool.error();
  EXPECT_TRUE(tool->input_schema.is_null());
  // One set optional is enough to make the whole expression true, so this single check covers all
  // four members.
  EXPECT_FALSE(tool->annotations || tool->icons || tool->output_schema || tool->meta);

  // In array form the position picks the member, and null fills the place of an optional one. All
  // three places must be there: the table above refuses ["s"] as too short.
  auto icon = Icon::from_value(json::parse(R"(["s",null,null])"));
  ASSERT_TRUE(icon);
  EXPECT_EQ(*icon, (Icon{"s", std::nullopt, std::nullopt}));

  // The logging capability counts by its presence alone, and its unknown content is accepted. A
  // null listChanged leaves the flag unset but keeps the tools capability itself.
  auto caps = ServerCapabilities::from_value(
      json::parse(R"({"logging":{"any":1},"tools":{"listChanged":null}})"));
  ASSERT_TRUE(caps);
  EXPECT_TRUE(caps->logging.has_value());
  ASSERT_TRUE(caps->tools.has_value());
  EXPECT_FALSE(caps->tools->list_changed.has_value());
  EXPECT_FALSE(caps->prompts.has_value());

  // A null data member is dropped on reading, so it cannot be told apart afterwards from an error
  // sent without data.
  auto err = JsonRpcError::from_value(json::parse(R"({"code":-1,"message":"m","data":null})"));
  ASSERT_TRUE(err);
  EXPECT_FALSE(err->data.has_value());
}

// The envelope has a fixed order (jsonrpc, id, method, params) that is not alphabetical, whereas
// everything held as a json value comes out with sorted keys.
TEST(HttpRecords, WritersKeepEnvelopeOrderAndSortParams) {
  JsonRpcRequest bare{.id = 1, .method = "tools/list"};
  EXPECT_EQ(bare.to_json(), R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  // Params that are set but empty are written as {}, while the unset params of the request above
  // leave no key at all.
  JsonRpcRequest empty{.id = "a", .method = "m", .params = json::object()};
  EXPECT_EQ(empty.to_json(), R"({"jsonrpc":"2.0","id":"a","method":"m","params":{}})");
  // The nested braces build an object, since each inner pair starts with a string. Its keys are
  // sorted on insertion, so z then a is written as a then z.
  JsonRpcRequest sorted{.id = 2, .method = "m", .params = json{{"z", 1}, {"a", 2}}};
  EXPECT_EQ(sorted.to_json(), R"({"jsonrpc":"2.0","id":2,"method":"m","params":{"a":2,"z":1}})");
  EXPECT_EQ((JsonRpcNotification{.method = "notifications/initialized"}).to_json(),
            R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  // The unset result and the unset error data both leave no key, and neither is written as null.
  JsonRpcResponse refusal{.id = 7, .error = JsonRpcError{-32601, "no", std::nullopt}};
  EXPECT_EQ(refusal.to_json(),
            R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"no"}})");
  Implementation client{.name = "zorvi-mcp", .version = "3.2.0"};
  EXPECT_EQ(client.to_value().dump(), R"({"name":"zorvi-mcp","version":"3.2.0"})");
  // The icon has no sizes, so only mimeType and src appear. Adding icons also moves to the front
  // of the output, because to_value gives a json object with sorted keys.
  client.icons = std::vector<Icon>{{"s", "image/png", std::nullopt}};
  EXPECT_EQ(
      client.to_value().dump(),
      R"({"icons":[{"mimeType":"image/png","src":"s"}],"name":"zorvi-mcp","version":"3.2.0"})");
}

// The schema is 200 arrays deep inside one object, giving 201 levels. json::parse accepts that
// depth, so the refusal has to come from from_value. The test fixes only that this depth is too
// much, not where the bound lies.
TEST(HttpRecords, NestingIsBounded) {
  std::string deep;
  for (int i = 0; i < 200; ++i) deep += "[";
  for (int i = 0; i < 200; ++i) deep += "]";
  const std::string text = R"({"name":"t","inputSchema":)" + deep + "}";
  auto tool = Tool::from_value(json::parse(text));
  ASSERT_FALSE(tool);
  EXPECT_EQ(tool.error(), "recursion limit exceeded");
}

namespace mc = mcp_client;

// These records are stricter than the ones above: ids must be unsigned integers, and null is
// refused for members such as description, version, annotations and listChanged, even though
// leaving them out is allowed.
TEST(StdioRecords, ReadingRulesAndTheirTexts) {
  // The number in an "invalid length" text is not always the array's length: the initialize array
  // ["v"] has one element but is reported as length 2.
  run_cases({
      {"negative id",
       [] { return error_of(&mc::JsonRpcResponse::from_value, R"({"jsonrpc":"2.0","id":-1})"); },
       "invalid value: integer `-1`, expected u64"},
      {"string id",
       [] { return error_of(&mc::JsonRpcResponse::from_value, R"({"jsonrpc":"2.0","id":"1"})"); },
       "invalid type: string \"1\", expected u64"},
      {"no id", [] { return error_of(&mc::JsonRpcResponse::from_value, R"({"jsonrpc":"2.0"})"); },
       "missing field `id`"},
      {"error without message",
       [] {
         // The error is read as a record of its own, so its missing member is reported without
         // naming the outer one.
         return error_of(&mc::JsonRpcResponse::from_value,
                         R"({"jsonrpc":"2.0","id":1,"error":{"code":1}})");
       },
       "missing field `message`"},
      {"error as string",
       [] {
         return error_of(&mc::JsonRpcResponse::from_value,
                         R"({"jsonrpc":"2.0","id":1,"error":"x"})");
       },
       "invalid type: string \"x\", expected struct JsonRpcError"},
      {"no serverInfo",
       [] { return error_of(&mc::InitializeResult::from_value, R"({"protocolVersion":"v"})"); },
       "missing field `serverInfo`"},
      {"initialize array of one",
       [] { return error_of(&mc::InitializeResult::from_value, R"(["v"])"); },
       "invalid length 2, expected struct InitializeResult with 3 elements"},
      {"version null",
       [] {
         // Version may be left out, which gives an empty string, but an explicit null is a type
         // error.
         return error_of(&mc::InitializeResult::from_value,
                         R"({"protocolVersion":"v","serverInfo":{"name":"n","version":null}})");
       },
       "invalid type: null, expected a string"},
      {"serverInfo empty array",
       [] {
         return error_of(&mc::InitializeResult::from_value,
                         R"({"protocolVersion":"v","serverInfo":[]})");
       },
       "invalid length 0, expected struct ServerInfo with 2 elements"},
      {"listChanged null",
       [] {
         return error_of(&mc::ServerCapabilities::from_value, R"({"tools":{"listChanged":null}})");
       },
       "invalid type: null, expected a boolean"},
      {"annotations null",
       [] {
         // Annotations may be missing altogether, but a null in their place is refused.
         return error_of(&mc::ToolsListResult::from_value,
                         R"({"tools":[{"name":"t","annotations":null}]})");
       },
       "invalid type: null, expected struct McpToolAnnotations"},
      {"description null",
       [] {
         return error_of(&mc::ToolsListResult::from_value,
                         R"({"tools":[{"name":"t","description":null}]})");
       },
       "invalid type: null, expected a string"},
      {"tool empty array",
       [] { return error_of(&mc::ToolsListResult::from_value, R"({"tools":[[]]})"); },
       "invalid length 0, expected struct McpToolDefinition with 4 elements"},
  });
}

TEST(StdioRecords, DefaultsAndAbsentMembers) {
  // The jsonrpc member is "1" here and the reply is still read, so its value is not checked. Null
  // for result and for error counts as absent, unlike null in most other members of this family.
  auto reply = mc::JsonRpcResponse::from_value(
      json::parse(R"({"jsonrpc":"1","id":3,"result":null,"error":null})"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->id, 3u);
  EXPECT_FALSE(reply->result || reply->error);

  // Only protocolVersion and serverInfo.name are needed. The capabilities then come out with
  // nothing set, and the unknown instructions key is skipped.
  auto init = mc::InitializeResult::from_value(
      json::parse(R"({"protocolVersion":"v","instructions":"x","serverInfo":{"name":"n"}})"));
  ASSERT_TRUE(init) << init.error();
  EXPECT_EQ(init->server_info.version, "");
  EXPECT_FALSE(init->capabilities.tools || init->capabilities.resources ||
               init->capabilities.prompts);

  // An empty tools object still announces the capability, with its flag off, whereas a null
  // resources reads as not announced.
  auto caps = mc::ServerCapabilities::from_value(
      json::parse(R"({"tools":{},"prompts":{"listChanged":true},"resources":null,"logging":{}})"));
  ASSERT_TRUE(caps);
  ASSERT_TRUE(caps->tools);
  EXPECT_FALSE(caps->tools->list_changed);
  EXPECT_TRUE(caps->prompts->list_changed);
  EXPECT_FALSE(caps->resources);

  // A tool needs only its name in this family. A missing schema becomes null, where
  // Tool::from_value would report a missing field.
  auto list =
      mc::ToolsListResult::from_value(json::parse(R"({"tools":[{"name":"t"}],"nextCursor":"c"})"));
  ASSERT_TRUE(list);
  ASSERT_EQ(list->tools.size(), 1u);
  EXPECT_EQ(list->tools[0].description, "");
  EXPECT_TRUE(list->tools[0].input_schema.is_null());
  EXPECT_FALSE(list->tools[0].annotations.read_only_hint);
}

// The annotations record has one optional member, so its array form may hold zero or one element.
TEST(StdioRecords, AnnotationsInArrayForm) {
  struct Row {
    const char* annotations;
    std::optional<bool> hint;
    std::string error;  // "" = read
  };
  for (const Row& row : std::vector<Row>{
           {"[]", std::nullopt, ""},
           {"[true]", true, ""},
           {"[null]", std::nullopt, ""},
           {"[true,false]", std::nullopt, "invalid length 2, expected fewer elements in array"},
       }) {
    // The row's text is spliced in as raw JSON, so [null] arrives as an array holding null and not
    // as a string.
    const std::string text =
        std::string(R"({"tools":[{"name":"t","annotations":)") + row.annotations + "}]}";
    auto list = mc::ToolsListResult::from_value(json::parse(text));
    // A failed read holds no value, so error rows must leave the loop body before the hint is
    // looked at.
    if (!row.error.empty()) {
      ASSERT_FALSE(list) << row.annotations;
      EXPECT_EQ(list.error(), row.error) << row.annotations;
      continue;
    }
    ASSERT_TRUE(list) << row.annotations << ": " << list.error();
    EXPECT_EQ(list->tools[0].annotations.read_only_hint, row.hint) << row.annotations;
  }
}

}  // namespace
}  // namespace zorvi::mcp
