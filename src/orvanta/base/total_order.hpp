#pragma once

#include <bit>
#include <cstdint>
#include <limits>

namespace orvanta {

// a < b in the IEEE total order (negative NaN first, -0 before +0, positive NaN last): a strict weak
// order on every double, unlike `<`, so sorts stay defined when values may be NaN.
inline bool total_order_less(double a, double b) noexcept {
    auto key = [](double v) {
        auto bits = std::bit_cast<std::int64_t>(v);
        return bits < 0 ? bits ^ std::numeric_limits<std::int64_t>::max() : bits;
    };
    return key(a) < key(b);
}

}  // namespace orvanta
