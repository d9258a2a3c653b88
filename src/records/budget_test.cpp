// Reading the budget overview, its panels and their rows (tiles, invoices, spend tables).
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "records/budget_overview.h"
#include "records/read_test_util.h"

namespace zorvi::records {
namespace {

using testing::error_of;
using testing::rows_error;
using testing::rows_of;
using testing::value_of;

using Members = std::vector<std::pair<std::string, std::string>>;
using Changes = std::map<std::string, std::optional<std::string>>;

// The overview's thirteen keys in declaration order, each with a well-formed value.
const Members& overview_sections() {
  // Built once and handed out by reference. The order matters twice: `overview_array` sends the
  // values by position, and the unknown-key test takes the tile from index 1. Only `by_token` has
  // its flag set, so a reader that lost the flag would not match the expected record.
  static const Members sections = {
      {"org_name", R"("Acme")"},
      {"tile",
       R"({"rows":[{"policy":"monthly","spent_mtd":"$12.40","mcp_accrual":null,"cap":"$100.00",)"
       R"("remaining":"$87.60","used":"12%","state":"ok","hard_cap":true,"resets":"2024-07-01",)"
       R"("days_left":9,"projection":"$40.00","daily_average":"$0.59","prior_month":"$35.10"}],)"
       R"("unreadable":false})"},
      {"daily", R"([{"day":"2024-06-21","requests":12,"spend":"$0.40"}])"},
      {"by_model",
       R"({"rows":[{"model_id":"m","requests":3,"tokens_in":10,"tokens_out":20,"spend":"$1"}],)"
       R"("unreadable":false})"},
      {"by_node",
       R"({"rows":[{"node":"n1","requests":3,"energy_kwh":0.5,"electricity":"$0.1","spend":"$1"}],)"
       R"("unreadable":false})"},
      {"by_agent",
       R"({"rows":[{"agent_id":"a","name":"Bob","short_id":"a1","requests":1,"spend":"$1",)"
       R"("share":"10%"}],"unreadable":false})"},
      {"by_token",
       R"({"rows":[{"token_id":"t","name":"laptop","requests":1,"spend":"$1"}],"unreadable":true})"},
      {"by_member",
       R"({"rows":[{"user_id":"u","email":"a@b","requests":1,"spend":"$1"}],"unreadable":false})"},
      {"by_provider",
       R"({"rows":[{"provider":"p","requests":1,"spend":"$1"}],"unreadable":false})"},
      {"enforcement", R"({"hard_cap":true,"sentence":"Requests stop at the cap."})"},
      {"can_edit", "false"},
      {"form", R"({"monthly_budget":"100","currency":"USD","hard_cap":true})"},
      {"invoices",
       R"({"rows":[{"id":"in_1","number":"0001","period_start":"2024-05-01",)"
       R"("period_end":"2024-05-31","total":"$35.10","amount_due":"$0.00","currency":"usd",)"
       R"("status":"paid","created":"2024-06-01","pay":false}],"unreadable":false})"},
  };
  return sections;
}

// An object of `members` in their order, some replaced by `changes` (`std::nullopt` leaves the
// key out), with `extra` members appended.
std::string object_json(const Members& members, const Changes& changes = {},
                        const std::string& extra = "") {
  // Builds the text by hand rather than through a JSON library, so that tests can produce repeated
  // keys and malformed values.
  std::string out = "{";
  for (const auto& [key, value] : members) {
    std::optional<std::string> v = value;
    // A found change replaces the value even when it is `std::nullopt`, which the next line takes
    // as leaving the key out. A change whose key is not among `members` has no effect; new keys
    // have to go through `extra`.
    if (auto it = changes.find(key); it != changes.end()) v = it->second;
    if (!v) continue;
    // The size tells whether a member has been written yet, as the opening brace alone is one
    // character. The loop index would not do: with the first member left out, it would put a comma
    // right after the brace.
    if (out.size() > 1) out += ',';
    out += '"' + key + "\":" + *v;
  }
  // `extra` goes in verbatim, so it may hold several members or repeat a key already written,
  // which is how the duplicate-field cases are made.
  if (!extra.empty()) out += (out.size() > 1 ? "," : "") + extra;
  return out + "}";
}

// With no arguments this is the complete, well-formed body that `expected_overview` describes.
std::string overview_json(const Changes& changes = {}, const std::string& extra = "") {
  return object_json(overview_sections(), changes, extra);
}

// The overview in array form, the first `count` sections.
std::string overview_array(std::size_t count) {
  // `count` must not exceed the 13 sections, because the indexing below is unchecked. Zero gives
  // "[]", and 12 gives an array that lacks only `invoices`.
  std::string out = "[";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += ',';
    out += overview_sections()[i].second;
  }
  return out + "]";
}

// The record that the values in `overview_sections` must produce; a change to one needs the same
// change in the other. Panel flags that are not set here keep their initial false.
BudgetOverview expected_overview() {
  BudgetOverview o;
  o.org_name = "Acme";
  // Aggregate initialisation goes by member order, so the 13 values must follow `BudgetTile`. The
  // `std::nullopt` in third place is the null sent for `mcp_accrual`.
  o.tile.rows = {{"monthly", "$12.40", std::nullopt, "$100.00", "$87.60", "12%", "ok", true,
                  "2024-07-01", 9, "$40.00", "$0.59", "$35.10"}};
  o.daily = {{"2024-06-21", 12, "$0.40"}};
  o.by_model.rows = {{"m", 3, 10, 20, "$1"}};
  o.by_node.rows = {{"n1", 3, 0.5, "$0.1", "$1"}};
  o.by_agent.rows = {{"a", "Bob", "a1", 1, "$1", "10%"}};
  // The braces are, from the outside in, the panel, its list of rows and the single row; the true
  // after the list is the panel's flag.
  o.by_token = {{{"t", "laptop", 1, "$1"}}, true};
  o.by_member.rows = {{"u", "a@b", 1, "$1"}};
  o.by_provider.rows = {{"p", 1, "$1"}};
  o.enforcement = {true, "Requests stop at the cap."};
  o.can_edit = false;
  o.form = {"100", "USD", true};
  o.invoices.rows = {{"in_1", "0001", "2024-05-01", "2024-05-31", "$35.10", "$0.00", "usd", "paid",
                      "2024-06-01", false}};
  return o;
}

// The object and array forms must give equal records, which also pins the order of the fields in
// the overview's reader to the order of the sections.
TEST(BudgetOverviewRead, WholeOverviewBothForms) {
  EXPECT_EQ(value_of<BudgetOverview>(overview_json()), expected_overview());
  EXPECT_EQ(value_of<BudgetOverview>(overview_array(13)), expected_overview());
  // Whitespace on either side of the body is accepted; other text after it is a fault, as the
  // fault cases below show.
  EXPECT_EQ(value_of<BudgetOverview>(" \t\r\n" + overview_json() + " \r\n\t "),
            expected_overview());
  EXPECT_EQ(budget_text(value_of<BudgetOverview>(overview_json())), "$12.40 of $100.00");
}

TEST(BudgetOverviewRead, UnknownKeysAtEveryLevelAreSkipped) {
  // The value nests arrays, objects and a null, so skipping it means stepping over a whole value
  // rather than a single token.
  const std::string junk = R"("zz":{"deep":[1,2,{"x":null}],"s":"t"})";
  // Inserts at index 1, just behind the opening brace, so the unknown key comes before the known
  // ones. The parameter is a copy, which leaves the shared sections untouched; the comma operator
  // makes the changed copy the result. The object must not be empty, or the added comma would be
  // left dangling.
  auto with = [&](std::string object) { return object.insert(1, junk + ","), object; };
  // The unknown keys stand at the start of the tile panel, the enforcement and the form, and at
  // the start, in the middle and at the end of `by_provider`. The row objects in `daily` and
  // `by_provider` carry some too.
  Changes changes = {
      {"tile", with(overview_sections()[1].second)},
      {"enforcement", with(R"({"hard_cap":true,"sentence":"Requests stop at the cap."})")},
      {"form", with(R"({"monthly_budget":"100","currency":"USD","hard_cap":true})")},
      {"daily", R"([{"day":"2024-06-21","x":[],"requests":12,"spend":"$0.40","y":1}])"},
      {"by_provider", R"({"a":1,"rows":[{"provider":"p","q":{},"requests":1,"spend":"$1"}],"b":2,)"
                      R"("unreadable":false,"c":3})"},
  };
  // The same junk goes in at the top level through `extra`, after the last section. The result
  // must equal the plain overview, so nothing unknown may leave a trace.
  EXPECT_EQ(value_of<BudgetOverview>(overview_json(changes, junk)), expected_overview());
}

TEST(BudgetOverviewRead, TileRowsMakeTheBudgetText) {
  struct Case {
    const char* name;
    const char* tile;
    std::optional<std::string> want;
  };
  // The required tile fields except `spent_mtd`, which each row below adds itself together with
  // its own kind of cap.
  const std::string fields =
      R"("policy":"p","state":"s","hard_cap":false,"resets":"r","days_left":1,)"
      R"("projection":"x","daily_average":"y","prior_month":"z")";
  auto row = [&](const std::string& more) { return "{" + fields + "," + more + "}"; };
  const std::string a = row(R"("spent_mtd":"A","cap":"B")");
  const std::string c = row(R"("spent_mtd":"C","cap":"D")");
  // Three ways to have no visible cap: the key absent, null, or an empty string. The first two
  // read as none, while the third is a cap that is present.
  const std::string no_cap = row(R"("spent_mtd":"E")");
  const std::string null_cap = row(R"("spent_mtd":"F","cap":null)");
  const std::string empty_cap = row(R"("spent_mtd":"G","cap":"")");
  // Only the first row counts: "E" stays without a cap although the second row has one. An empty
  // cap still brings the separator, so "G of " ends in a space. A set `unreadable` flag does not
  // suppress the text, and a panel without rows gives none rather than an empty string.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {R"({"rows":[)" + a + "," + c + R"(],"unreadable":false})", "A of B"},
      {R"({"rows":[)" + no_cap + "," + c + R"(],"unreadable":false})", "E"},
      {R"({"rows":[)" + null_cap + R"(],"unreadable":false})", "F"},
      {R"({"rows":[)" + empty_cap + R"(],"unreadable":false})", "G of "},
      {R"({"rows":[)" + a + R"(],"unreadable":true})", "A of B"},
      {R"({"rows":[],"unreadable":false})", std::nullopt},
  };
  for (const auto& [tile, want] : cases) {
    EXPECT_EQ(budget_text(value_of<BudgetOverview>(overview_json({{"tile", tile}}))), want) << tile;
  }
}

