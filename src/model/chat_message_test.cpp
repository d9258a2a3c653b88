// Tests of the message records and their JSON forms.
#include "model/chat_message.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record.h"

namespace zorvi::model {
namespace {

namespace json = base::json;

// Uses `EXPECT_TRUE` because a fatal assertion cannot be used in a function that returns a value.
// After a failed read the caller goes on with a default message, so a test that indexes `parts`
// may need its own size check.
ChatMessage read_ok(std::string_view text) {
  auto m = chat_message_from_json(text);
  EXPECT_TRUE(m) << text << ": " << (m ? "" : m.error().to_string());
  return m.value_or(ChatMessage{});
}

// Shows that empty lists and unset optional fields leave no key behind.
TEST(ChatMessageJson, PlainMessageIsTwoKeys) {
  EXPECT_EQ(to_json(ChatMessage::user("hi")), R"({"role":"user","content":"hi"})");
}

// Holds one block of each kind, so each branch of the block writer and of the block reader runs
// once. Comparing whole strings also pins the order of the keys.
TEST(ChatMessageJson, EveryFieldInDeclarationOrderAndBack) {
  ChatMessage m = ChatMessage::assistant("c");
  m.parts.push_back(ContentBlock::text("t"));
  // `set_size` returns a reference to the temporary; `image` takes its argument by value and so
  // copies it before the temporary ends.
  m.parts.push_back(
      ContentBlock::image(MediaContent::with_data("image/png", "QQ==").set_size(2, 3)));
  m.parts.push_back(ContentBlock::audio(
      MediaContent::with_uri("audio/wav", "file:///a.wav").set_duration_secs(1.5f)));
  // 0.1f has no exact binary form. The expected 0.1 shows that the value is written with the
  // digits a float needs, not widened to a double first, which would give 0.10000000149011612.
  m.parts.push_back(
      ContentBlock::video(MediaContent::with_uri("video/mp4", "v").set_duration_secs(0.1f)));
  // The unset members, `blob` here and `mime_type` in the link below, must vanish from the output
  // without shifting the other keys.
  m.parts.push_back(ContentBlock::resource({"r://x", "text/plain", "body", std::nullopt}));
  m.parts.push_back(ContentBlock::resource_link({"l://y", "n", std::nullopt, "d"}));
  m.origin = Origin{EnvelopeRole::Kind::Model, std::nullopt, "m-1", std::nullopt};
  // The keys are given as "b", "a" but expected as "a", "b": `nlohmann::json` keeps object keys
  // sorted, so the order of the parameters in the source text is not preserved.
  m.tool_calls.push_back({"call-1", "calc", nlohmann::json::parse(R"({"b":[true,null],"a":1})")});
  m.tool_call_id = "call-0";
  const std::string expected =
      R"({"role":"assistant","content":"c","parts":[{"type":"text","text":"t"},)"
      R"({"type":"image","mimeType":"image/png","data":"QQ==","width":2,"height":3},)"
      R"({"type":"audio","mimeType":"audio/wav","uri":"file:///a.wav","durationSecs":1.5},)"
      R"({"type":"video","mimeType":"video/mp4","uri":"v","durationSecs":0.1},)"
      R"({"type":"resource","uri":"r://x","mimeType":"text/plain","text":"body"},)"
      R"({"type":"resource_link","uri":"l://y","name":"n","description":"d"}],)"
      R"("origin":{"kind":"model","model":"m-1"},)"
      R"("tool_calls":[{"id":"call-1","name":"calc","parameters":{"a":1,"b":[true,null]}}],)"
      R"("tool_call_id":"call-0"})";
  EXPECT_EQ(to_json(m), expected);
  // Reading must restore the very same values, so the text 0.1 has to come back as exactly 0.1f
  // for the comparison to hold.
  EXPECT_EQ(read_ok(expected), m);
}

// Each row is a whole message text with its expected error; a row without one must read
// successfully.
TEST(ChatMessageJson, ReadingRules) {
  struct Case {
    std::string text;
    std::optional<std::string> error;  // the message without its place
  };
  // The rows pair near neighbours. Null is refused for a list but accepted for an optional field
  // and for `parameters`. A repeated unknown key passes, while a repeated known one fails. An
  // empty array for `origin` fails on its length, not on its type. The widths -1 and 4294967296
  // lie just outside the u32 range of 0 to 4294967295 and must fail instead of wrapping.
  const std::vector<Case> cases = {
      {R"({"content":"x"})", "missing field `role`"},
      {R"({"role":"user"})", "missing field `content`"},
      {R"({"role":"tool","content":"x"})",
       "unknown variant `tool`, expected one of `system`, `user`, `assistant`"},
      {R"({"role":"assistant","content":"x","parts":null})",
       "invalid type: null, expected a sequence"},
      {R"({"role":"assistant","content":"x","tool_calls":null})",
       "invalid type: null, expected a sequence"},
      {R"({"role":"assistant","content":"x","origin":null,"tool_call_id":null})", std::nullopt},
      {R"({"role":"user","content":"a","extra":[1,2],"extra":{}})", std::nullopt},
      {R"({"role":"user","content":"a","content":"b"})", "duplicate field `content`"},
      {R"("x")", "invalid type: string \"x\", expected struct ChatMessage"},
      {R"({"role":"user","content":"a","tool_calls":[{"id":"1","name":"n"}]})",
       "missing field `parameters`"},
      {R"({"role":"user","content":"a","tool_calls":[{"id":"1","name":"n","parameters":null}]})",
       std::nullopt},
      {R"({"role":"user","content":"a","tool_calls":[5]})",
       "invalid type: integer `5`, expected struct ToolCall"},
      {R"({"role":"user","content":"a","origin":{"id":"x"}})", "missing field `kind`"},
      {R"({"role":"user","content":"a","origin":[]})",
       "invalid length 0, expected struct Origin with 4 elements"},
      {R"({"role":"user","content":"a","parts":[{"type":"file"}]})",
       "unknown variant `file`, expected one of `text`, `image`, `audio`, `video`, `resource`, "
       "`resource_link`"},
      {R"({"role":"user","content":"a","parts":[{"text":"a"}]})", "missing field `type`"},
      {R"({"role":"user","content":"a","parts":[{"type":"text","type":"text","text":"a"}]})",
       "duplicate field `type`"},
      {R"({"role":"user","content":"a","parts":[3]})",
       "invalid type: integer `3`, expected internally tagged enum ContentBlock"},
      {R"({"role":"user","content":"a","parts":[{"type":"text"}]})", "missing field `text`"},
      {R"({"role":"user","content":"a","parts":[{"type":"image","mimeType":"image/png"}]})",
       "media content sets neither `data` nor `uri`; expected one"},
      {R"({"role":"user","content":"a","parts":[{"type":"image","mimeType":"i","data":"d","uri":"u"}]})",
       "media content sets both `data` and `uri`; expected one"},
      {R"({"role":"user","content":"a","parts":[{"type":"image","uri":"u"}]})",
       "missing field `mimeType`"},
      {R"({"role":"user","content":"a","parts":[{"type":"image","mimeType":"i","uri":"u","width":-1}]})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"role":"user","content":"a","parts":[{"type":"image","mimeType":"i","uri":"u","width":4294967296}]})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"role":"user","content":"a","parts":[{"type":"resource"}]})", "missing field `uri`"},
      {R"({"role":"user","content":"a","parts":[{"type":"resource_link","name":"n"}]})",
       "missing field `uri`"},
      {R"({"role":"user","content":"a","parts":[{"type":"text","text":5}]})",
       "invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : cases) {
    auto m = chat_message_from_json(c.text);
    // A row that should succeed ends here, since a good result has no error to compare. The check
    // is non-fatal, so the remaining rows still run.
    if (!c.error) {
      EXPECT_TRUE(m) << c.text << ": " << (m ? "" : m.error().to_string());
      continue;
    }
    // Fatal, because the next line reads the error, which exists only after a failed read.
    ASSERT_FALSE(m) << c.text;
    EXPECT_EQ(m.error().message, *c.error) << c.text;
  }
}

// In the second text the payload key comes before the tag, so the reader meets "text" before it
// knows which kind of block it belongs to. Both orders must give equal messages.
TEST(ChatMessageJson, TypeTagMayStandAnywhere) {
  const ChatMessage a =
      read_ok(R"({"role":"user","content":"","parts":[{"type":"text","text":"a"}]})");
  const ChatMessage b =
      read_ok(R"({"role":"user","content":"","parts":[{"text":"a","type":"text"}]})");
  EXPECT_EQ(a, b);
  // Stops the test before `parts[0]` is used, as indexing an empty vector is undefined.
  ASSERT_EQ(a.parts.size(), 1u);
  EXPECT_EQ(a.parts[0].as_text()->text, "a");
  // Here the tag stands between two payload keys, and the duration is the JSON integer 2, which
  // must be accepted for a float field.
  const ChatMessage img = read_ok(
      R"({"role":"user","content":"","parts":[{"uri":"u","type":"image","mimeType":"i","durationSecs":2}]})");
  EXPECT_EQ(*img.parts[0].as_media()->uri(), "u");
  EXPECT_EQ(img.parts[0].as_media()->data(), nullptr);
  EXPECT_EQ(img.parts[0].as_media()->duration_secs(), 2.0f);
}

// The last three words, "Human", "" and "robot", are custom roles. The words are pasted into the
// JSON unescaped, which works because none holds a quote or a backslash.
TEST(ChatMessageJson, OriginKindsRoundTrip) {
  for (std::string kind : {"human", "agent", "model", "tool", "system", "Human", "", "robot"}) {
    const std::string text = R"({"role":"user","content":"","origin":{"kind":")" + kind + R"("}})";
    EXPECT_EQ(to_json(read_ok(text)), text) << kind;
  }
  // Text is not kept as it was read: the keys return to declaration order and the null `id`
  // disappears.
  const ChatMessage m =
      read_ok(R"({"role":"user","content":"","origin":{"model":"m","kind":"model","id":null}})");
  EXPECT_EQ(m.origin->kind.kind(), EnvelopeRole::Kind::Model);
  EXPECT_EQ(to_json(m), R"({"role":"user","content":"","origin":{"kind":"model","model":"m"}})");
  // The loop cannot tell a custom role from a known one, because both are written by name. The
  // kind is therefore checked directly.
  EXPECT_EQ(EnvelopeRole::from_name("Human").kind(), EnvelopeRole::Kind::Custom);
  EXPECT_EQ(EnvelopeRole::from_name("Human").name(), "Human");
}

// JSON has no infinity. The key remains with a null value, unlike an unset duration, which leaves
// no key at all.
TEST(ChatMessageJson, NonFiniteDurationIsWrittenAsNull) {
  ChatMessage m = ChatMessage::user("");
  m.parts.push_back(ContentBlock::video(
      MediaContent::with_uri("v", "u").set_duration_secs(std::numeric_limits<float>::infinity())));
  EXPECT_EQ(to_json(m),
            R"({"role":"user","content":"","parts":[{"type":"video","mimeType":"v","uri":"u",)"
            R"("durationSecs":null}]})");
}

// `nlohmann::json` itself treats 1 and 1.0 as equal, so `ToolCall` must compare more strictly than
// its `==` does. Comparing `a` with itself guards against an operator that finds everything
// unequal.
TEST(ChatMessageJson, ToolCallParametersCompareAsJson) {
  ToolCall a{"1", "n", nlohmann::json::parse("{\"x\":1}")};
  ToolCall b{"1", "n", nlohmann::json::parse("{\"x\":1.0}")};
  EXPECT_FALSE(a == b);
  EXPECT_EQ(a, a);
}

// Calls the tag reader directly, outside a block. The first row also shows that a space before the
// word is skipped.
TEST(ContentBlockTypeFromJsonStr, ReadsTheTagWordOnly) {
  struct Case {
    std::string text;
    std::optional<ContentBlock::Type> type;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"( "resource_link")", ContentBlock::Type::ResourceLink, ""},
      {R"("video")", ContentBlock::Type::Video, ""},
      {R"("Text")", std::nullopt,
       "unknown variant `Text`, expected one of `text`, `image`, `audio`, `video`, `resource`, "
       "`resource_link`"},
      {R"(7)", std::nullopt, "invalid type: integer `7`, expected variant identifier"},
  };
  for (const auto& c : cases) {
    json::Reader r(c.text);
    // Starts as `Type::Text`, the zero enumerator. The rows that succeed expect other kinds, so a
    // call that returned true without setting `type` would be noticed.
    ContentBlock::Type type{};
    const bool ok = ContentBlock::type_from_json_str(r, type);
    if (c.type) {
      EXPECT_TRUE(ok) << c.text;
      EXPECT_EQ(type, *c.type);
    } else {
      EXPECT_FALSE(ok) << c.text;
      EXPECT_EQ(r.error().message, c.error) << c.text;
    }
  }
}

}  // namespace
}  // namespace zorvi::model
