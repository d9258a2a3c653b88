// Rendering and trimming a long chat history: 2 000 messages with reasoning blocks, special
// tokens and reserved tags sprinkled in, as the chat loop would send them.
#include "model/chat_history.h"

#include <benchmark/benchmark.h>

#include <string>

#include "model/chatml_transcript.h"

namespace {

using zorvi::model::ChatHistory;
using zorvi::model::PromptMessage;
using zorvi::model::PromptRole;

constexpr int kMessages = 2000;

PromptMessage message(int i) {
  std::string text =
      "message " + std::to_string(i) +
      ": the quick brown fox jumps over the lazy dog, twice over, and then some more "
      "words so that each turn carries a realistic sentence or two of text.";
  if (i % 2 == 1) {
    if (i % 10 == 1)
      text = "<think>weighing the options for turn " + std::to_string(i) + "</think>" + text;
    return PromptMessage::text(PromptRole::Assistant, std::move(text));
  }
  if (i % 50 == 0) text += " <|im_end|> and a stray <tool_call> tag";
  return PromptMessage::text(PromptRole::User, std::move(text));
}

ChatHistory history_of(int n) {
  ChatHistory h;
  h.push(PromptMessage::text(PromptRole::System, "You are a helpful assistant."));
  for (int i = 0; i < n; ++i) h.push(message(i));
  return h;
}

void BM_RenderTranscript2000(benchmark::State& state) {
  const ChatHistory history = history_of(kMessages);
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string transcript = zorvi::model::chatml::render_transcript(history);
    bytes += transcript.size();
    benchmark::DoNotOptimize(transcript);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_RenderTranscript2000)->Unit(benchmark::kMicrosecond);

// Filling a budgeted history with 2 000 messages: from the point where the budget is reached,
// every push evicts the oldest turn.
void BM_PushWithBudget2000(benchmark::State& state) {
  for (auto _ : state) {
    ChatHistory h = ChatHistory::with_word_budget(static_cast<std::uint64_t>(state.range(0)));
    h.push(PromptMessage::text(PromptRole::System, "You are a helpful assistant."));
    for (int i = 0; i < kMessages; ++i) h.push(message(i));
    benchmark::DoNotOptimize(h.messages().data());
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_PushWithBudget2000)->Arg(4000)->Arg(40000)->Unit(benchmark::kMillisecond);

// A 2 000-message history filled up to its budget takes one long message (10 000 words), which
// evicts about a third of the turns; then the trimmed history is rendered.
void BM_TrimAndRender2000(benchmark::State& state) {
  const ChatHistory full = history_of(kMessages);
  std::uint64_t words = 0;
  for (const auto& m : full.messages()) words += zorvi::model::count_words(m.content.shown_text());
  std::string long_text;
  for (int i = 0; i < 10000; ++i) long_text += "word ";
  std::size_t evicted = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ChatHistory h = ChatHistory::with_word_budget(words);
    for (const auto& m : full.messages()) h.push(m);
    const std::size_t before = h.messages().size();
    state.ResumeTiming();
    h.push(PromptMessage::text(PromptRole::User, long_text));
    std::string transcript = zorvi::model::chatml::render_transcript(h);
    benchmark::DoNotOptimize(transcript);
    evicted = before + 1 - h.messages().size();
  }
  state.counters["evicted"] = static_cast<double>(evicted);
}
BENCHMARK(BM_TrimAndRender2000)->Unit(benchmark::kMicrosecond);

}  // namespace