TEST(BudgetOverviewRead, AnyFaultFailsTheWholeOverview) {
  struct Case {
    std::string json;
    std::string message;
  };
  // A complete tile row. It precedes a broken one in a case below, to show that a good first row
  // does not save the list.
  const std::string row_fields =
      R"("policy":"p","spent_mtd":"1","state":"s","hard_cap":false,"resets":"r","days_left":1,)"
      R"("projection":"x","daily_average":"y","prior_month":"z")";
  // Starts from the good overview and breaks one thing at a time, mostly. With both `org_name` and
  // `invoices` absent, the error names `org_name`, the earlier field. An array that is too short
  // reports its length, but one with a fourteenth value reports trailing characters, as the reader
  // stops after 13. The `daily` case sends a panel where a bare list is expected.
  const Case cases[] = {
      {overview_json({{"tile", R"({"rows":[]})"}}), "missing field `unreadable`"},
      {overview_json({{"by_node", R"({"unreadable":false})"}}), "missing field `rows`"},
      {overview_json({{"invoices", R"({"x":1})"}}), "missing field `rows`"},
      {overview_json({{"form", R"({"monthly_budget":null,"currency":"USD","hard_cap":true})"}}),
       "invalid type: null, expected a string"},
      {overview_json({{"daily", R"({"rows":[],"unreadable":false})"}}),
       "invalid type: map, expected a sequence"},
      {overview_json({{"daily", R"([{"day":"d","requests":12.5,"spend":"s"}])"}}),
       "invalid type: floating point `12.5`, expected i64"},
      {overview_json({{"tile", R"({"rows":[{)" + row_fields +
                                   R"(},{"policy":"p"}],)"
                                   R"("unreadable":false})"}}),
       "missing field `spent_mtd`"},
      {overview_json({{"enforcement", R"({"hard_cap":true})"}}), "missing field `sentence`"},
      {overview_json({{"can_edit", "null"}}), "invalid type: null, expected a boolean"},
      {overview_json({{"org_name", std::nullopt}}), "missing field `org_name`"},
      {overview_json({{"org_name", std::nullopt}, {"invoices", std::nullopt}}),
       "missing field `org_name`"},
      {overview_json({{"invoices", std::nullopt}}), "missing field `invoices`"},
      {overview_json({}, R"("tile":{"rows":[],"unreadable":false})"), "duplicate field `tile`"},
      {overview_json() + " x", "trailing characters"},
      {overview_json() + "{}", "trailing characters"},
      {overview_array(12), "invalid length 12, expected struct BudgetOverview with 13 elements"},
      {overview_array(0), "invalid length 0, expected struct BudgetOverview with 13 elements"},
      {overview_array(13).insert(overview_array(13).size() - 1, ",1"), "trailing characters"},
      {"null", "invalid type: null, expected struct BudgetOverview"},
      {R"("overview")", "invalid type: string \"overview\", expected struct BudgetOverview"},
      {"", "EOF while parsing a value"},
      {" \n", "EOF while parsing a value"},
  };
  // `error_of` is compared with the message alone; the place in the text is checked separately
  // through `display_of`.
  for (const auto& c : cases) EXPECT_EQ(error_of<BudgetOverview>(c.json), c.message) << c.json;
}

