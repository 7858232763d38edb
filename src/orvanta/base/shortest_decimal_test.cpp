#include "orvanta/base/shortest_decimal.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace orvanta {
namespace {

// The digits and exponent std::to_chars finds, trailing zeros dropped.
ShortestDecimal shortest_decimal_reference(double v) {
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

void shortest_decimal_expect_reference(double v) {
    ShortestDecimal got = shortest_decimal(v);
    const ShortestDecimal want = shortest_decimal_reference(v);
    ASSERT_LT(got.digits, 100000000000000000u) << v;
    while (got.digits % 10 == 0) got.digits /= 10, ++got.exponent;
    ASSERT_TRUE(got.digits == want.digits && got.exponent == want.exponent)
        << v << ": " << got.digits << "e" << got.exponent << " against " << want.digits << "e" << want.exponent;
}

// Whole numbers in 32-bit limbs, lowest first: enough to work out the table's powers exactly.
using Big = std::vector<std::uint32_t>;

void multiply(Big& v, std::uint32_t m) {
    std::uint64_t carry = 0;
    for (auto& limb : v) {
        carry += std::uint64_t{limb} * m;
        limb = static_cast<std::uint32_t>(carry);
        carry >>= 32;
    }
    if (carry) v.push_back(static_cast<std::uint32_t>(carry));
}

// Repeated whole divisions give the floor of the division by the product.
void divide(Big& v, std::uint32_t d) {
    std::uint64_t rest = 0;
    for (std::size_t i = v.size(); i-- > 0;) {
        rest = rest << 32 | v[i];
        v[i] = static_cast<std::uint32_t>(rest / d);
        rest %= d;
    }
    while (!v.empty() && v.back() == 0) v.pop_back();
}

int bit_length(const Big& v) { return v.empty() ? 0 : 32 * static_cast<int>(v.size() - 1) + std::bit_width(v.back()); }

// Bits [from, from + 64) of v, those below bit 0 taken as zeros.
std::uint64_t bits_at(const Big& v, int from) {
    std::uint64_t r = 0;
    for (int b = 0; b < 64; ++b) {
        const int i = from + b;
        if (i >= 0 && i / 32 < static_cast<int>(v.size()) && ((v[i / 32] >> (i % 32)) & 1)) r |= std::uint64_t{1} << b;
    }
    return r;
}

TEST(ShortestDecimal, PowerTableHoldsEveryPowerRoundedUp) {
    constexpr int count = sizeof detail::kPow10Significands / sizeof detail::kPow10Significands[0];
    Big ten_to_k{1};
    for (int k = detail::kPow10First; k < detail::kPow10First + count; ++k) {
        // floor(10^k * 2^(127 - floor(log2 10^k))): the 128 leading bits of 10^k, or of 2^n / 10^-k
        // with n chosen so that the quotient has 128 bits.
        Big exact;
        int low_bit = 0;
        if (k >= 0) {
            if (k > 0) multiply(ten_to_k, 10);
            exact = ten_to_k;
            low_bit = bit_length(exact) - 128;
        } else {
            Big divisor{1};
            for (int i = 0; i < -k; ++i) multiply(divisor, 10);
            const int n = 127 + bit_length(divisor);
            exact.assign(static_cast<std::size_t>(n / 32 + 1), 0);
            exact.back() = std::uint32_t{1} << (n % 32);
            for (int i = 0; i < -k; ++i) divide(exact, 10);
            ASSERT_EQ(bit_length(exact), 128) << k;
        }
        std::uint64_t high = bits_at(exact, low_bit + 64), low = bits_at(exact, low_bit) + 1;
        high += low == 0;
        const auto* entry = detail::kPow10Significands[k - detail::kPow10First];
        EXPECT_TRUE(entry[0] == high && entry[1] == low) << "10^" << k;
    }
}

TEST(ShortestDecimal, AgreesWithTheGeneralRoutine) {
    // Every binary exponent, subnormals included, with its power of two (where the lower neighbour is
    // nearer), the neighbours of that, the largest significand and one in between.
    for (int e = -1074; e <= 1023; ++e) {
        const double p = std::ldexp(1.0, e);
        for (double v : {p, std::nextafter(p, 0.0), std::nextafter(p, INFINITY), std::ldexp(1.6180339887, e)})
            if (v > 0 && std::isfinite(v)) shortest_decimal_expect_reference(v);
    }
    for (std::uint64_t bits : {1ull, 2ull, 3ull, 0x000FFFFFFFFFFFFFull, 0x0010000000000000ull, 0x7FEFFFFFFFFFFFFFull})
        shortest_decimal_expect_reference(std::bit_cast<double>(bits));
    for (double v : {1.0, 9007199254740991.0, 9007199254740992.0, 9007199254740993.0, 1e15, 1e16, 1e22, 1e23, 0.1,
                     0.3, 0.1 + 0.2, 5e-324, 2.2250738585072014e-308, 1.7976931348623157e308, 123456.789, 4.35})
        shortest_decimal_expect_reference(v);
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
        shortest_decimal_expect_reference(v);
    }
}

}  // namespace
}  // namespace orvanta
