#include "base/json/float_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace zorvi::base::json {
namespace {

template <class F>
std::string plain(F value, bool keep_point) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buf[400];  // the longest fixed form of a double is about 330 characters
  const auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  std::string out(buf, result.ptr);
  if (keep_point && out.find('.') == std::string::npos) out += ".0";
  return out;
}

// Lays the shortest digits out the way JSON numbers are written. `max_plain` is the largest
// decimal exponent (plus one) still written without an exponent, `min_plain` the smallest.
template <class F>
std::string json_form(F value, int max_plain, int min_plain) {
  if (!std::isfinite(value)) return "null";
  char buf[64];
  const auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(result.ptr - buf));
  // sci is "[-]d[.ddd]e±xx".
  std::string out;
  std::size_t i = 0;
  if (sci[0] == '-') {
    out += '-';
    i = 1;
  }
  const std::size_t e = sci.find('e');
  std::string digits;
  for (std::size_t k = i; k < e; ++k) {
    if (sci[k] != '.') digits += sci[k];
  }
  const int exp10 = std::atoi(std::string(sci.substr(e + 1)).c_str());
  const int length = static_cast<int>(digits.size());
  const int kk = exp10 + 1;   // 10^(kk-1) <= |value| < 10^kk
  const int k = kk - length;  // value = digits * 10^k
  if (k >= 0 && kk <= max_plain) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= max_plain) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > min_plain && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

}  // namespace

std::string format_f64(double value, FloatForm form) {
  switch (form) {
    case FloatForm::kJson:
      return json_form(value, 16, -5);
    case FloatForm::kPlain:
      return plain(value, false);
    case FloatForm::kPlainPoint:
      return plain(value, true);
  }
  return {};
}

std::string format_f32(float value, FloatForm form) {
  switch (form) {
    case FloatForm::kJson:
      return json_form(value, 13, -6);
    case FloatForm::kPlain:
      return plain(value, false);
    case FloatForm::kPlainPoint:
      return plain(value, true);
  }
  return {};
}

}  // namespace zorvi::base::json