TEST(BudgetOverviewRead, DailyRequestsAreSigned) {
  // One list mixes both row forms. It holds a negative count and the largest signed 64-bit value,
  // so reading through an unsigned or floating type would show up here.
  auto o = value_of<BudgetOverview>(overview_json(
      {{"daily", R"([{"day":"d","requests":-3,"spend":"s"},["e",9223372036854775807,"t"]])"}}));
  EXPECT_EQ(o.daily, (std::vector<DailySpend>{{"d", -3, "s"}, {"e", INT64_MAX, "t"}}));
}

TEST(BudgetOverviewRead, ErrorsCarryTheirPlaceInTheWholeBody) {
  // The missing-field error of a nested panel stands at that panel's closing brace.
  const std::string json = "{\"org_name\":\"A\",\n\"tile\":{\"rows\":[]}}";
  // The second line starts after the newline in the body. There `{` of the panel is column 8, the
  // list ends at column 17 and the closing brace is column 18. The later sections are absent as
  // well, but the panel's fault is met first.
  EXPECT_EQ(testing::display_of<BudgetOverview>(json),
            "missing field `unreadable` at line 2 column 18");
}

// Panels, read through one of their row types.
TEST(PanelRead, FormsOrderAndUnknownMembers) {
  using P = Panel<SpendByProvider>;
  // The value that `r` below must produce; the cases reuse the pair so that they differ only in
  // the shape of the panel around it.
  const SpendByProvider row{"p", 1, "$1"};
  const std::string r = R"([{"provider":"p","requests":1,"spend":"$1"}])";
  struct Case {
    std::string json;
    P want;
  };
  // Covers the flag before the rows, rows kept beside a true flag, and each form nested in the
  // other: an array panel with object rows and an object panel with array rows. The unknown key
  // `x` appears twice in one case, as only known fields are checked for repeats.
  const Case cases[] = {
      {R"({"rows":[],"unreadable":true})", {{}, true}},
      {R"({"unreadable":false,"rows":)" + r + "}", {{row}, false}},
      {R"({"x":[1,{"y":null}],"rows":)" + r + R"(,"z":"w","unreadable":true,"x":2})",
       {{row}, true}},
      {"[" + r + ",false]", {{row}, false}},
      {"[[],true]", {{}, true}},
      {R"({"rows":[["a",1,"x"],["b",2,"y"]],"unreadable":false})",
       {{{"a", 1, "x"}, {"b", 2, "y"}}, false}},
  };
  for (const auto& c : cases) EXPECT_EQ(value_of<P>(c.json), c.want) << c.json;
}

