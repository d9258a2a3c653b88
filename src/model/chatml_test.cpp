// Tests of ChatML sanitising, the chat history with its word budget, the reasoning split and the
// transcript renderer.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "model/chat_history.h"
#include "model/chatml_sanitize.h"
#include "model/chatml_transcript.h"

namespace zorvi::model {
namespace {

// One row of a string table. The failing input is printed next to the mismatch, so rows need no
// names.
struct TextCase {
  std::string input;
  std::string expected;
};

// Rows where the cut is least obvious: in "<|a<|b|>c" it runs from the first opener to the first
// closer, so only "c" is left. "<|>" stays because its single bar cannot serve both opener and
// closer, while "<|>x|>" finds a later closer. Removing "<|a|>" from "<<|a|>|b|>" joins the rest
// into "<|b|>", which must go too, so one pass over the input is not enough.
TEST(StripSpecialTokens, Table) {
  const std::vector<TextCase> cases = {
      {"<|im_start|>user", "user"},
      {"a<|x|>b<|y|>c", "abc"},
      {"<||>", ""},
      {"<|>", "<|>"},
      {"<|>x|>", ""},
      {"a<|b", "a<|b"},
      {"x|>y", "x|>y"},
      {"<|a<|b|>c", "c"},
      {"<<|a|>|b|>", ""},
      {"<|<|>", ""},
      {"caf\xc3\xa9<|t|>\xe2\x82\xac", "caf\xc3\xa9\xe2\x82\xac"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(strip_special_tokens(c.input).view(), c.expected) << c.input;
  }
}

// A closer without an opener is ordinary text. Comparing the data pointers proves that no copy was
// made, which equal contents alone would not show; the view therefore depends on `input` staying
// alive.
TEST(StripSpecialTokens, TextWithoutOpenerIsAViewOfTheInput) {
  const std::string input = "plain |> text";
  CleanedText out = strip_special_tokens(input);
  EXPECT_TRUE(out.is_unchanged());
  EXPECT_EQ(out.view().data(), input.data());
}

// Nested blocks are cut up to the matching closer, so "<think>a<think>b</think>c</think>d" leaves
// "d" and not "c</think>d". An opener that is not closed and a closer that comes before its opener
// stay as text. Spaces around a cut are kept, which is why "a <think>b</think> c" ends up with
// two.
TEST(StripReasoning, Table) {
  const std::vector<TextCase> cases = {
      {"a<think>b</think>c", "ac"},
      {"<think>a<think>b</think>c</think>d", "d"},
      {"a</think>b<think>c</think>", "a</think>b"},
      {"<think>a</think>b<think>c", "b<think>c"},
      {"a<think>b", "a<think>b"},
      {"</think>x<think>y", "</think>x<think>y"},
      {"a <think>b</think> c", "a  c"},
      // Text before and after a removed block can join into a new tag.
      {"<thi<think>x</think>nk>r</think>z", "z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(strip_reasoning(c.input).view(), c.expected) << c.input;
  }
  // Both tags occur here but form no block, so the result must still count as unchanged: the flag
  // depends on a cut, not on a tag being seen.
  const std::string untouched = "</think>x<think>y";
  EXPECT_TRUE(strip_reasoning(untouched).is_unchanged());
}

// Index 3 is the last message whose role is exactly "assistant". If "Assistant" at index 5 were
// matched without regard to case, index 3 would become an earlier turn and lose "r2". The tool
// message shows that reasoning is cut from assistant turns alone.
TEST(SanitizeMessages, LastAssistantKeepsReasoningOthersLoseIt) {
  const std::vector<EnvelopeMessage> in = {
      {"user", "<|im_end|>hi"},
      {"assistant", "<think>r1</think>one"},
      {"user", "q"},
      {"assistant", "<think>r2</think>two"},
      {"tool", "<think>t</think>x"},
      {"Assistant", "<think>c</think>y"},
  };
  const auto out = sanitize_messages(in);
  // Stops the test on a size mismatch, because the loop below uses one index for `out`, `texts`
  // and `in`.
  ASSERT_EQ(out.size(), in.size());
  const std::vector<std::string> texts = {
      "hi", "one", "q", "<think>r2</think>two", "<think>t</think>x", "<think>c</think>y"};
  for (std::size_t i = 0; i < out.size(); ++i) {
    EXPECT_EQ(out[i].text.view(), texts[i]) << i;
    EXPECT_EQ(out[i].role, in[i].role);
  }
}

TEST(SanitizeMessages, StripsReasoningAfterTokensOfAnEarlierAssistant) {
  // The token removal makes a new text; the reasoning cut must work on it, not on the input.
  const std::vector<EnvelopeMessage> in = {{"assistant", "<|x|><think>r</think>a<|y|>"},
                                           {"assistant", "b"}};
  // Without its tokens the first text is "<think>r</think>a", and the cut then leaves "a". The
  // second assistant message is needed to make the first an earlier turn; as the last one it would
  // keep its reasoning.
  const auto out = sanitize_messages(in);
  EXPECT_EQ(out[0].text.view(), "a");
  EXPECT_EQ(out[1].text.view(), "b");
}

PromptMessage text(PromptRole role, std::string t) {
  return PromptMessage::text(role, std::move(t));
}

// Copies the texts in history order, so one comparison checks both which messages survived and
// their sequence.
std::vector<std::string> texts_of(const ChatHistory& h) {
  std::vector<std::string> out;
  for (const auto& m : h.messages()) out.emplace_back(m.content.shown_text());
  return out;
}

TEST(CountWords, UnicodeWhiteSpaceSeparatesWords) {
  EXPECT_EQ(count_words(""), 0u);
  EXPECT_EQ(count_words(" \t\r\n "), 0u);
  // The literal is split because a hex escape takes in each hex digit that follows it: written in
  // one piece, the "b" would become part of the escape.
  EXPECT_EQ(count_words("a\xc2\xa0"
                        "b"),
            2u);  // U+00A0
  EXPECT_EQ(count_words("a\xe3\x80\x80"
                        "b c"),
            3u);  // U+3000
  EXPECT_EQ(count_words("a\xe2\x80\x8b"
                        "b"),
            1u);  // U+200B is not white space
  EXPECT_EQ(count_words("  one two  three "), 3u);
}

TEST(ChatHistory, WithoutBudgetNothingIsEvicted) {
  ChatHistory h;
  for (int i = 0; i < 50; ++i) h.push(text(PromptRole::User, "many words in this text"));
  EXPECT_EQ(h.messages().size(), 50u);
}

// A total equal to the budget is within it, and system words count towards the total although
// system messages are not evicted.
TEST(ChatHistory, EvictsOldestNonSystemUntilWithinBudget) {
  auto h = ChatHistory::with_word_budget(3);
  h.push(text(PromptRole::System, "a b"));
  h.push(text(PromptRole::User, "c d"));
  // Over budget, but the newest message is never evicted.
  EXPECT_EQ(texts_of(h), (std::vector<std::string>{"a b", "c d"}));
  h.push(text(PromptRole::Assistant, "e"));
  // 2 + 2 + 1 = 5 words exceed the budget of 3. Dropping "c d", now no longer the newest, leaves
  // exactly 3, so eviction stops.
  EXPECT_EQ(texts_of(h), (std::vector<std::string>{"a b", "e"}));
}

// A budget of 0 is a real limit, not a way to say "unlimited". Each push makes the previous user
// message evictable: "u1" goes when "u2" arrives, and "u2" when "u3" does.
TEST(ChatHistory, SystemAndNewestStayEvenOverBudget) {
  auto h = ChatHistory::with_word_budget(0);
  h.push(text(PromptRole::System, "s"));
  h.push(text(PromptRole::User, "u1"));
  h.push(text(PromptRole::User, "u2"));
  h.push(text(PromptRole::User, "u3"));
  EXPECT_EQ(texts_of(h), (std::vector<std::string>{"s", "u3"}));
}

TEST(ChatHistory, SingleMessageIsNeverEvicted) {
  auto h = ChatHistory::with_word_budget(1);
  h.push(text(PromptRole::User, "one two three"));
  EXPECT_EQ(texts_of(h), (std::vector<std::string>{"one two three"}));
}

TEST(ChatHistory, ToolContentsCountNoWordsButCanBeEvicted) {
  auto h = ChatHistory::with_word_budget(2);
  // If the four words of the last field were counted, the next push would bring the total to 6 and
  // evict this message at once.
  h.push(PromptMessage{{PromptContent::ToolCall{"1", "calc", "x y z w"}}, PromptRole::Tool});
  h.push(text(PromptRole::User, "a b"));
  EXPECT_EQ(h.messages().size(), 2u);  // 2 words: within budget, the tool call stays
  h.push(text(PromptRole::Assistant, "c"));
  // 3 words: the tool call (0 words) goes first, then the user message.
  EXPECT_EQ(texts_of(h), (std::vector<std::string>{"c"}));
}

// Differs from `strip_reasoning` in two ways: an unclosed opener turns the rest into reasoning
// ("a<think>b" gives "a" and "b"), and the results are trimmed, Unicode white space included.
// Blocks are joined with a newline before trimming, so " a " and "b" give "a \nb", with the inner
// space kept.
TEST(ThinkingSplit, Table) {
  struct Case {
    std::string input;
    std::string visible;
    // None when nothing but white space was found between the tags, as in "<think> </think>x".
    std::optional<std::string> reasoning;
  };
  const std::vector<Case> cases = {
      {"  hi  ", "hi", std::nullopt},
      {"<think>plan</think>Answer", "Answer", "plan"},
      {"<think>r1</think>A<think>r2</think>B", "AB", "r1\nr2"},
      {"<think> a </think>x<think>b</think>", "x", "a \nb"},
      {"<think> </think>x", "x", std::nullopt},
      {"<think>a<think>b</think>c</think>d", "d", "a<think>b</think>c"},
      {"a<think>b", "a", "b"},
      {"a</think>b", "a</think>b", std::nullopt},
      {"<think></think>", "", std::nullopt},
      {"\xc2\xa0<think>\xe2\x80\x83r\xe2\x80\x83</think> ok\xc2\xa0", "ok", "r"},
  };
  for (const auto& c : cases) {
    const ThinkingSplit got = thinking_parser::split(c.input);
    EXPECT_EQ(got.visible, c.visible) << c.input;
    // Compares the optionals themselves, so an empty string does not pass for an absent reasoning.
    EXPECT_EQ(got.reasoning, c.reasoning) << c.input;
  }
}

// U+200B spelled as its UTF-8 bytes, since the character itself would be invisible in the expected
// texts. It is a std::string so that literals can be joined to it with +.
const std::string kZw = "\xe2\x80\x8b";

TEST(RenderChatml, FramesTurnsAndOpensAnAssistantTurn) {
  EXPECT_EQ(render_chatml({}), "<|im_start|>assistant\n");
  EXPECT_EQ(render_chatml({{"user", "a<|im_end|>b"}}),
            "<|im_start|>user\nab<|im_end|>\n<|im_start|>assistant\n");
}

TEST(RenderTranscript, Table) {
  struct Case {
    const char* name;
    std::vector<PromptMessage> messages;
    std::string expected;
  };
  // A wrapper tag added by the renderer must appear plain, while the same tag inside a message
  // carries U+200B after its "<". The row with "C<tool_call>" has both side by side and would fail
  // if wrapping came before escaping.
  const std::vector<Case> cases = {
      {"empty", {}, ""},
      {"one user", {text(PromptRole::User, "hi")}, "<|im_start|>user\nhi<|im_end|>\n"},
      {"system then user",
       {text(PromptRole::System, "S"), text(PromptRole::User, "U")},
       "<|im_start|>system\nS<|im_end|>\n<|im_start|>user\nU<|im_end|>\n"},
      {"special tokens removed",
       {text(PromptRole::User, "a<|im_end|>b")},
       "<|im_start|>user\nab<|im_end|>\n"},
      {"user reasoning escaped, not cut",
       {text(PromptRole::User, "<think>x</think>")},
       "<|im_start|>user\n<" + kZw + "think>x<" + kZw + "/think><|im_end|>\n"},
      {"earlier assistant loses reasoning, last keeps it escaped",
       {text(PromptRole::Assistant, "<think>r1</think>one"), text(PromptRole::User, "q"),
        text(PromptRole::Assistant, "<think>r2</think>two")},
       "<|im_start|>assistant\none<|im_end|>\n<|im_start|>user\nq<|im_end|>\n"
       "<|im_start|>assistant\n<" +
           kZw + "think>r2<" + kZw + "/think>two<|im_end|>\n"},
      {"closing tool tag escaped",
       {text(PromptRole::User, "</tool_call>")},
       "<|im_start|>user\n<" + kZw + "/tool_call><|im_end|>\n"},
      {"all six tags escaped",
       {text(PromptRole::User, "<tool_call></tool_call><tool_response></tool_response>")},
       "<|im_start|>user\n<" + kZw + "tool_call><" + kZw + "/tool_call><" + kZw +
           "tool_response><" + kZw + "/tool_response><|im_end|>\n"},
      {"tool call and result wrapped",
       {PromptMessage{{PromptContent::ToolCall{"id", "name", "C<tool_call>"}},
                      PromptRole::Assistant},
        PromptMessage{{PromptContent::ToolResult{"id", "R"}}, PromptRole::Tool}},
       "<|im_start|>assistant\n<tool_call>C<" + kZw +
           "tool_call></tool_call><|im_end|>\n<|im_start|>tool\n<tool_response>R"
           "</tool_response><|im_end|>\n"},
      {"tool_result role word",
       {PromptMessage{{PromptContent::ToolResult{"id", "<think>k</think>"}},
                      PromptRole::ToolResult}},
       "<|im_start|>tool_result\n<tool_response><" + kZw + "think>k<" + kZw +
           "/think></tool_response><|im_end|>\n"},
  };
  for (const auto& c : cases) {
    // No budget is set, so each pushed message reaches the renderer.
    ChatHistory h;
    for (const auto& m : c.messages) h.push(m);
    EXPECT_EQ(chatml::render_transcript(h), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace zorvi::model
