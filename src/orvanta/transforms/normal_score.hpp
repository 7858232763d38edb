#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace orvanta::transforms {

double standard_normal_cdf(double x) noexcept;
double standard_normal_quantile(double p) noexcept;
// To near full precision: the approximation polished by a Halley step on the distribution function,
// without its clamp. Where the approximation changes formula its values jump by about 1e-9, which a fine
// grid of probabilities resolves. Probabilities above one half go through their complement, so a caller
// holding the small upper tail should pass it here and negate the result.
double standard_normal_quantile_refined(double p) noexcept;

// The lookup between values and Gaussian scores shared by estimation, transforms and simulation.
struct NormalScoreTable {
    std::vector<double> values;  // ascending, ties kept
    std::vector<double> scores;  // one per value, non-decreasing
    std::pair<double, double> tails{0.0, 0.0};  // values at probability 0 and 1
};

struct NormalScore {
    std::vector<double> scores;  // per input sample, input order
    NormalScoreTable table;
};

NormalScore fit_normal_score_censored(std::span<const double> values, std::span<const bool> censored,
                                      std::optional<std::span<const double>> weights, std::uint64_t seed);
NormalScore fit_normal_score(std::span<const double> values, std::optional<std::span<const double>> weights);

NormalScoreTable set_normal_score_tails(NormalScoreTable table, double lower, double upper);

double transform_normal_score(const NormalScoreTable& table, double x) noexcept;
double back_transform_normal_score(const NormalScoreTable& table, double y) noexcept;

// Piecewise-linear lookup in ascending `xs`, extrapolating along the end segments.
double interpolate_sorted_table(std::span<const double> xs, std::span<const double> ys, double x) noexcept;

// Stable ascending order of the indices of `values` (equal values keep input order).
std::vector<std::uint32_t> stable_order(std::span<const double> values);

// A one-variable reference distribution: a quantile operation and a bounds operation.
struct ReferenceDistribution {
    const void* self;
    double (*quantile)(const void* self, double p);
    std::pair<double, double> (*bounds)(const void* self);
};

// The 401 scores −5, −4.975, …, 5 at which a reference's quantiles form the table.
std::vector<double> reference_score_grid();

NormalScore fit_normal_score_from_reference(std::span<const double> values, const ReferenceDistribution& reference);

}  // namespace orvanta::transforms