TEST(PanelRead, Faults) {
  using P = Panel<BudgetTile>;
  struct Case {
    const char* json;
    const char* message;
  };
  // Keys are case-sensitive, so `Rows` is merely unknown and `rows` is reported missing. A
  // repeated key fails before its value is read: the case that breaks off after the second
  // `unreadable` still reports the duplicate, not the end of input. Unknown values are skipped but
  // must be well-formed, as the `[1,}` case shows. In arrays, an extra value and a dangling comma
  // give different errors.
  const Case cases[] = {
      {R"({"unreadable":true})", "missing field `rows`"},
      {R"({"rows":[]})", "missing field `unreadable`"},
      {R"({})", "missing field `rows`"},
      {R"({"Rows":[],"unreadable":true})", "missing field `rows`"},
      {R"({"rows":[],"rows":[],"unreadable":true})", "duplicate field `rows`"},
      {R"({"rows":[],"unreadable":true,"unreadable":true})", "duplicate field `unreadable`"},
      {R"({"rows":[],"unreadable":true,"unreadable":)", "duplicate field `unreadable`"},
      {"[]", "invalid length 0, expected struct Panel with 2 elements"},
      {"[[]]", "invalid length 1, expected struct Panel with 2 elements"},
      {"[[],true,1]", "trailing characters"},
      {"[[],true,]", "trailing comma"},
      {"null", "invalid type: null, expected struct Panel"},
      {"7", "invalid type: integer `7`, expected struct Panel"},
      {"true", "invalid type: boolean `true`, expected struct Panel"},
      {R"("p")", "invalid type: string \"p\", expected struct Panel"},
      {R"({"rows":null,"unreadable":true})", "invalid type: null, expected a sequence"},
      {R"({"rows":{},"unreadable":true})", "invalid type: map, expected a sequence"},
      {R"({"rows":[],"unreadable":null})", "invalid type: null, expected a boolean"},
      {R"({"rows":[],"unreadable":0})", "invalid type: integer `0`, expected a boolean"},
      {R"({"rows":[null],"unreadable":true})", "invalid type: null, expected struct BudgetTile"},
      {R"({"rows":[],"unreadable":true,"x":[1,}])", "expected value"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of<P>(c.json), c.message) << c.json;
}

// Budget tiles.
const Members kTileMembers = {
    {"policy", R"("p")"},      {"spent_mtd", R"("s")"},      {"state", R"("ok")"},
    {"hard_cap", "true"},      {"resets", R"("r")"},         {"days_left", "3"},
    {"projection", R"("pr")"}, {"daily_average", R"("da")"}, {"prior_month", R"("pm")"},
};

// A list of one tile object.
std::string tile_list(const Changes& changes = {}, const std::string& extra = "") {
  // The list brackets are needed because the row helpers read a list of rows, as a panel's `rows`
  // would be.
  return "[" + object_json(kTileMembers, changes, extra) + "]";
}

BudgetTile base_tile() {
  // Matches `kTileMembers` value by value. The four `std::nullopt` are the optional texts, which
  // sit between `spent_mtd` and `state` in the struct but are not among those members.
  return {"p", "s", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "ok", true,
          "r", 3,   "pr",         "da",         "pm"};
}

TEST(BudgetTileRead, OptionalTextsAbsentNullOrGiven) {
  BudgetTile given = base_tile();
  given.mcp_accrual = "m";
  given.cap = "c";
  // An empty string is a given value and has to stay distinct from none.
  given.remaining = "";
  given.used = "u";
  BudgetTile most_days = base_tile();
  // The largest unsigned 32-bit value; one more is refused in the fault cases below.
  most_days.days_left = 4294967295u;
  BudgetTile no_days = base_tile();
  no_days.days_left = 0;
  struct Case {
    std::string json;
    BudgetTile want;
  };
  // An optional text that is absent and one that is null must read the same. `Cap` and `CAP` are
  // unknown keys and leave `cap` unset. In the array form the nulls hold the places of the
  // optional texts, from the third to the sixth, so that "ok" lands in `state`.
  const Case cases[] = {
      {tile_list(), base_tile()},
      {tile_list({}, R"("mcp_accrual":null,"cap":null,"remaining":null,"used":null)"), base_tile()},
      {tile_list({}, R"("mcp_accrual":"m","cap":"c","remaining":"","used":"u")"), given},
      {tile_list({}, R"("Cap":"c","CAP":"d")"), base_tile()},
      {tile_list({{"days_left", "0"}}), no_days},
      {tile_list({{"days_left", "4294967295"}}), most_days},
      {R"([["p","s",null,null,null,null,"ok",true,"r",3,"pr","da","pm"]])", base_tile()},
      {R"([["p","s","m","c","","u","ok",true,"r",3,"pr","da","pm"]])", given},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rows_of<BudgetTile>(c.json), std::vector<BudgetTile>{c.want}) << c.json;
  }
  // An empty list is valid and gives no rows, not an error.
  EXPECT_EQ(rows_of<BudgetTile>("[]"), std::vector<BudgetTile>{});
}

