/*
 * Shortens a run's message list before a model call by having a model summarise its older middle
 * part. The list is split into an optional leading system message, the middle and the most recent
 * messages; the middle becomes one marked summary message, which a later pass feeds into the next
 * summary. Every path answers Continue, and the messages are changed only after the summary has
 * arrived, so a failed summary costs the run nothing but the attempt.
 */
#include "agent/middleware/context_summarizer.h"

#include <fmt/format.h>

#include <string>

#include "agent/trace/trace_text.h"
#include "base/log/log.h"
#include "base/saturating.h"
#include "base/text/utf8.h"

namespace zorvi::agent {

namespace {

constexpr std::string_view kSummarizerTarget = "agent::execution::middleware::context_summarizer";

std::uint64_t content_chars(const std::vector<model::ChatMessage>& messages) {
  std::uint64_t total = 0;
  for (const auto& m : messages) {
    total = base::saturating_add(total, base::text::char_count(m.content));
  }
  return total;
}

std::string_view role_name(model::ChatRole role) {
  switch (role) {
    case model::ChatRole::System:
      return "System";
    case model::ChatRole::User:
      return "User";
    case model::ChatRole::Assistant:
      return "Assistant";
  }
  return "User";
}

// The last `max_chars` characters of `text`.
std::string_view tail_chars(std::string_view text, std::uint64_t max_chars) {
  const std::uint64_t chars = base::text::char_count(text);
  std::size_t pos = 0;
  // Steps over whole characters, not bytes, so the cut never splits a UTF-8 sequence. With 10
  // characters and a limit of 4, six are skipped.
  for (std::uint64_t skip = chars > max_chars ? chars - max_chars : 0; skip > 0; --skip) {
    pos += base::text::decode_char(text, pos).length;
  }
  return text.substr(pos);
}

}  // namespace

HookResult ContextSummarizer::before_model_call(ExecutionContext& context) const {
  const HookResult go_on = HookAction{HookAction::Continue{}};
  std::vector<model::ChatMessage>& messages = context.messages;
  const std::uint64_t before_chars = content_chars(messages);
  if (before_chars <= max_chars_) return go_on;

  const std::size_t s =
      !messages.empty() && messages.front().role == model::ChatRole::System ? 1 : 0;
  // The sizes are unsigned, so without this check the subtraction below would wrap to a huge
  // index.
  if (messages.size() < keep_recent_) return go_on;
  const std::size_t e = messages.size() - keep_recent_;
  // With 10 messages, a leading system message and 4 to keep, s is 1 and e is 6: messages 1 to 5
  // are the middle.
  if (s >= e) return go_on;

  std::optional<std::string> previous;
  std::size_t start = s;
  // An earlier summary is set apart so that the character cap below cannot cut it away; only newer
  // messages go into the transcript.
  if (messages[s].content.starts_with(kSummaryMarker)) {
    previous = messages[s].content;
    start = s + 1;
  }
  // Nothing has been added since the last summary, so summarising it again would gain nothing.
  if (start >= e) return go_on;

  std::string transcript;
  for (std::size_t i = start; i < e; ++i) {
    if (i > start) transcript += "\n\n";
    transcript += fmt::format("{}: {}", role_name(messages[i].role), messages[i].content);
  }
  const std::string_view tail = tail_chars(transcript, max_chars_);
  // Nothing to summarise (a zero character budget): folding would only lose messages.
  if (tail.empty()) return go_on;
  const std::string text = previous ? fmt::format("{}\n\n{}", *previous, tail) : std::string(tail);

  model::ModelRequest request;
  request.messages = {model::ChatMessage::system(std::string(kSummarizerPrompt)),
                      model::ChatMessage::user("Summarize this conversation:\n\n" + text)};
  request.max_tokens = 500;
  request.temperature = 0.3f;
  model::ProviderResult<model::ModelResponse> summary = provider_->complete(request);
  if (!summary) {
    ZORVI_WARN(kSummarizerTarget, "context summarization failed \u2014 transcript kept as is",
               {"error", trace_text::redact_for_span(trace_text::settings().redactor(),
                                                     summary.error().message())});
    return go_on;
  }

  // Slot s stays to hold the summary. In the example above messages 2 to 5 go, leaving six:
  // system, summary and the four recent ones.
  messages.erase(messages.begin() + static_cast<std::ptrdiff_t>(s + 1),
                 messages.begin() + static_cast<std::ptrdiff_t>(e));
  messages[s] = model::ChatMessage::system(fmt::format("{}\n{}", kSummaryMarker, summary->content));
  ZORVI_INFO(
      kSummarizerTarget, "context compaction: folded transcript middle into a rolling summary",
      {"before_chars", before_chars}, {"after_chars", content_chars(messages)},
      {"folded_turns", static_cast<std::uint64_t>(e - s)}, {"rolling", previous.has_value()});
  return go_on;
}

}  // namespace zorvi::agent
