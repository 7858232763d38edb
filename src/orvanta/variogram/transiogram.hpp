#pragma once

// Transiograms of categorical variables: the Markov (exponential) model and experimental transition
// probabilities counted by lag class.

#include <cstdint>
#include <span>
#include <vector>

#include "orvanta/variogram/least_squares.hpp"
#include "orvanta/variogram/model.hpp"

namespace orvanta::variogram {

class Transiogram {
  public:
    // Refuses an empty list, a range that is not positive (NaN included) and proportions whose sum is
    // not within 0.001 of 1 (a NaN sum included).
    static Transiogram make(std::vector<double> proportions, double range);
    // The same checks for a stored record; its refusal gives the sum with four decimals.
    static Transiogram from_unchecked(std::vector<double> proportions, double range);

    const std::vector<double>& proportions() const noexcept { return proportions_; }
    double range() const noexcept { return range_; }
    // p_ij(h) = p_j + (δ_ij − p_j) · exp(−h / range); a NaN lag is refused.
    Rows matrix(double h) const;

    friend bool operator==(const Transiogram&, const Transiogram&) = default;

  private:
    static Transiogram checked(std::vector<double> proportions, double range, bool stored);
    Transiogram() = default;
    std::vector<double> proportions_;
    double range_ = 1.0;
};

struct TransitionTable {
    std::vector<double> lags;
    std::vector<Rows> probs;
    std::vector<std::uint64_t> counts;
    std::uint64_t n_categories = 0;
};

// Largest lag classes x categories x categories table a call may build.
inline constexpr std::uint64_t kMaxTransitionEntries = std::uint64_t{1} << 26;

TransitionTable transition_probabilities(std::span<const Point3> points, std::span<const std::uint64_t> codes,
                                         std::uint64_t n_categories, double max_lag, double lag_width);

}  // namespace orvanta::variogram