TEST(BudgetTileRead, Faults) {
  // Without list brackets, so that the cases can put a second, faulty element behind it.
  const std::string good = object_json(kTileMembers);
  struct Case {
    std::string json;
    std::string message;
  };
  // With `state` and `policy` both absent, the error names `policy`, the earlier field, whatever
  // the order of the changes. A null `cap` counts as seen, so a second `cap` is a duplicate. For
  // `days_left`, whole numbers outside 0 to 4294967295 are an invalid value, while 3.0 is an
  // invalid type even though it is whole. Amounts must be strings: a bare 12.4 is not converted.
  const Case cases[] = {
      {tile_list({{"hard_cap", std::nullopt}}), "missing field `hard_cap`"},
      {tile_list({{"state", std::nullopt}, {"policy", std::nullopt}}), "missing field `policy`"},
      {tile_list({}, R"("state":"again")"), "duplicate field `state`"},
      {tile_list({}, R"("cap":null,"cap":"c")"), "duplicate field `cap`"},
      {R"([["p","s",null,null,null,null,"ok",true,"r",3,"pr","da"]])",
       "invalid length 12, expected struct BudgetTile with 13 elements"},
      {R"([["p","s"]])", "invalid length 2, expected struct BudgetTile with 13 elements"},
      {R"([["p","s",null,null,null,null,"ok",true,"r",3,"pr","da","pm",null]])",
       "trailing characters"},
      {tile_list({{"days_left", "-1"}}), "invalid value: integer `-1`, expected u32"},
      {tile_list({{"days_left", "4294967296"}}),
       "invalid value: integer `4294967296`, expected u32"},
      {tile_list({{"days_left", "3.0"}}), "invalid type: floating point `3.0`, expected u32"},
      {tile_list({{"days_left", R"("3")"}}), "invalid type: string \"3\", expected u32"},
      {tile_list({}, R"("cap":100)"), "invalid type: integer `100`, expected a string"},
      {tile_list({}, R"("remaining":1.5)"),
       "invalid type: floating point `1.5`, expected a string"},
      {tile_list({{"spent_mtd", "12.4"}}),
       "invalid type: floating point `12.4`, expected a string"},
      {"[" + good + R"(,{"policy":"p"}])", "missing field `spent_mtd`"},
      {"[" + good + ",5]", "invalid type: integer `5`, expected struct BudgetTile"},
      {"{}", "invalid type: map, expected a sequence"},
      {"null", "invalid type: null, expected a sequence"},
  };
  for (const auto& c : cases) EXPECT_EQ(rows_error<BudgetTile>(c.json), c.message) << c.json;
}

