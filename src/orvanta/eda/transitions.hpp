#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace orvanta::eda {

struct TransitionCount {
    std::uint64_t count = 0;
    std::uint32_t from = 0;
    std::uint32_t to = 0;
};

// Pairs of samples of one hole whose depths differ by lag +- tolerance, counted per (from, to) class
// pair: k x k records in row-major class order, zero counts included.
std::vector<TransitionCount> category_transition_matrix(std::span<const double> depths,
                                                        std::span<const std::uint32_t> classes,
                                                        std::span<const std::uint32_t> holes, std::uint64_t k,
                                                        double lag, double tolerance);

// The largest k accepted: its k x k table is kept and returned whole.
inline constexpr std::uint64_t kMaxTransitionClasses = 10'000;

}  // namespace orvanta::eda
