#pragma once

// Experimental variograms: lag classes, the direction test, six estimators, the striped pair loop
// whose sums do not depend on the number of worker threads, and the cross, downhole, local-frame
// and dissemination statistics built on it.

#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "orvanta/variogram/model.hpp"

namespace orvanta::variogram {

struct Lags {
    double max_lag = 0.0;
    double lag_width = 0.0;
};

// K = ceil(max_lag / lag_width) with saturation, at least 1.
std::uint64_t lag_class_count(const Lags& lags) noexcept;

struct Direction {
    std::optional<double> bandwidth;
    double azimuth = 0.0;
    double dip = 0.0;
    double tolerance = 0.0;
};

// A direction with its unit vector and cone limit worked out once.
struct PreparedDirection {
    std::array<double, 3> u{};
    double c_tol = 0.0;
    std::optional<double> bandwidth;
};
PreparedDirection prepare_direction(const Direction& d) noexcept;

enum class VariogramEstimator : std::uint8_t {
    Matheron,
    CressieHawkins,
    Covariance,
    Correlogram,
    PairwiseRelative,
    Madogram,
};
// "matheron", "cressie-hawkins", "covariance", "correlogram", "pairwise-relative", "madogram".
std::string_view estimator_name(VariogramEstimator e) noexcept;
std::optional<VariogramEstimator> estimator_from_name(std::string_view name) noexcept;

struct LagSums {
    double sum_sq_diff = 0.0;
    double sum_sqrt_abs_diff = 0.0;
    double sum_tail = 0.0;
    double sum_head = 0.0;
    double sum_product = 0.0;
    double sum_tail_sq = 0.0;
    double sum_head_sq = 0.0;
    double sum_relative = 0.0;
    double sum_abs_diff = 0.0;

    void add(const LagSums& o) noexcept {
        sum_sq_diff += o.sum_sq_diff;
        sum_sqrt_abs_diff += o.sum_sqrt_abs_diff;
        sum_tail += o.sum_tail;
        sum_head += o.sum_head;
        sum_product += o.sum_product;
        sum_tail_sq += o.sum_tail_sq;
        sum_head_sq += o.sum_head_sq;
        sum_relative += o.sum_relative;
        sum_abs_diff += o.sum_abs_diff;
    }
    friend bool operator==(const LagSums&, const LagSums&) = default;
};

// All nine direct terms of a pair with tail value a and head value b.
inline void add_direct_terms(LagSums& s, double a, double b) noexcept {
    const double diff = a - b, sum = a + b;
    s.sum_sq_diff += diff * diff;
    s.sum_sqrt_abs_diff += std::sqrt(std::fabs(diff));
    s.sum_tail += a;
    s.sum_head += b;
    s.sum_product += a * b;
    s.sum_tail_sq += a * a;
    s.sum_head_sq += b * b;
    s.sum_relative += sum > 0 ? 4.0 * (diff * diff) / (sum * sum) : 0.0;
    s.sum_abs_diff += std::fabs(diff);
}

struct PairClass {
    std::uint64_t lag_class = 0;
    // +1 forward half of the cone, -1 backward, NaN for a NaN cosine, 0 without a direction.
    double sign = 0.0;
};

// Cells of a regular or masked block grid carrying the values, in strictly increasing cell order
// (cell c = i + nx * (j + ny * l)). The rotation is the grid's (azimuth, dip, rake) in degrees.
struct GridCells {
    std::array<double, 3> origin{};
    std::array<double, 3> size{};
    std::array<std::uint64_t, 3> count{};
    std::array<double, 3> rotation{};
    std::span<const std::uint64_t> cells;
};

struct Locations {
    std::span<const Point3> points;
    const GridCells* grid = nullptr;

    static Locations at_points(std::span<const Point3> p) noexcept { return Locations{p, nullptr}; }
    static Locations at_cells(const GridCells& g) noexcept { return Locations{{}, &g}; }
    bool is_grid() const noexcept { return grid != nullptr; }
    std::size_t size() const noexcept { return grid ? grid->cells.size() : points.size(); }
};

struct ExperimentalVariogram {
    std::vector<double> lags;
    std::vector<double> gammas;
    std::vector<std::uint64_t> counts;
    std::optional<std::vector<double>> covariances;

