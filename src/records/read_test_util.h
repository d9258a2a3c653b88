// Helpers of the record tests: read a JSON text with a record's reader and give the record, or
// the reading error's message (without its place) or whole display text.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/json/record.h"
#include "records/predict.h"

namespace zorvi::records::testing {

// The entry point a caller uses for a whole body: the record's own `from_json` when it has one
// (it may read with options of its own), else the generic reader.
template <class T>
base::json::Result<T> read_body(std::string_view json) {
  if constexpr (requires { T::from_json(json); }) {
    return T::from_json(json);
  } else {
    return base::json::parse_record<T>(json);
  }
}

template <class T>
base::json::Result<std::vector<T>> read_list_body(std::string_view json) {
  if constexpr (requires { T::list_from_json(json); }) {
    return T::list_from_json(json);
  } else {
    return base::json::parse_record<std::vector<T>>(json);
  }
}

template <class R>
auto value_or_failure(R result, std::string_view json) {
  if (!result) {
    ADD_FAILURE() << "reading " << json << " failed: " << result.error().to_string();
    return typename R::value_type{};
  }
  return std::move(*result);
}

template <class R>
std::string message_or_failure(const R& result, std::string_view json) {
  if (result) {
    ADD_FAILURE() << "reading " << json << " did not fail";
    return "<read>";
  }
  return result.error().message;
}

inline std::string display(const base::json::JsonError& error) { return error.to_string(); }

template <class T>
T value_of(std::string_view json) {
  return value_or_failure(read_body<T>(json), json);
}
template <class T>
std::string error_of(std::string_view json) {
  return message_or_failure(read_body<T>(json), json);
}
template <class T>
std::string display_of(std::string_view json) {
  auto result = read_body<T>(json);
  return result ? "<read>" : display(result.error());
}

template <class T>
std::vector<T> list_of(std::string_view json) {
  return value_or_failure(read_list_body<T>(json), json);
}
template <class T>
std::string list_error(std::string_view json) {
  return message_or_failure(read_list_body<T>(json), json);
}

// Rows of a panel: a JSON array of row records read with the generic list reader.
template <class T>
std::vector<T> rows_of(std::string_view json) {
  return value_or_failure(base::json::parse_record<std::vector<T>>(json), json);
}
template <class T>
std::string rows_error(std::string_view json) {
  return message_or_failure(base::json::parse_record<std::vector<T>>(json), json);
}

inline Event event_of(std::string_view text) {
  return value_or_failure(Event::from_json_str(text), text);
}
inline std::string event_error(std::string_view text) {
  return message_or_failure(Event::from_json_str(text), text);
}

}  // namespace zorvi::records::testing
