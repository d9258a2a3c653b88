#include "agent/trace/traced_provider.h"

#include <cstdint>
#include <limits>

#include "agent/trace/gen_ai_trace.h"
#include "agent/trace/trace_text.h"

namespace zorvi::agent {
namespace {

namespace log = base::log;

std::int64_t capped_count(std::uint64_t count) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(count < kMax ? count : kMax);
}

void record_provider_error(const log::Span& span, const model::ProviderError& error) {
  gen_ai_trace::record_span_error(span, gen_ai_trace::error_type(error), error.message());
}

}  // namespace

namespace chat_spans {

log::Span start_chat_span(const TracedProvider& provider, const model::ModelRequest& request) {
  const std::string& model = request.model ? *request.model : provider.model();
  log::Span span = ZORVI_SPAN(
      log::Level::Info, kTarget, "chat", {"otel.name", "chat " + model}, {"otel.kind", "client"},
      {"gen_ai.operation.name", "chat"}, {"gen_ai.provider.name", provider.inner()->name()},
      {"gen_ai.request.model", model}, {"gen_ai.usage.input_tokens", log::empty},
      {"gen_ai.usage.output_tokens", log::empty}, {"gen_ai.input.messages", log::empty},
      {"gen_ai.output.messages", log::empty}, {"error.type", log::empty},
      {"otel.status_code", log::empty}, {"otel.status_description", log::empty});
  if (span.is_disabled()) return span;
  const TraceTextSettings& settings = trace_text::settings();
  if (settings.capture_text()) {
    span.record("gen_ai.input.messages",
                trace_text::render_input_messages(settings.redactor(), request.messages));
  }
  return span;
}

void record_response(const log::Span& span, std::string_view text,
                     std::span<const model::ToolCall> calls,
                     std::optional<model::FinishReason> finish_reason,
                     const std::optional<model::TokenUsage>& usage) {
  if (span.is_disabled()) return;
  if (usage) {
    span.record("gen_ai.usage.input_tokens", capped_count(usage->input_tokens));
    span.record("gen_ai.usage.output_tokens", capped_count(usage->output_tokens));
  }
  const TraceTextSettings& settings = trace_text::settings();
  if (!settings.capture_text()) return;
  std::optional<std::string_view> word;
  if (finish_reason) word = model::finish_reason_word(*finish_reason);
  span.record("gen_ai.output.messages",
              trace_text::render_output_messages(settings.redactor(), text, calls, word));
}

}  // namespace chat_spans

model::ProviderResult<model::ModelResponse> TracedProvider::complete(
    const model::ModelRequest& request) {
  const log::Span span = chat_spans::start_chat_span(*this, request);
  model::ProviderResult<model::ModelResponse> result =
      span.in_scope([&] { return inner_->complete(request); });
  if (result) {
    chat_spans::record_response(span, result->content, result->tool_calls, result->finish_reason,
                                result->usage);
  } else {
    record_provider_error(span, result.error());
  }
  return result;
}

model::ProviderResult<model::StreamWithUsage> TracedProvider::stream_with_usage(
    const model::ModelRequest& request) {
  log::Span span = chat_spans::start_chat_span(*this, request);
  model::ProviderResult<model::StreamWithUsage> result =
      span.in_scope([&] { return inner_->stream_with_usage(request); });
  if (!result) {
    record_provider_error(span, result.error());
    return result;
  }
  std::shared_ptr<model::UsageCell> usage = result->usage;
  auto traced = std::make_unique<TracedStream>(std::move(span), std::move(result->stream), usage);
  model::TextDeltaStream stream([traced = std::move(traced)]() mutable { return traced->next(); });
  return model::StreamWithUsage{std::move(stream), std::move(usage)};
}

TracedStream::TracedStream(log::Span span, model::TextDeltaStream inner,
                           std::shared_ptr<model::UsageCell> usage)
    : span_(std::move(span)),
      collect_(!span_.is_disabled() && trace_text::settings().capture_text()),
      inner_(std::move(inner)),
      usage_(std::move(usage)) {}

TracedStream::~TracedStream() {
  if (!finished_) {
    gen_ai_trace::record_span_error(span_, "cancelled", "the reply was dropped before it ended");
  }
}

std::optional<model::TextDeltaStream::Item> TracedStream::next() {
  std::optional<model::TextDeltaStream::Item> item = span_.in_scope([&] { return inner_.next(); });
  if (item) {
    if (*item) {
      if (collect_) collected_ += **item;
    } else if (!finished_) {
      finished_ = true;
      record_provider_error(span_, item->error());
    }
    return item;
  }
  if (!finished_) {
    finished_ = true;
    std::optional<model::TokenUsage> counts = usage_ ? usage_->take() : std::nullopt;
    chat_spans::record_response(span_, collected_, {}, std::nullopt, counts);
    if (counts) usage_->set(*counts);
  }
  return item;
}

}  // namespace zorvi::agent
