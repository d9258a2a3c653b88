#include "agent/trace/trace_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/tools/agent_tool.h"
#include "agent/trace/gen_ai_trace.h"
#include "model/provider.h"

namespace zorvi::agent {
namespace {

using nlohmann::json;

const base::Redactor& redactor() { return trace_text::settings().redactor(); }

TEST(TraceText, CaptureSwitchFromTheEnvironment) {
  struct Case {
    std::optional<std::string> value;
    bool capture;
  };
  const std::vector<Case> cases = {
      {std::nullopt, true}, {"", true},          {"1", true},        {"on", true},
      {"offf", true},       {"\xff", true},      {"off", false},     {"OFF", false},
      {"0", false},         {" False\t", false}, {"\nno \n", false}, {"nO", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trace_text::capture_from_env(c.value), c.capture) << c.value.value_or("<unset>");
  }
}

TEST(TraceText, CapKeepsAtMost64KiBOnACharacterBoundary) {
  const std::string exact(trace_text::kMaxRecordedBytes, 'a');
  EXPECT_EQ(trace_text::cap(exact), exact);

  const std::string one_more(trace_text::kMaxRecordedBytes + 1, 'a');
  EXPECT_EQ(trace_text::cap(one_more), exact + "\u2026 [1 more bytes not recorded]");

  // "é" (2 bytes) straddles byte 65536: the cut moves back one byte.
  std::string straddling(trace_text::kMaxRecordedBytes - 1, 'a');
  straddling += "\u00e9bc";
  EXPECT_EQ(trace_text::cap(straddling), std::string(trace_text::kMaxRecordedBytes - 1, 'a') +
                                             "\u2026 [4 more bytes not recorded]");
}

TEST(TraceText, RedactForSpanRedactsBeforeCapping) {
  EXPECT_EQ(trace_text::redact_for_span(redactor(), "key ghp_abcdefghijklmnopqrstuvwxyz0123"),
            "key [REDACTED]");
  // The cap applies to the redacted length: a long secret shrinks below it.
  const std::string long_secret = "password=" + std::string(70000, 'x');
  EXPECT_EQ(trace_text::redact_for_span(redactor(), long_secret), "password=[REDACTED]");
  // Past a megabyte the text is still redacted whole: what is not recorded is counted after
  // redaction, and a secret at the cut is redacted whole.
  std::string huge(1'048'586, 'a');
  for (int i = 0; i < 1000; ++i) huge += " alice@example.com";
  EXPECT_EQ(
      trace_text::redact_for_span(redactor(), huge),
      std::string(trace_text::kMaxRecordedBytes, 'a') + "\u2026 [994050 more bytes not recorded]");
  const std::string at_cut = std::string(trace_text::kMaxRecordedBytes - 20, 'a') +
                             " password=" + std::string(2'000'000, 'x') + " tail";
  EXPECT_EQ(trace_text::redact_for_span(redactor(), at_cut),
            std::string(trace_text::kMaxRecordedBytes - 20, 'a') +
                " password=[REDACTED]\u2026 [5 more bytes not recorded]");
}

TEST(TraceText, RendersInputMessages) {
  const std::vector<model::ChatMessage> plain = {model::ChatMessage::system("hi"),
                                                 model::ChatMessage::user("hi")};
  EXPECT_EQ(trace_text::render_input_messages(redactor(), plain),
            R"([{"parts":[{"content":"hi","type":"text"}],"role":"system"},)"
            R"({"parts":[{"content":"hi","type":"text"}],"role":"user"}])");
  EXPECT_EQ(trace_text::render_input_messages(redactor(), {}), "[]");

  model::ChatMessage asks = model::ChatMessage::assistant("");
  asks.tool_calls.push_back(
      {"c1", "login", json{{"password", "hunter22"}, {"user", "jane@mail.example.com"}}});
  model::ChatMessage answer = model::ChatMessage::user("token=abcdef done");
  answer.tool_call_id = "c1";
  answer.tool_calls.push_back({"ignored", "x", json::object()});
  model::ChatMessage image = model::ChatMessage::user("");
  image.parts.push_back(
      model::ContentBlock::image(model::MediaContent::with_uri("image/png", "u")));
  const std::vector<model::ChatMessage> messages = {asks, answer, image};
  EXPECT_EQ(trace_text::render_input_messages(redactor(), messages),
            R"([{"parts":[{"arguments":{"password":"[REDACTED]","user":"[REDACTED]"},)"
            R"("id":"c1","name":"login","type":"tool_call"}],"role":"assistant"},)"
            R"({"parts":[{"id":"c1","response":"token=[REDACTED] done",)"
            R"("type":"tool_call_response"}],"role":"tool"},)"
            R"({"parts":[],"role":"user"}])");
}

TEST(TraceText, RendersOutputMessages) {
  EXPECT_EQ(trace_text::render_output_messages(redactor(), "hi", {}, "stop"),
            R"([{"finish_reason":"stop","parts":[{"content":"hi","type":"text"}],)"
            R"("role":"assistant"}])");
  EXPECT_EQ(trace_text::render_output_messages(redactor(), "hi", {}, std::nullopt),
            R"([{"parts":[{"content":"hi","type":"text"}],"role":"assistant"}])");
}

TEST(GenAiTrace, ErrorTypeIsTheLeadingIdentifier) {
  EXPECT_EQ(gen_ai_trace::error_type(model::ProviderError{model::ProviderError::RateLimited{30}}),
            "RateLimited");
  EXPECT_EQ(gen_ai_trace::error_type(ToolError{ToolError::Timeout{1500}}), "Timeout");
  EXPECT_EQ(gen_ai_trace::error_type(std::string_view("Ünïcode_2(x)")), "Ünïcode_2");
  EXPECT_EQ(gen_ai_trace::error_type(std::string_view("(oops)")), "error");
  EXPECT_EQ(gen_ai_trace::error_type(std::string_view("")), "error");
}

}  // namespace
}  // namespace zorvi::agent
