#include "orvanta/base/shortest_decimal.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <random>
#include <string>

namespace orvanta {
namespace {

// The digits and exponent std::to_chars finds, trailing zeros dropped.
ShortestDecimal reference(double v) {
    char buf[64];
    const auto end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific).ptr;
    ShortestDecimal d;
    int digits = 0;
    const char* p = buf;
    for (; *p != 'e'; ++p)
        if (*p != '.') d.digits = d.digits * 10 + static_cast<std::uint64_t>(*p - '0'), ++digits;
    std::from_chars(p + 1 + (p[1] == '+'), end, d.exponent);
    d.exponent -= digits - 1;
    while (d.digits % 10 == 0) d.digits /= 10, ++d.exponent;
    return d;
}

void expect_reference(double v) {
    ShortestDecimal got = shortest_decimal(v);
    const ShortestDecimal want = reference(v);
    ASSERT_LT(got.digits, 100000000000000000u) << v;
    while (got.digits % 10 == 0) got.digits /= 10, ++got.exponent;
    ASSERT_TRUE(got.digits == want.digits && got.exponent == want.exponent)
        << v << ": " << got.digits << "e" << got.exponent << " against " << want.digits << "e" << want.exponent;
}

TEST(ShortestDecimal, AgreesWithTheGeneralRoutine) {
    // Every binary exponent, subnormals included, with its power of two (where the lower neighbour is
    // nearer), the neighbours of that, the largest significand and one in between.
    for (int e = -1074; e <= 1023; ++e) {
        const double p = std::ldexp(1.0, e);
        for (double v : {p, std::nextafter(p, 0.0), std::nextafter(p, INFINITY), std::ldexp(1.6180339887, e)})
            if (v > 0 && std::isfinite(v)) expect_reference(v);
    }
    for (std::uint64_t bits : {1ull, 2ull, 3ull, 0x000FFFFFFFFFFFFFull, 0x0010000000000000ull, 0x7FEFFFFFFFFFFFFFull})
        expect_reference(std::bit_cast<double>(bits));
    for (double v : {1.0, 9007199254740991.0, 9007199254740992.0, 9007199254740993.0, 1e15, 1e16, 1e22, 1e23, 0.1,
                     0.3, 0.1 + 0.2, 5e-324, 2.2250738585072014e-308, 1.7976931348623157e308, 123456.789, 4.35})
        expect_reference(v);
    std::mt19937_64 rng(11);
    for (int i = 0; i < 2000000; ++i) {
        double v;
        if (i % 2 == 0) {
            // Random bits: mostly 17 significant digits.
            v = std::bit_cast<double>(rng() >> 1);
            if (!(v > 0) || !std::isfinite(v)) continue;
        } else {
            // Decimals of 1 to 17 digits and their neighbours, where a shorter form competes with
            // rounding ties and the nearest choice.
            const int digits = 1 + static_cast<int>(rng() % 17);
            const std::string s = std::to_string(1 + rng() % static_cast<std::uint64_t>(std::pow(10.0, digits))) + "e" +
                                  std::to_string(static_cast<int>(rng() % 640) - 330);
            v = std::strtod(s.c_str(), nullptr);
            if (i % 6 == 3) v = std::nextafter(v, 0.0);
            if (i % 6 == 5) v = std::nextafter(v, INFINITY);
            if (!(v > 0) || !std::isfinite(v)) continue;
        }
        expect_reference(v);
    }
}

}  // namespace
}  // namespace orvanta
