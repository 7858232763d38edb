#pragma once

// Small helpers shared by the transforms: total order of doubles and weight checks.

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

namespace orvanta::transforms {

// Key of the IEEE total order of doubles (−0 before +0, NaN at the ends).
inline std::int64_t total_key(double v) noexcept {
    std::int64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(b >> 63) >> 1);
}

inline bool total_less(double a, double b) noexcept { return total_key(a) < total_key(b); }

// Sum of n weights, each finite and ≥ 0 (−0 passes), summing above 0; otherwise InvalidParameters
// with `message`.
double checked_weight_sum(std::span<const double> weights, std::size_t n, const char* message);

// Weights divided by their sum (added in input order), or 1/n each without weights; a sum ≤ 0 is
// refused with "weights sum ≤ 0".
std::vector<double> normalized_weights(std::size_t n, std::optional<std::span<const double>> weights);

}  // namespace orvanta::transforms
