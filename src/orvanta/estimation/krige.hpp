#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "orvanta/estimation/expected.hpp"
#include "orvanta/estimation/model.hpp"
#include "orvanta/estimation/search.hpp"

namespace orvanta::estimation {

// The kriging kind: ordinary, simple around a known mean, or ordinary kriging of indicators.
struct Kind {
    enum class Tag { Ordinary, Simple, Indicator };
    Tag tag = Tag::Ordinary;
    // The mean of Simple, the threshold of Indicator.
    double parameter = 0;

    static Kind ordinary() { return {Tag::Ordinary, 0}; }
    static Kind simple(double mean) { return {Tag::Simple, mean}; }
    static Kind indicator(double threshold) { return {Tag::Indicator, threshold}; }
    bool bordered() const { return tag != Tag::Simple; }
};

// One solve of any kriging system (and of the simple interpolators).
struct KrigingResult {
    std::vector<double> weights;
    double estimate = 0;
    double variance = 0;
    std::uint64_t n_samples = 0;
    double lagrange = 0;
    double support_variance = 0;
};

// 1.0 when v <= t, else 0.0 (NaN gives 0.0).
inline double indicator_of(double v, double t) { return v <= t ? 1.0 : 0.0; }
// max(v, 0) with NaN giving 0.
inline double clamp_variance(double v) { return v > 0 ? v : 0.0; }

inline constexpr std::size_t kSmallKrigingCapacity = 64;

Expected<KrigingResult> krige_point(const Kind& kind, const Point3& target, std::span<const SampleRecord> neighbors,
                                    const Variogram& variogram);
// Nothing when it declines (no neighbours, more than 64, or an unbounded variogram).
std::optional<Expected<KrigingResult>> krige_point_small(const Kind& kind, const Point3& target,
                                                         std::span<const SampleRecord> neighbors,
                                                         const Variogram& variogram);
// Solves L Lᵀ x = b in place, L packed row by row (entry (i, j), j <= i, at i(i+1)/2 + j).
void solve_packed_cholesky(std::size_t n, const double* l, double* b);
std::vector<double> ordinary_weights_from_simple(std::span<const double> simple, std::span<const double> a,
                                                 double mu);
// (estimate, standard deviation) of zero-mean simple kriging at centre + each offset.
Expected<std::vector<std::pair<double, double>>> simple_kriging_at_points(const Point3& centre,
                                                                          std::span<const Point3> offsets,
                                                                          std::span<const SampleRecord> neighbors,
                                                                          const Variogram& variogram);

}  // namespace orvanta::estimation