    friend bool operator==(const ExperimentalVariogram&, const ExperimentalVariogram&) = default;
};

// World = R · local for a grid rotated by (azimuth, dip, rake) degrees; zero angles give the identity.
Matrix3 grid_rotation_matrix(double azimuth, double dip, double rake) noexcept;

double mean(std::span<const double> values) noexcept;
double population_variance(std::span<const double> values) noexcept;

void validate_variogram_inputs(const Locations& locations, std::size_t value_count, const Lags& lags);
// (σ², scale).
std::pair<double, double> prepare_estimator(std::span<const double> values, VariogramEstimator estimator,
                                            bool standardize);

std::optional<PairClass> classify_pair(const std::array<double, 3>& h, double d, const Lags& lags,
                                       std::uint64_t class_count, const PreparedDirection* direction,
                                       bool one_sided) noexcept;

ExperimentalVariogram finish_lags(const Lags& lags, std::span<const LagSums> sums,
                                  std::span<const std::uint64_t> counts, VariogramEstimator estimator,
                                  double reference, double scale);
// (γ, C) of one class; none for an empty class or a correlogram without positive variance product.
std::optional<std::pair<double, double>> finish_lag(const LagSums& sums, std::uint64_t count,
                                                    VariogramEstimator estimator, double reference,
                                                    double scale);

ExperimentalVariogram collect_empirical_variogram_pairs(const Locations& locations,
                                                        std::span<const double> values, const Lags& lags,
                                                        VariogramEstimator estimator,
                                                        const std::optional<Direction>& direction,
                                                        bool standardize);
std::vector<ExperimentalVariogram> experimental_variograms_by_direction(
    const Locations& locations, std::span<const double> values, const Lags& lags,
    VariogramEstimator estimator, std::span<const std::optional<Direction>> directions, bool standardize);

// ---- cross-variograms and grouped variograms ----

double standardization_scale(bool standardize, double var1, double var2);

// z2 at the same locations (other empty) or at other points.
ExperimentalVariogram collect_cross_variogram_pairs(const Locations& locations, std::span<const double> z1,
                                                    const std::optional<std::span<const Point3>>& other,
                                                    std::span<const double> z2, const Lags& lags,
                                                    VariogramEstimator estimator,
                                                    const std::optional<Direction>& direction,
                                                    bool standardize);
ExperimentalVariogram collect_cross_variogram_pairs_at_points(
    std::span<const Point3> points, std::span<const double> z1, std::span<const Point3> other,
    std::span<const double> z2, const Lags& lags, VariogramEstimator estimator,
    const std::optional<Direction>& direction, bool standardize);

struct ClassSums {
    std::vector<LagSums> sums;
    std::vector<std::uint64_t> counts;
};
// K + 1 classes, the zero-lag class (pairs within lag_width / 2) last.
ClassSums accumulate_cross_covariance_pairs(std::span<const Point3> points, std::span<const Point3> other,
                                            std::span<const double> z1, std::span<const double> z2,
                                            const Lags& lags, const std::optional<Direction>& direction);

std::vector<ExperimentalVariogram> collect_pair_variograms_by_direction(
    const Locations& locations, std::span<const std::vector<double>> variables, std::size_t i, std::size_t j,
    const Lags& lags, VariogramEstimator estimator, std::span<const std::optional<Direction>> directions,
    bool standardize);

ExperimentalVariogram collect_downhole_variogram_pairs(std::span<const Point3> points,
                                                       std::span<const double> values,
                                                       std::span<const std::uint32_t> holes, const Lags& lags,
                                                       VariogramEstimator estimator,
                                                       const std::optional<Direction>& direction,
                                                       bool standardize);

// `frames[i]`: rows are sample i's local major, semi-major and minor axes.
ExperimentalVariogram collect_local_frame_variogram_pairs(std::span<const Point3> points,
                                                          std::span<const Matrix3> frames,
                                                          std::span<const double> values, const Lags& lags,
                                                          VariogramEstimator estimator,
                                                          const std::optional<Direction>& direction,
                                                          bool standardize);

std::vector<double> dissemination_degree(const ExperimentalVariogram& madogram,
                                         const ExperimentalVariogram& variogram);

// Upper limit on the lag classes of one call: 64 stripes each hold every class's sums.
inline constexpr std::uint64_t kMaxLagClasses = 1u << 16;
inline constexpr int kStripes = 64;

}  // namespace orvanta::variogram
