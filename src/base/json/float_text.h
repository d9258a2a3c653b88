// Text forms of floating-point numbers: the shortest digits that read back as the same value.
#pragma once

#include <string>

namespace zorvi::base::json {

enum class FloatForm {
  // As JSON numbers are written: plain decimal from 1e-5 up to 1e16 (f32: 1e-6 up to 1e13),
  // where a whole number keeps ".0" ("1.0", "0.5", "1234.5"); outside that range the exponent
  // form ("1e16", "1.5e-7"). Not finite: "null".
  kJson,
  // Never an exponent, whole numbers without a point ("2", "0.30000000000000004", "-0").
  // Not finite: "NaN", "inf", "-inf".
  kPlain,
  // As kPlain, but a whole number keeps ".0" ("1.0", "-0.0"); the form messages echo.
  kPlainPoint,
};

std::string format_f64(double value, FloatForm form = FloatForm::kJson);
// For a 32-bit value: the shortest digits that read back as the same 32-bit float.
std::string format_f32(float value, FloatForm form = FloatForm::kJson);

}  // namespace zorvi::base::json
