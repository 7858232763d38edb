#pragma once

// The double nearest a decimal of up to 19 digits with a few places, without dividing or going through
// text: readers of large number columns spend much of their time here.

#include <bit>
#include <cstdint>

#include "orvanta/base/shortest_decimal.hpp"

namespace orvanta {

// The double nearest digits * 10^-places, a tie going to the even significand, for digits >= 1 and
// places <= 22. False where the powers table leaves the rounding open (the product lies within the
// table's excess of a midpoint between two doubles, which happens for exact midpoints and almost
// never otherwise): the caller then parses the text exactly.
[[gnu::always_inline]] inline bool decimal_value(std::uint64_t digits, unsigned places, double& out) {
    if (places == 0) {
        out = static_cast<double>(digits);
        return true;
    }
    using u128 = unsigned __int128;
    const int places_exponent = -static_cast<int>(places);
    // g lies above 10^-places * 2^(127 - e), e = floor(log2 10^-places), by less than one.
    const std::uint64_t* g = detail::kPow10Significands[places_exponent - detail::kPow10First];
    const int lz = std::countl_zero(digits);
    const std::uint64_t w = digits << lz;
    // U = w * g in three words; the exact product w * 10^-places * 2^(127 - e) lies in (U - w, U).
    const u128 high = static_cast<u128>(g[0]) * w;
    const u128 low = static_cast<u128>(g[1]) * w;
    const std::uint64_t u0 = static_cast<std::uint64_t>(low);
    const std::uint64_t u1 = static_cast<std::uint64_t>(high) + static_cast<std::uint64_t>(low >> 64);
    const std::uint64_t u2 = static_cast<std::uint64_t>(high >> 64) + (u1 < static_cast<std::uint64_t>(high));
    // U has 191 or 192 bits; the top 53 are kept, all within u2.
    const int top = static_cast<int>(u2 >> 63);
    const int dropped = 10 + top;
    const std::uint64_t half = std::uint64_t{1} << (dropped - 1);
    const std::uint64_t rest = u2 & ((std::uint64_t{1} << dropped) - 1);
    // A midpoint in (U - w, U]: the bits below the kept ones, less a half, are below w.
    if (rest == half && u1 == 0 && u0 < w) return false;
    std::uint64_t m = (u2 >> dropped) + ((rest & half) != 0);
    int biased = 1023 + 190 + top + detail::floor_log2_pow10(places_exponent) - 127 - lz;
    if (m >> 53) {
        m >>= 1;
        ++biased;
    }
    out = std::bit_cast<double>(static_cast<std::uint64_t>(biased) << 52 | (m & ((std::uint64_t{1} << 52) - 1)));
    return true;
}

}  // namespace orvanta