// Invoices.
TEST(InvoiceRowRead, DefaultsAndArrayForm) {
  // The two empty strings, the missing number and the false are what the four defaulted fields
  // become when their keys are absent.
  const InvoiceRow defaults{"", std::nullopt, "a", "b", "t", "", "usd", "open", "c", false};
  const InvoiceRow full{"i", "n", "a", "b", "t", "d", "usd", "open", "c", true};
  struct Case {
    const char* json;
    InvoiceRow want;
  };
  // An absent `number` and a null one give the same row. The last case is an array of nine values:
  // `pay` is the final field and defaulted, so leaving it off is accepted and reads as false.
  const Case cases[] = {
      {R"([{"period_start":"a","period_end":"b","total":"t","currency":"usd","status":"open",)"
       R"("created":"c"}])",
       defaults},
      {R"([{"period_start":"a","period_end":"b","total":"t","currency":"usd","status":"open",)"
       R"("created":"c","number":null}])",
       defaults},
      {R"([{"id":"i","number":"n","period_start":"a","period_end":"b","total":"t",)"
       R"("amount_due":"d","currency":"usd","status":"open","created":"c","pay":true}])",
       full},
      {R"([["i","n","a","b","t","d","usd","open","c",true]])", full},
      {R"([["","n","a","b","t","d","usd","open","c"]])",
       {"", "n", "a", "b", "t", "d", "usd", "open", "c", false}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rows_of<InvoiceRow>(c.json), std::vector<InvoiceRow>{c.want}) << c.json;
  }
}

