// The one way every gen-AI span (model calls, tool calls, the session's turn) is marked failed:
// `error_type` names the kind of an error from its debug text, `record_span_error` writes the
// error fields the span declares.
#pragma once

#include <string>
#include <string_view>

#include "base/log/log.h"

namespace zorvi::agent::gen_ai_trace {

// The longest prefix of `debug_text` made of letters, digits (any script) and underscores — for
// this system's errors the variant name ("RateLimited", "Timeout") — or "error" when it is empty.
std::string error_type(std::string_view debug_text);

// The same for any error with a debug text.
template <class E>
requires requires(const E& e) { e.debug_string(); }
std::string error_type(const E& error) {
  return error_type(std::string_view(error.debug_string()));
}

// Records `type` as `error.type` and "error" as `otel.status_code`, and, only while capture is on,
// the redacted, capped `message` as `otel.status_description` — each only when the span declares
// the field. A disabled span records nothing.
void record_span_error(const base::log::Span& span, std::string_view type,
                       std::string_view message);

}  // namespace zorvi::agent::gen_ai_trace
