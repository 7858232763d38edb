#include "orvanta/transforms/detrend.hpp"

#include <Eigen/Core>
#include <Eigen/SVD>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "orvanta/core/grid.hpp"
#include "orvanta/transforms/error.hpp"
#include "orvanta/transforms/tree.hpp"

namespace orvanta::transforms {

std::vector<double> polynomial_trend_basis(const Point3& p, std::uint32_t degree) {
    const double x = p[0], y = p[1], z = p[2];
    if (degree == 0) return {1.0};
    if (degree == 1) return {1.0, x, y, z};
    return {1.0, x, y, z, x * x, y * y, z * z, x * y, x * z, y * z};
}

double evaluate_polynomial_trend(const Trend& trend, const Point3& p) noexcept {
    const std::vector<double> basis = polynomial_trend_basis(p, trend.degree);
    const std::size_t m = std::min(basis.size(), trend.coeffs.size());
    double sum = -0.0;
    for (std::size_t k = 0; k < m; ++k) sum += basis[k] * trend.coeffs[k];
    return sum;
}

void check_trend_coefficients(std::span<const double> coeffs) {
    for (double c : coeffs)
        if (!std::isfinite(c))
            throw TransformError::fitting_failed("SVD solve failed: non-finite coefficients");
}

std::pair<Trend, std::vector<double>> fit_polynomial_trend(std::span<const Point3> coords,
                                                           std::span<const double> values, std::uint32_t degree) {
    if (coords.size() != values.size()) throw TransformError::invalid_parameters("length mismatch");
    if (degree > 2) throw TransformError::invalid_parameters("degree must be 0, 1, or 2");
    const std::size_t h = degree == 0 ? 1 : degree == 1 ? 4 : 10;
    const std::size_t n = values.size();
    if (n < h)
        throw TransformError::insufficient_data("need ≥ " + std::to_string(h) + " samples for degree " +
                                                std::to_string(degree));
    Eigen::MatrixXd a(n, h);
    Eigen::VectorXd b(n);
    for (std::size_t i = 0; i < n; ++i) {
        auto row = polynomial_trend_basis(coords[i], degree);
        for (std::size_t j = 0; j < h; ++j) a(i, j) = row[j];
        b(i) = values[i];
    }
    Eigen::JacobiSVD<Eigen::MatrixXd> svd(a, Eigen::ComputeThinU | Eigen::ComputeThinV);
    // The library leaves its factors unset on a non-finite matrix; its solve would look like a fit.
    if (svd.info() != Eigen::Success)
        throw TransformError::fitting_failed("SVD solve failed: the coordinates are not finite");
    const Eigen::VectorXd s = svd.singularValues();
    Eigen::VectorXd ub = svd.matrixU().transpose() * b;
    for (Eigen::Index k = 0; k < s.size(); ++k) ub(k) = s(k) > 1e-12 ? ub(k) / s(k) : 0.0;
    const Eigen::VectorXd x = svd.matrixV() * ub;
    check_trend_coefficients(std::span<const double>(x.data(), static_cast<std::size_t>(x.size())));
    Trend t;
    t.degree = degree;
    t.coeffs.assign(x.data(), x.data() + x.size());
    std::vector<double> residuals(n);
    for (std::size_t i = 0; i < n; ++i) residuals[i] = values[i] - evaluate_polynomial_trend(t, coords[i]);
    return {std::move(t), std::move(residuals)};
}

Point3 KernelSearchFrame::transform(const Point3& p) const noexcept {
    auto dot = [&](int col) { return p[0] * axes[col] + p[1] * axes[3 + col] + p[2] * axes[6 + col]; };
    return {dot(0), dot(1) / ratios[0], dot(2) / ratios[1]};
}

KernelSearchFrame build_kernel_search_frame(std::span<const Point3> locations, const std::array<double, 3>& rotation,
                                            const std::array<double, 2>& ratios) {
    const core::Mat3 axes = core::anisotropy_rotation_matrix(rotation[0], rotation[1], rotation[2]);
    KernelSearchFrame probe{{}, KdTree(std::span<const double>{}), axes, ratios};
    std::vector<double> t;
    t.reserve(3 * locations.size());
    for (const auto& p : locations) {
        const Point3 q = probe.transform(p);
        t.insert(t.end(), q.begin(), q.end());
    }
    KdTree tree = build_tree(t);
    return KernelSearchFrame{std::move(t), std::move(tree), axes, ratios};
}

std::optional<std::vector<double>> kernel_smooth_at(const KernelSearchFrame& frame, const Point3& q, double h,
                                                    std::span<const std::vector<double>> values,
                                                    std::span<const double> weights,
                                                    std::optional<std::size_t> left_out) {
    std::vector<KdHit> hits;
    const double p[3] = {q[0], q[1], q[2]};
    // Put in index order below: the tree need not order them by distance.
    try {
        frame.tree.within_unordered(p, (4.0 * h) * (4.0 * h), hits);
    } catch (const KdTreeReach&) {
        refuse_far_points("coords");  // only a bandwidth whose square overflows reaches that far
    }
    std::sort(hits.begin(), hits.end(), [](const KdHit& a, const KdHit& b) { return a.index < b.index; });
    const std::size_t cols = values.empty() ? 0 : values[0].size();
    // The weights are taken over the power of two that brings the largest within reach into [1, 2):
    // the sums of weights near the top of the float range cannot overflow, and weights far below the
    // largest of all cannot all vanish where only they reach, since the largest kernel here is at
    // least exp(-8) times a weight of 1 or more. A power of two scales every product and sum exactly,
    // so the average, a ratio of such sums, keeps every bit of the unscaled one.
    double largest = 0.0;
    for (const KdHit& hit : hits)
        if (!(left_out && hit.index == *left_out)) largest = std::max(largest, weights[hit.index]);
    const int e = largest > 0.0 ? std::ilogb(largest) : 0;
    std::vector<double> sum(cols, 0.0);
    double wsum = 0.0;
    for (const KdHit& hit : hits) {
        if (left_out && hit.index == *left_out) continue;
        const double k = std::exp(-0.5 * hit.d2 / (h * h)) * std::ldexp(weights[hit.index], -e);
        for (std::size_t c = 0; c < cols; ++c) sum[c] += k * values[hit.index][c];
        wsum += k;
    }
    if (!(wsum > 0.0)) return std::nullopt;
    for (double& s : sum) s /= wsum;
    return sum;
}

double leave_one_out_score(const KernelSearchFrame& frame, double h, std::span<const std::vector<double>> values,
                           std::span<const double> weights, std::span<const double> summable,
                           std::span<const double> global_means) {
    const std::size_t n = values.size();
    std::vector<double> terms(n);
    tbb::parallel_for(std::size_t{0}, n, [&](std::size_t i) {
        const Point3 q = {frame.transformed[3 * i], frame.transformed[3 * i + 1], frame.transformed[3 * i + 2]};
        auto est = kernel_smooth_at(frame, q, h, values, weights, i);
        std::span<const double> m = est ? std::span<const double>(*est) : global_means;
        double s = 0.0;
        for (std::size_t c = 0; c < values[i].size(); ++c) {
            const double d = values[i][c] - m[c];
            s += d * d;
        }
        terms[i] = summable[i] * s;
    });
    double total = 0.0, wsum = 0.0;
    for (double t : terms) total += t;
    for (double w : summable) wsum += w;
    return total / wsum;
}

namespace {

// The weights times the power of two that brings the largest into [1, 2), for the sums over all samples
// (the global mean and the leave-one-out score): sums of weights near the top of the float range would
// overflow, and products of weights near the bottom would round in the subnormal range or vanish, so
// equal tiny weights would not answer as no weights do. A power of two scales every product and sum
// exactly, so these ratios of sums keep every bit. Weights that underflow here are negligible beside
// the largest.
std::vector<double> summable_weights(std::span<const double> weights) {
    double largest = 0.0;
    for (double w : weights) largest = std::max(largest, w);
    std::vector<double> out(weights.begin(), weights.end());
    if (!(largest > 0.0) || !std::isfinite(largest)) return out;
    const int e = std::ilogb(largest);
    for (double& w : out) w = std::ldexp(w, -e);
    return out;
}

}  // namespace

KernelTrend fit_kernel_trend(std::span<const Point3> coords, std::span<const std::vector<double>> values,
                             std::optional<std::span<const double>> weights, std::span<const double> bandwidths,
                             const std::array<double, 3>& rotation, const std::array<double, 2>& ratios) {
    const std::size_t n = coords.size();
    if (n == 0) throw TransformError::insufficient_data("no samples");
    if (values.size() != n || (weights && weights->size() != n))
        throw TransformError::invalid_parameters("one row of values and one weight per sample");
    const std::size_t cols = values[0].size();
    bool finite = cols > 0;
    for (const auto& row : values) {
        finite = finite && row.size() == cols;
        for (double v : row) finite = finite && std::isfinite(v);
    }
    if (!finite) throw TransformError::invalid_parameters("values must be finite, as many per sample");
    std::vector<double> w(n, 1.0);
    if (weights) {
        double sum = 0.0;
        bool bad = false;
        for (std::size_t i = 0; i < n; ++i) {
            w[i] = (*weights)[i];
            bad |= !std::isfinite(w[i]) || w[i] < 0.0;
            sum += w[i];
        }
        if (bad || !(sum > 0.0))
            throw TransformError::invalid_parameters("weights must be finite, non-negative and not all zero");
    }
    // A fit needs at least one candidate: an empty list is refused like a bad one.
    bool bw_ok = !bandwidths.empty();
    for (double h : bandwidths) bw_ok = bw_ok && std::isfinite(h) && h > 0.0;
    if (!bw_ok) throw TransformError::invalid_parameters("bandwidths must be positive");
    bool shape_ok = true;
    for (double r : ratios) shape_ok = shape_ok && std::isfinite(r) && r > 0.0;
    for (double a : rotation) shape_ok = shape_ok && std::isfinite(a);
    if (!shape_ok) throw TransformError::invalid_parameters("ratios must be positive and angles finite");

    const KernelSearchFrame frame = build_kernel_search_frame(coords, rotation, ratios);
    const std::vector<double> ws = summable_weights(w);
    double W = 0.0;
    for (double x : ws) W += x;
    std::vector<double> means(cols, 0.0);
    for (std::size_t c = 0; c < cols; ++c) {
        double s = 0.0;
        for (std::size_t k = 0; k < n; ++k) s += ws[k] * values[k][c];
        means[c] = s / W;
    }
    KernelTrend t;
    t.bandwidths.assign(bandwidths.begin(), bandwidths.end());
    std::size_t best = 0;
    for (std::size_t b = 0; b < bandwidths.size(); ++b) {
        t.scores.push_back(leave_one_out_score(frame, bandwidths[b], values, w, ws, means));
        if (t.scores[b] < t.scores[best]) best = b;
    }
    t.bandwidth = bandwidths[best];
    t.rotation = rotation;
    t.ratios = ratios;
    t.locations.assign(coords.begin(), coords.end());
    t.values.assign(values.begin(), values.end());
    t.weights = std::move(w);
    return t;
}

std::vector<std::optional<std::vector<double>>> evaluate_kernel_trend(const KernelTrend& trend,
                                                                      std::span<const Point3> targets) {
    bool rows_ok = trend.values.size() == trend.locations.size() && trend.weights.size() == trend.locations.size();
    for (const auto& row : trend.values) rows_ok = rows_ok && row.size() == trend.values[0].size();
    if (!rows_ok)
        throw TransformError::invalid_parameters("a kernel trend needs one row of values and one weight per location");
    const KernelSearchFrame frame = build_kernel_search_frame(trend.locations, trend.rotation, trend.ratios);
    std::vector<std::optional<std::vector<double>>> out(targets.size());
    tbb::parallel_for(std::size_t{0}, targets.size(), [&](std::size_t i) {
        out[i] = kernel_smooth_at(frame, frame.transform(targets[i]), trend.bandwidth, trend.values,
                                  trend.weights, std::nullopt);
    });
    return out;
}

}  // namespace orvanta::transforms
