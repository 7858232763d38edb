#pragma once

// Weighted least-squares fits of nested variogram models to experimental variograms.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "orvanta/base/total_order.hpp"
#include "orvanta/variogram/experimental.hpp"
#include "orvanta/variogram/least_squares.hpp"
#include "orvanta/variogram/model.hpp"

namespace orvanta::variogram {

enum class Weighting : std::uint8_t { Uniform, Count, CountOverGamma, CountOverDistance };
// "uniform", "count", "count/gamma", "count/distance".
std::string_view weighting_name(Weighting w) noexcept;
std::optional<Weighting> weighting_from_name(std::string_view name) noexcept;
// Weight of one lag class in a fit: its pair count, optionally over gamma² or distance² (floored at 1e-6).
double lag_weight(Weighting w, std::uint64_t count, double gamma, double distance) noexcept;

struct StructureSpec {
    std::optional<Bound> sill;
    std::optional<Bound> range;
    Model model;
};

struct FitOptions {
    std::optional<Bound> nugget;
    // Shortest range first; fitted ranges increase strictly in this order.
    std::vector<StructureSpec> structures;
};

struct FitResult {
    Variogram variogram;
    double objective = 0.0;
};

struct FitBounds {
    std::vector<Bound> linear;  // nugget, sill_1 … sill_n
    std::vector<Bound> ranges;
};

FitResult fit_variogram(const ExperimentalVariogram& ev, const FitOptions& options, Weighting weighting);
FitResult fit_single_structure(const ExperimentalVariogram& ev, const Model& model, Weighting weighting);
FitBounds validate_fit_bounds(const FitOptions& options);
// The 16 (or 1) geometrically spaced start ranges for one structure.
std::vector<double> range_candidates(const Bound& range, double min_lag, double max_lag);
Variogram solve_sills(const ExperimentalVariogram& ev, std::span<const double> weighting_lags,
                      const FitOptions& options, std::span<const Bound> linear, Weighting weighting,
                      std::span<const double> ranges);
double fit_objective(const Variogram& v, const ExperimentalVariogram& ev,
                     std::span<const double> weighting_lags, Weighting weighting);
double estimate_nugget(const ExperimentalVariogram& ev, std::size_t lags);

// The compass search over the ranges from a start (shared with the directional fit).
FitResult compass_search_ranges(const ExperimentalVariogram& ev, std::span<const double> weighting_lags,
                                const FitOptions& options, const FitBounds& bounds, Weighting weighting,
                                std::vector<double> start);
using orvanta::total_order_less;

}  // namespace orvanta::variogram
