#pragma once

#include <array>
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

class SmallKrigingFactor;

// With `kept`, a small system may reuse the factor kept there (see SmallKrigingFactor).
Expected<KrigingResult> krige_point(const Kind& kind, const Point3& target, std::span<const SampleRecord> neighbors,
                                    const Variogram& variogram, SmallKrigingFactor* kept = nullptr);
// Nothing when it declines (no neighbours, more than 64, or an unbounded variogram). With `kept`, a
// system equal to the one last factored there reuses that factor, and a new one is kept in its place.
std::optional<Expected<KrigingResult>> krige_point_small(const Kind& kind, const Point3& target,
                                                         std::span<const SampleRecord> neighbors,
                                                         const Variogram& variogram,
                                                         SmallKrigingFactor* kept = nullptr);
// The Cholesky factor of the last small system solved through it. A target whose system is that
// matrix bit for bit (the same number of neighbours at the same lags, in the same order, with the same
// error variances, under the same variogram) solves with the kept factor: the same operations on the
// same matrix would give the same factor, so the result is the one a fresh solve gives. One per
// thread; it must not outlive the variogram.
class SmallKrigingFactor {
public:
    SmallKrigingFactor() = default;

private:
    friend std::optional<Expected<KrigingResult>> krige_point_small(const Kind&, const Point3&,
                                                                    std::span<const SampleRecord>, const Variogram&,
                                                                    SmallKrigingFactor*);
    static constexpr std::size_t kPacked = kSmallKrigingCapacity * (kSmallKrigingCapacity + 1) / 2;
    std::size_t n_ = 0;  // 0: nothing kept
    const Variogram* variogram_ = nullptr;
    // Squared scaled lags below the diagonal and error variances on it, packed as the factor is.
    std::array<double, kPacked> lags_;
    std::array<double, kPacked> factor_;
};

// out[i] = variogram.covariance_at_lag(√l2[i]) for i < n, the same doubles; `out` may be `l2`.
void covariances_of_lag2(const Variogram& variogram, const double* l2, double* out, std::size_t n);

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
