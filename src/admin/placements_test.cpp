#include "admin/placements.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace zorvi::admin::placements {
namespace {

// Placements as written to a pipe: every text exactly as sent.
std::ostringstream unused;
const Output kPipe(unused, false);

struct SlotCase {
  std::string slot_json;
  std::string text;
};

TEST(Placements, RenderSlotShowsWhatEachKeyHolds) {
  const std::vector<SlotCase> cases = {
      {R"({"slot":"ws-01/chat","gpu":{"name":"L4","compute_capability":"8.9"},)"
       R"("wanted":{"model":"qwen3.5-2b","version":"2026-03-02"},)"
       R"("actual":{"since":"2026-03-02T10:00Z","model":"qwen3.5-2b","version":"2026-02-10",)"
       R"("state":"draining"}})",
       "ws-01/chat (L4 / 8.9)  wanted qwen3.5-2b@2026-03-02\n"
       "  running qwen3.5-2b@2026-02-10 draining since 2026-03-02T10:00Z"},
      // Only the name: both versions are the dash, nothing after the running one.
      {R"({"slot":"ws-01/chat"})", "ws-01/chat  wanted —\n  running —"},
      // Not an object, or an empty one.
      {R"("ws-01")", "  wanted —\n  running —"},
      {"{}", "  wanted —\n  running —"},
      // gpu null adds nothing; a gpu that is a text or an empty object adds " ( / )"; a number
      // for the capability reads as empty.
      {R"({"slot":"s","gpu":null})", "s  wanted —\n  running —"},
      {R"({"slot":"s","gpu":"L4"})", "s ( / )  wanted —\n  running —"},
      {R"({"slot":"s","gpu":{}})", "s ( / )  wanted —\n  running —"},
      {R"({"slot":"s","gpu":{"name":"L4","compute_capability":8.9}})",
       "s (L4 / )  wanted —\n  running —"},
      // actual null counts as absent; an object without state and since keeps both blanks.
      {R"({"slot":"s","actual":null})", "s  wanted —\n  running —"},
      {R"({"slot":"s","actual":{"model":"m","version":"v"}})",
       "s  wanted —\n  running m@v  since "},
      // A version that is not an object gives "@"; a wrongly typed name reads as empty.
      {R"({"slot":"s","wanted":"m@v","actual":{"model":7,"version":"v","state":"ready",)"
       R"("since":"t"}})",
       "s  wanted @\n  running @v ready since t"},
      // An empty reason adds nothing, a non-empty one comes after the since part.
      {R"({"slot":"s","actual":{"model":"m","version":"v","state":"failed","since":"t",)"
       R"("reason":""}})",
       "s  wanted —\n  running m@v failed since t"},
      {R"({"slot":"s","actual":{"model":"m","version":"v","state":"failed","since":"t",)"
       R"("reason":"out of memory"}})",
       "s  wanted —\n  running m@v failed since t (out of memory)"},
      // A reason inside a non-object actual cannot be read.
      {R"({"slot":"s","actual":[1]})", "s  wanted —\n  running @  since "},
  };
  for (const SlotCase& c : cases) {
    EXPECT_EQ(render_slot(nlohmann::json::parse(c.slot_json), kPipe), c.text) << c.slot_json;
  }
}

TEST(Placements, VersionTextOfAbsentAndNullIsTheDash) {
  EXPECT_EQ(version_text(nullptr, kPipe), "—");
  const nlohmann::json null;
  EXPECT_EQ(version_text(&null, kPipe), "—");
  const nlohmann::json version = {{"model", "m"}, {"version", "2026-03-02"}};
  EXPECT_EQ(version_text(&version, kPipe), "m@2026-03-02");
}

// A slot's texts are one line each: on a terminal a line feed in one cannot add a slot line of
// its own; on a pipe they stay exact.
TEST(Placements, EachTextStaysOnItsLineOnATerminal) {
  const auto slot = nlohmann::json::parse(
      R"({"slot":"ws-01/chat\nws-02/chat  wanted evil@1","actual":{"model":"m","version":"v",)"
      R"("state":"ready\t","since":"t","reason":"x\n  running evil@1"}})");
  std::ostringstream shown;
  const Output terminal(shown, true);
  EXPECT_EQ(render_slot(slot, terminal),
            "ws-01/chatU+000Aws-02/chat  wanted evil@1  wanted —\n"
            "  running m@v readyU+0009 since t (xU+000A  running evil@1)");
  EXPECT_EQ(render_slot(slot, kPipe),
            "ws-01/chat\nws-02/chat  wanted evil@1  wanted —\n"
            "  running m@v ready\t since t (x\n  running evil@1)");
}

}  // namespace
}  // namespace zorvi::admin::placements
