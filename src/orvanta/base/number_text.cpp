/*
 * Lays out floating-point numbers as text. NaN, infinities and zeros are answered directly; other
 * values are split once into sign, shortest digits and decimal exponent, and then the requested
 * form and the magnitude choose between a fixed and an exponent layout. Both layouts only move
 * characters, so no second rounding can creep in.
 */
#include "orvanta/base/number_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

namespace orvanta {
namespace {

// Shortest round-trip digits and the decimal exponent of the first digit: v = 0.d1d2... * 10^(exp+1).
struct Digits {
    std::string digits;  // no leading or trailing zeros, at least one digit
    int exp = 0;         // exponent of the first digit
    bool negative = false;
};

// T selects the std::to_chars overload, so a float gets its own shortest digits rather than those
// of its double value. 123.456 is written as "1.23456e+02" and stored as digits 123456 with
// exponent 2.
template <class T>
Digits shortest_digits(T v) {
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string s(buf, res.ptr);
    Digits d;
    std::size_t i = 0;
    if (s[i] == '-') {
        d.negative = true;
        ++i;
    }
    std::size_t e = s.find('e', i);
    for (std::size_t k = i; k < e; ++k)
        if (s[k] != '.') d.digits.push_back(s[k]);
    // atoi takes the signed, zero-padded exponent as it is: "-05" gives -5.
    d.exp = std::atoi(s.c_str() + e + 1);
    while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
    return d;
}

// Digits 12345 with exponent -7 get six zeros after "0."; 1 with exponent 2 is padded to 100;
// 123456789 with exponent 5 is split after six digits into 123456.789.
std::string fixed_layout(const Digits& d, bool force_fraction) {
    std::string out = d.negative ? "-" : "";
    const int n = static_cast<int>(d.digits.size());
    if (d.exp < 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-d.exp - 1), '0');
        out += d.digits;
    } else if (d.exp + 1 >= n) {
        out += d.digits;
        out.append(static_cast<std::size_t>(d.exp + 1 - n), '0');
        if (force_fraction) out += ".0";
    } else {
        out += d.digits.substr(0, static_cast<std::size_t>(d.exp + 1));
        out += '.';
        out += d.digits.substr(static_cast<std::size_t>(d.exp + 1));
    }
    return out;
}

std::string exponent_layout(const Digits& d, bool plus_sign) {
    std::string out = d.negative ? "-" : "";
    out += d.digits[0];
    if (d.digits.size() > 1) {
        out += '.';
        out += d.digits.substr(1);
    }
    out += 'e';
    if (d.exp >= 0 && plus_sign) out += '+';
    out += std::to_string(d.exp);
    return out;
}

}  // namespace

std::string format_number(double v, NumberForm form) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    // -0.0 compares equal to 0.0, so the sign has to come from signbit. Left to the range tests
    // below, zero would count as too small and get an exponent.
    if (v == 0.0) {
        const char* sign = std::signbit(v) ? "-" : "";
        return std::string(sign) + (form == NumberForm::Plain ? "0" : "0.0");
    }
    const Digits d = shortest_digits(v);
    const double a = std::fabs(v);
    switch (form) {
        case NumberForm::Plain:
            return fixed_layout(d, false);
        case NumberForm::Record:
            if (a >= 1e-5 && a < 1e16) return fixed_layout(d, true);
            return exponent_layout(d, true);
        case NumberForm::Decimal:
            if (a >= 1e-4 && a < 1e16) return fixed_layout(d, true);
            return exponent_layout(d, false);
        case NumberForm::Json:
            if (a >= 1e-5 && a < 1e16) return fixed_layout(d, true);
            return exponent_layout(d, false);
    }
    return fixed_layout(d, false);
}

std::string plain_number_f32(float v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    if (v == 0.0f) return std::signbit(v) ? "-0" : "0";
    return fixed_layout(shortest_digits(v), false);
}

}  // namespace orvanta
