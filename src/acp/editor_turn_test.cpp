/*
 * Pins the exact JSON a turn sends to the editor, comparing compact text so that an extra or
 * missing field fails as surely as a wrong value. The first test feeds entries one after another
 * through a single TurnState, because what a result or diff becomes depends on whether an earlier
 * step left a call open. The later tests take the text entries, tool kind, permission params,
 * outcome check and prompt text in turn, mostly as tables of input and expected output.
 */
#include "acp/editor_turn.h"

#include <gtest/gtest.h>

#include "remote/remote_entry.h"

namespace zorvi::acp {
namespace {

using Json = nlohmann::json;
using remote::RemoteEntry;

// Ends each update with a line feed, so no updates give "" and a wrongly doubled update shows up
// as a second line.
std::string text_of(const std::vector<Json>& updates) {
  std::string out;
  for (const auto& u : updates) out += remote::compact_text(u) + "\n";
  return out;
}

TEST(EntryUpdates, StepsOpenToolCallsThatResultsAndDiffsUse) {
  // Shared by the calls below, so their order matters: each expectation relies on the open call
  // and the count that the earlier ones left.
  TurnState state;
  // A result before any step is plain text.
  EXPECT_EQ(text_of(entry_updates(RemoteEntry{RemoteEntry::Result{"hi", false}}, state)),
            R"({"content":{"text":"hi","type":"text"},"sessionUpdate":"agent_message_chunk"})"
            "\n");
  // The first step takes the count from 0 to 1 and its id from that, "step-1". The empty note
  // leaves the content field out.
  EXPECT_EQ(
      text_of(entry_updates(RemoteEntry{RemoteEntry::Step{"Run", "make test", ""}}, state)),
      R"({"kind":"execute","sessionUpdate":"tool_call","status":"in_progress","title":"Run make test","toolCallId":"step-1"})"
      "\n");
  // A diff adds content without a status, so step-1 stays open for the result that follows.
  EXPECT_EQ(
      text_of(entry_updates(RemoteEntry{RemoteEntry::Diff{12, {"a"}, {"b", "c"}}}, state)),
      R"({"content":[{"content":{"text":"@@ line 12 @@\n-a\n+b\n+c","type":"text"},"type":"content"}],"sessionUpdate":"tool_call_update","toolCallId":"step-1"})"
      "\n");
  // The flag on the result selects "failed", and the same update closes step-1.
  EXPECT_EQ(
      text_of(entry_updates(RemoteEntry{RemoteEntry::Result{"boom", true}}, state)),
      R"({"content":[{"content":{"text":"boom","type":"text"},"type":"content"}],"sessionUpdate":"tool_call_update","status":"failed","toolCallId":"step-1"})"
      "\n");
  // The call is closed: the next result is text again, a diff too.
  EXPECT_EQ(entry_updates(RemoteEntry{RemoteEntry::Result{"", false}}, state)[0]["sessionUpdate"],
            "agent_message_chunk");
  // Without lines only the header is left, and it keeps its line feed; the diff above, which has
  // lines, ends without one.
  EXPECT_EQ(entry_updates(RemoteEntry{RemoteEntry::Diff{12, {}, {}}}, state)[0]["content"]["text"],
            "@@ line 12 @@\n");
  // Step ids count on; a note becomes content; an empty arg leaves the bare label.
  auto second = entry_updates(RemoteEntry{RemoteEntry::Step{"Read", "", "why"}}, state);
  // Closing step-1 did not reset the count, so its id is not used again.
  EXPECT_EQ(second[0]["toolCallId"], "step-2");
  EXPECT_EQ(second[0]["title"], "Read");
  EXPECT_EQ(second[0]["kind"], "read");
  EXPECT_EQ(second[0]["content"][0]["content"]["text"], "why");
  auto completed = entry_updates(RemoteEntry{RemoteEntry::Result{"", false}}, state);
  EXPECT_EQ(completed[0]["status"], "completed");
  // An empty result text still yields a content block, unlike the empty note of the first step.
  EXPECT_EQ(completed[0]["content"][0]["content"]["text"], "");
}

TEST(EntryUpdates, TextEntriesPlansAndSilentEntries) {
  TurnState state;
  // No row is a step, so the count stays 0 and the rows do not affect each other. In a plan,
  // "done" and "failed" both come out as "completed", and the goal is not sent. An empty checklist
  // still sends a plan with no entries, whereas the last four rows send nothing.
  const std::vector<std::pair<RemoteEntry, std::string>> cases = {
      {RemoteEntry{RemoteEntry::Answer{"a"}},
       R"({"content":{"text":"a","type":"text"},"sessionUpdate":"agent_message_chunk"})"
       "\n"},
      {RemoteEntry{RemoteEntry::Problem{"p"}},
       R"({"content":{"text":"p","type":"text"},"sessionUpdate":"agent_message_chunk"})"
       "\n"},
      {RemoteEntry{RemoteEntry::Note{"n"}},
       R"({"content":{"text":"n","type":"text"},"sessionUpdate":"agent_thought_chunk"})"
       "\n"},
      {RemoteEntry{RemoteEntry::Checklist{
           "goal", {{"x", "done"}, {"y", "failed"}, {"z", "active"}, {"w", "pending"}}}},
       R"({"entries":[{"content":"x","priority":"medium","status":"completed"},{"content":"y","priority":"medium","status":"completed"},{"content":"z","priority":"medium","status":"in_progress"},{"content":"w","priority":"medium","status":"pending"}],"sessionUpdate":"plan"})"
       "\n"},
      {RemoteEntry{RemoteEntry::Checklist{"goal", {}}}, R"({"entries":[],"sessionUpdate":"plan"})"
                                                        "\n"},
      {RemoteEntry{RemoteEntry::Request{"r"}}, ""},
      {RemoteEntry{RemoteEntry::Answered{"call-1", true}}, ""},
      {RemoteEntry{RemoteEntry::Mode{}}, ""},
      {RemoteEntry{RemoteEntry::Sharing{true}}, ""},
  };
  for (const auto& [entry, expected] : cases) {
    EXPECT_EQ(text_of(entry_updates(entry, state)), expected) << entry.kind();
  }
  EXPECT_EQ(state.step_count, 0u);
}

TEST(ToolKind, ByWholeLabel) {
  // The match is exact: another case ("run") or a trailing space ("Run ") falls through to
  // "other".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Read", "read"},     {"List", "read"},   {"Edit", "edit"},      {"Write", "edit"},
      {"Search", "search"}, {"Run", "execute"}, {"Delegate", "other"}, {"run", "other"},
      {"Run ", "other"},    {"", "other"}};
  for (const auto& [label, kind] : cases) EXPECT_EQ(tool_kind(label), kind) << label;
}

TEST(PermissionParams, NamesTheOpenCallOrAQuestion) {
  TurnState state;
  // Without an open call the id is the fixed "question". The title joins question, label and
  // argument with spaces.
  EXPECT_EQ(
      remote::compact_text(permission_params("zorvi-7", state, "Run this command?", "Run", "ls")),
      R"({"options":[{"kind":"allow_once","name":"Allow","optionId":"allow"},{"kind":"reject_once","name":"Refuse","optionId":"refuse"}],"sessionId":"zorvi-7","toolCall":{"kind":"execute","title":"Run this command? Run ls","toolCallId":"question"}})");
  state.open_tool_call = "step-3";
  auto params = permission_params("zorvi-7", state, "", "", "");
  EXPECT_EQ(params["toolCall"]["toolCallId"], "step-3");
  // Empty parts bring no separating spaces, so three of them give an empty title.
  EXPECT_EQ(params["toolCall"]["title"], "");
}

TEST(IsAllowed, OnlyTheSelectedAllowOption) {
  // The option must sit inside the outcome object beside "selected"; the flat row carries the same
  // words one level too high and is refused. The null and array rows show that a value of another
  // type gives false instead of throwing.
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"({"outcome":{"outcome":"selected","optionId":"allow"}})", true},
      {R"({"outcome":{"outcome":"selected","optionId":"refuse"}})", false},
      {R"({"outcome":{"outcome":"cancelled"}})", false},
      {R"({"outcome":{"outcome":"selected"}})", false},
      {R"({"outcome":"selected","optionId":"allow"})", false},
      {R"(null)", false},
      {R"([])", false},
  };
  for (const auto& [text, allowed] : cases)
    EXPECT_EQ(is_allowed(Json::parse(text)), allowed) << text;
}

TEST(PromptText, TextAndResourceLinksJoinedByLineBreaks) {
  // Skipped blocks leave no line break behind: the image after "@a.cpp" adds none, and the five
  // unusable blocks of the second row together give "".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"([{"type":"text","text":"fix it"},{"type":"resource_link","name":"a.cpp","uri":"file:///a.cpp"},{"type":"image","data":"x"}])",
       "fix it\n@a.cpp"},
      {R"([{"type":"text","text":7},{"type":"resource_link"},{"text":"no type"},3,{"type":"text","text":""}])",
       ""},
      {R"({"type":"text","text":"not an array"})", ""},
      {R"(null)", ""},
      {R"([])", ""},
  };
  for (const auto& [prompt, text] : cases) {
    EXPECT_EQ(acp_prompt_text(Json::parse(prompt)), text) << prompt;
  }
}

}  // namespace
}  // namespace zorvi::acp
