#pragma once

// The shortest decimal digits of a double, without going through text: float-to-text writers of
// large tables spend most of their time here.

#include <bit>
#include <cstdint>

namespace orvanta {

// v = digits * 10^exponent. `digits` has at most 17 digits and may end in zeros: writers drop them
// from the text more cheaply than by dividing.
struct ShortestDecimal {
    std::uint64_t digits = 0;
    int exponent = 0;
};

namespace detail {
// 128-bit significands of powers of ten, high word first: entry k - kPow10First holds
// floor(10^k * 2^(127 - floor(log2 10^k))) + 1, so every entry lies above the power it stands for.
inline constexpr int kPow10First = -292;
extern const std::uint64_t kPow10Significands[619][2];

// floor(log2(10^e)), floor(log10(2^e)) and floor(log10(3/4 * 2^e)) over the exponents a double needs.
inline int floor_log2_pow10(int e) { return (e * 1741647) >> 19; }
inline int floor_log10_pow2(int e) { return (e * 1262611) >> 22; }
inline int floor_log10_three_quarters_pow2(int e) { return (e * 1262611 - 524031) >> 22; }

// The top 64 bits of the 192-bit product g * x, the lowest of them set when the bits below are more
// than g's excess over the exact power can add (the middle word above 1; the lowest word never
// decides): rounded to odd, the interval bounds compare exactly although g is not the exact power.
inline std::uint64_t round_to_odd(const std::uint64_t g[2], std::uint64_t x) {
    using u128 = unsigned __int128;
    const u128 low = static_cast<u128>(g[1]) * x;
    const u128 high = static_cast<u128>(g[0]) * x + static_cast<std::uint64_t>(low >> 64);
    return static_cast<std::uint64_t>(high >> 64) | (static_cast<std::uint64_t>(high) > 1);
}
}  // namespace detail

// The shortest decimal that reads back to a positive finite v; of several that short, the one nearest
// to v, a tie going to the even last digit. The same digits as std::to_chars gives, a few times faster.
[[gnu::always_inline]] inline ShortestDecimal shortest_decimal(double v) {
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(v);
    const std::uint64_t fraction = bits & ((std::uint64_t{1} << 52) - 1);
    const int biased = static_cast<int>(bits >> 52) & 0x7FF;
    // v = c * 2^q.
    std::uint64_t c;
    int q;
    ShortestDecimal d;
    if (biased == 0) {
        c = fraction;
        q = -1074;
    } else {
        c = fraction | (std::uint64_t{1} << 52);
        q = biased - 1075;
    }
    if (q <= 0 && q > -53 && (c & ((std::uint64_t{1} << -q) - 1)) == 0) {
        // A whole number below 2^53: no other decimal of its length lies as near as itself.
        d.digits = c >> -q;
    } else {
        // The values that read back to v lie between the midpoints to its neighbours, 4c - 2 and
        // 4c + 2 in units of 2^q / 4 (the lower one nearer at a power of two), bounds included when c
        // is even. Scaled by 10^-k they span 4 to 40 units, so a decimal of one digit fewer, if any,
        // has the form 40 sp.
        const bool even = (c & 1) == 0;
        const bool closer_below = fraction == 0 && biased > 1;
        const int k = closer_below ? detail::floor_log10_three_quarters_pow2(q) : detail::floor_log10_pow2(q);
        const int h = q + detail::floor_log2_pow10(-k) + 1;
        const std::uint64_t* g = detail::kPow10Significands[-k - detail::kPow10First];
        const std::uint64_t vb = detail::round_to_odd(g, (4 * c) << h);
        const std::uint64_t lower = detail::round_to_odd(g, (4 * c - 2 + closer_below) << h) + !even;
        const std::uint64_t upper = detail::round_to_odd(g, (4 * c + 2) << h) - !even;
        const std::uint64_t s = vb / 4;
        d.exponent = k;
        bool done = false;
        if (s >= 10) {
            const std::uint64_t sp = s / 10;
            const bool sp_in = lower <= 40 * sp, next_in = 40 * sp + 40 <= upper;
            if (sp_in != next_in) {
                d.digits = sp + next_in;
                d.exponent = k + 1;
                done = true;
            }
        }
        if (!done) {
            const bool s_in = lower <= 4 * s, next_in = 4 * s + 4 <= upper;
            if (s_in != next_in) {
                d.digits = s + next_in;
            } else {
                // Both in: the nearer one, a tie to the even digit.
                const std::uint64_t mid = 4 * s + 2;
                d.digits = s + (vb > mid || (vb == mid && (s & 1) != 0));
            }
        }
    }
    return d;
}

}  // namespace orvanta
