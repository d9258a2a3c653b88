#include "platform/predict_request.h"

namespace zorvi::platform {
namespace {

void write_widened(base::json::Writer& w, const std::optional<float>& value) {
  if (value) {
    w.f64(static_cast<double>(*value));  // f64 writes a value that is not finite as null
  } else {
    w.null();
  }
}

}  // namespace

void write_json(base::json::Writer& w, const PredictParameters& parameters) {
  base::json::RecordWriter(w)
      .field("max_tokens", parameters.max_tokens)
      .field("temperature", parameters.temperature, write_widened)
      .field("top_k", parameters.top_k)
      .field("top_p", parameters.top_p, write_widened)
      .end();
}

void write_json(base::json::Writer& w, const PredictRequest& request) {
  base::json::RecordWriter(w)
      .field("input", request.input)
      .field_if_set("parameters", request.parameters)
      .field("stream", request.stream)
      .field("cache", request.cache)
      .end();
}

std::string predict_body(const PredictRequest& request) {
  // Nothing in the request can fail to be written (invalid UTF-8 is replaced).
  return base::json::write_compact(request).value_or(std::string());
}

}  // namespace zorvi::platform
