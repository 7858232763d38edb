#pragma once

// Shared by the programs behind the outside checks: they print JSON that pytest reads.

#include <cmath>
#include <cstdio>

namespace orvanta::simulation::outside {

// Python's json reads NaN and Infinity, which printf writes otherwise.
inline void number(double x) {
    if (std::isnan(x))
        std::printf("NaN");
    else if (std::isinf(x))
        std::printf(x < 0 ? "-Infinity" : "Infinity");
    else
        std::printf("%.17g", x);
}

}  // namespace orvanta::simulation::outside
