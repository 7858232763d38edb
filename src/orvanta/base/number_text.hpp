#pragma once

#include <string>

namespace orvanta {

// The ways numbers are laid out in messages, reprs and persisted records. All use the shortest
// decimal digits that read back to the same double.
enum class NumberForm {
    // Never an exponent: 100 -> "100", 1e-5 -> "0.00001", 1e16 -> "10000000000000000".
    Plain,
    // Persisted records: plain with a fraction for 1e-5 <= |v| < 1e16 ("100.0", "0.00001"), otherwise
    // one digit, optional fraction and a signed exponent ("1e+16", "1e-6"). Non-finite: "NaN", "inf".
    Record,
    // Forced decimal point: plain with ".0" for 1e-4 <= |v| < 1e16 ("5.0", "0.0001"), otherwise an
    // exponent without '+' ("1e-5", "1e16").
    Decimal,
    // JSON files: plain with ".0" for 1e-5 <= |v| < 1e16 ("3.0", "0.00001"), otherwise an exponent
    // without '+' ("1e16", "1.5e-7").
    Json,
};

std::string format_number(double value, NumberForm form);

inline std::string plain_number(double v) { return format_number(v, NumberForm::Plain); }
inline std::string record_number(double v) { return format_number(v, NumberForm::Record); }
inline std::string decimal_number(double v) { return format_number(v, NumberForm::Decimal); }
inline std::string json_number(double v) { return format_number(v, NumberForm::Json); }
// The plain form with the shortest digits that read back to the same 32-bit float: 0.1f -> "0.1".
std::string plain_number_f32(float v);

}  // namespace orvanta