TEST(InvoiceRowRead, Faults) {
  struct Case {
    const char* json;
    const char* message;
  };
  // The reported length is the position of the first required field that has no value, not the
  // number of values sent. An empty array defaults `id` and `number` and stops at `period_start`,
  // hence 2. Five values reach `total`, `amount_due` is defaulted, and `currency` is missing at 6.
  // Absent and null also differ here: `id` and `pay` may be left out but refuse null.
  const Case cases[] = {
      {R"([[]])", "invalid length 2, expected struct InvoiceRow with 10 elements"},
      {R"([["i"]])", "invalid length 2, expected struct InvoiceRow with 10 elements"},
      {R"([["i","n"]])", "invalid length 2, expected struct InvoiceRow with 10 elements"},
      {R"([["i","n","a","b","t"]])",
       "invalid length 6, expected struct InvoiceRow with 10 elements"},
      {R"([["i","n","a","b","t","d","usd","open","c",true,1]])", "trailing characters"},
      {R"([{"id":null,"period_start":"a","period_end":"b","total":"t","currency":"usd",)"
       R"("status":"open","created":"c"}])",
       "invalid type: null, expected a string"},
      {R"([{"pay":null,"period_start":"a","period_end":"b","total":"t","currency":"usd",)"
       R"("status":"open","created":"c"}])",
       "invalid type: null, expected a boolean"},
      {R"([{"period_start":"a","period_end":"b","total":"t","currency":"usd","created":"c"}])",
       "missing field `status`"},
      {R"([{"period_start":"a","period_end":"b","total":35.1,"currency":"usd","status":"s",)"
       R"("created":"c"}])",
       "invalid type: floating point `35.1`, expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(rows_error<InvoiceRow>(c.json), c.message) << c.json;
}

// Spend tables.
TEST(SpendRowsRead, BothFormsAndOptionalTexts) {
  EXPECT_EQ(rows_of<SpendByNode>("[]"), std::vector<SpendByNode>{});
  // The node is none when absent or null, but an empty string stays a present, empty name.
  // `energy_kwh` accepts whole numbers and exponents as well as fractions, so 2 reads as 2.0 and
  // 1e-3 as 0.001. In the array form null keeps the node's place.
  EXPECT_EQ(
      rows_of<SpendByNode>(
          R"([{"requests":1,"energy_kwh":2,"electricity":"e","spend":"s"},)"
          R"({"node":null,"requests":-1,"energy_kwh":0.25,"electricity":"e","spend":"s"},)"
          R"({"node":"","requests":0,"energy_kwh":1e-3,"electricity":"e","spend":"s","x":[{}]},)"
          R"([null,5,1.5,"e","s"],["n",6,0,"e","s"]])"),
      (std::vector<SpendByNode>{{std::nullopt, 1, 2.0, "e", "s"},
                                {std::nullopt, -1, 0.25, "e", "s"},
                                {"", 0, 0.001, "e", "s"},
                                {std::nullopt, 5, 1.5, "e", "s"},
                                {"n", 6, 0.0, "e", "s"}}));
  EXPECT_EQ(
      rows_of<SpendByAgent>(R"([{"agent_id":"a","name":"n","short_id":"s","requests":2,)"
                            R"("spend":"1","share":"5%"},["b","m","t",3,"2","6%"]])"),
      (std::vector<SpendByAgent>{{"a", "n", "s", 2, "1", "5%"}, {"b", "m", "t", 3, "2", "6%"}}));
  // Token counts are signed like the request count, and the upper end of the range is kept
  // exactly, which a detour through a double would not do.
  EXPECT_EQ(rows_of<SpendByModel>(R"([{"model_id":"m","requests":-1,"tokens_in":-2,)"
                                  R"("tokens_out":9223372036854775807,"spend":"s"}])"),
            (std::vector<SpendByModel>{{"m", -1, -2, INT64_MAX, "s"}}));
  // An absent and a null `token_id` are equal, while `name` is required in both rows.
  EXPECT_EQ(rows_of<SpendByToken>(R"([{"token_id":null,"name":"n","requests":1,"spend":"s"},)"
                                  R"({"name":"o","requests":2,"spend":"t"},["i","p",3,"u"]])"),
            (std::vector<SpendByToken>{
                {std::nullopt, "n", 1, "s"}, {std::nullopt, "o", 2, "t"}, {"i", "p", 3, "u"}}));
  EXPECT_EQ(rows_of<SpendByMember>(R"([{"user_id":null,"email":"e","requests":1,"spend":"s"},)"
                                   R"([null,"f",2,"t"]])"),
            (std::vector<SpendByMember>{{std::nullopt, "e", 1, "s"}, {std::nullopt, "f", 2, "t"}}));
  // Object members may come in any order; here the second row sends them reversed. Only the array
  // form depends on position.
  EXPECT_EQ(rows_of<SpendByProvider>(R"([["p",1,"s"],{"spend":"t","requests":2,"provider":"q"}])"),
            (std::vector<SpendByProvider>{{"p", 1, "s"}, {"q", 2, "t"}}));
}

TEST(SpendRowsRead, EmptyObjectNamesTheFirstRequiredField) {
  // `node` is declared first but is optional, so the first field that can be missing is
  // `requests`. For the same reason the token row reports `name` and the member row reports
  // `email`.
  EXPECT_EQ(rows_error<SpendByNode>("[{}]"), "missing field `requests`");
  EXPECT_EQ(rows_error<SpendByAgent>("[{}]"), "missing field `agent_id`");
  EXPECT_EQ(rows_error<SpendByModel>("[{}]"), "missing field `model_id`");
  EXPECT_EQ(rows_error<SpendByToken>("[{}]"), "missing field `name`");
  EXPECT_EQ(rows_error<SpendByMember>("[{}]"), "missing field `email`");
  EXPECT_EQ(rows_error<SpendByProvider>("[{}]"), "missing field `provider`");
}

TEST(SpendRowsRead, CountsAreSignedIntegersAndAmountsAreStrings) {
  struct Case {
    const char* value;
    const char* message;
  };
  // 2.0 and 2e0 are refused although they are whole, and both are shown as `2.0` in the message.
  // 9223372036854775808 is one above the signed 64-bit maximum; it is still an integer, so it is
  // an invalid value rather than an invalid type.
  const Case counts[] = {
      {"2.0", "invalid type: floating point `2.0`, expected i64"},
      {"2e0", "invalid type: floating point `2.0`, expected i64"},
      {"9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64"},
      {"\"2\"", "invalid type: string \"2\", expected i64"},
      {"null", "invalid type: null, expected i64"},
  };
  for (const auto& c : counts) {
    // Tries every bad value in every count field, fifteen rows in all, to show that the three
    // fields follow one rule.
    for (const char* key : {"requests", "tokens_in", "tokens_out"}) {
      // Rebuilt on each pass, so that only one field is bad at a time. The counts are all the
      // single digit 1, which the replacement below depends on.
      std::string row = R"({"model_id":"m","requests":1,"tokens_in":1,"tokens_out":1,"spend":"s"})";
      // Replaces the key together with its value. The length is the key plus four characters: two
      // quotes, the colon and the digit, so `requests` needs 8 + 4 = 12. Were the key not found,
      // `replace` would throw `std::out_of_range` instead of testing an unchanged row.
      row.replace(row.find(std::string("\"") + key + "\":1"), std::strlen(key) + 4,
                  std::string("\"") + key + "\":" + c.value);
      EXPECT_EQ(rows_error<SpendByModel>("[" + row + "]"), c.message) << row;
    }
  }
  // Energy is a required number, unlike the optional node before it, so null does not fall back to
  // zero.
  EXPECT_EQ(rows_error<SpendByNode>(
                R"([{"requests":1,"energy_kwh":null,"electricity":"e","spend":"s"}])"),
            "invalid type: null, expected f64");
  // Numbers and strings are not converted into each other, in either direction: a quoted energy is
  // refused here, and bare numbers for amounts and shares are refused below.
  EXPECT_EQ(
      rows_error<SpendByNode>(R"([{"requests":1,"energy_kwh":"1","electricity":"e","spend":"s"}])"),
      "invalid type: string \"1\", expected f64");
  EXPECT_EQ(
      rows_error<SpendByNode>(R"([{"requests":1,"energy_kwh":1,"electricity":0.1,"spend":"s"}])"),
      "invalid type: floating point `0.1`, expected a string");
  EXPECT_EQ(rows_error<SpendByAgent>(R"([{"agent_id":"a","name":"n","short_id":"s","requests":2,)"
                                     R"("spend":"1","share":5}])"),
            "invalid type: integer `5`, expected a string");
  EXPECT_EQ(rows_error<SpendByProvider>(R"([{"provider":"p","requests":1,"spend":1}])"),
            "invalid type: integer `1`, expected a string");
}

TEST(SpendRowsRead, ArrayFormAndRepeats) {
  // The node was left out instead of sent as null, so the values shift by one and the count 1
  // meets the text slot. The error is therefore about a type, not about the length.
  EXPECT_EQ(rows_error<SpendByNode>(R"([[1,1.5,"e","s"]])"),
            "invalid type: integer `1`, expected a string");
  // Four values fill the slots up to `electricity`. `spend` has no default, so the array is too
  // short.
  EXPECT_EQ(rows_error<SpendByNode>(R"([["n",1,1.5,"e"]])"),
            "invalid length 4, expected struct SpendByNode with 5 elements");
  EXPECT_EQ(rows_error<SpendByProvider>(R"([["p",1]])"),
            "invalid length 2, expected struct SpendByProvider with 3 elements");
  EXPECT_EQ(rows_error<SpendByToken>(R"([["i","p",3]])"),
            "invalid length 3, expected struct SpendByToken with 4 elements");
  // In an object the same kind of gap is reported by field name instead of by length.
  EXPECT_EQ(rows_error<SpendByAgent>(R"([{"agent_id":"a","name":"n","short_id":"s","requests":2,)"
                                     R"("spend":"1"}])"),
            "missing field `share`");
  // A null first value still marks `node` as seen, so the later string cannot override it.
  EXPECT_EQ(
      rows_error<SpendByNode>(
          R"([{"node":null,"node":"n","requests":1,"energy_kwh":1,"electricity":"e","spend":"s"}])"),
      "duplicate field `node`");
  EXPECT_EQ(rows_error<SpendByMember>(R"([5])"),
            "invalid type: integer `5`, expected struct SpendByMember");
  // The first row is complete, yet the fault in the second fails the whole list; no partial result
  // is returned.
  EXPECT_EQ(rows_error<SpendByProvider>(R"([["p",1,"s"],["q"]])"),
            "invalid length 1, expected struct SpendByProvider with 3 elements");
}

}  // namespace
}  // namespace zorvi::records
