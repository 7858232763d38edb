/*
 * Draws spatially correlated resamples of a data set and reports the mean, quantiles and
 * proportions at or above cutoffs for each. run_spatial_bootstrap checks the input, sorts the
 * values beside their cumulative weight shares and factorises the correlation matrix once.
 * bootstrap_realization then turns independent normals into correlated ones, maps each to a
 * probability and reads a value off the weighted distribution. Realizations share one read-only
 * context and seed their own generator from the base seed and their index, so the order in which
 * they run does not affect the result.
 */
#include "orvanta/transforms/bootstrap.hpp"

#include <Eigen/Cholesky>
#include <Eigen/Core>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <numeric>

#include "orvanta/base/random.hpp"
#include "orvanta/base/scaling.hpp"
#include "orvanta/transforms/error.hpp"
#include "orvanta/transforms/numeric.hpp"
#include "orvanta/transforms/normal_score.hpp"
#include "orvanta/variogram/model.hpp"

namespace orvanta::transforms {
namespace {

// Dividing by the sill turns covariances into correlations, so the same jitter steps suit data of
// any variance. Each task writes one column only, which keeps the parallel loop free of shared
// writes.
void fill_correlation(double* a, std::span<const Point3> coords, std::size_t n, const variogram::Variogram& v,
                      double sill, double jitter) {
    tbb::parallel_for(std::size_t{0}, n, [&](std::size_t j) {
        double* col = a + j * n;
        for (std::size_t i = 0; i < n; ++i) col[i] = v.covariance_between_points(coords[i], coords[j]) / sill;
        col[j] += jitter;
    });
}

}  // namespace

std::vector<double> correlation_cholesky_factor(std::span<const Point3> coords, std::size_t n,
                                                const variogram::Variogram& variogram, double total_sill,
                                                std::uint64_t max_bytes) {
    const std::uint64_t nn = n;
    // Dividing instead of multiplying keeps the test itself from wrapping around; the zero check
    // avoids a division by zero.
    if (nn != 0 && nn > std::numeric_limits<std::uint64_t>::max() / nn / sizeof(double))
        throw TransformError::invalid_parameters("too many samples for the data correlation matrix");
    const std::uint64_t bytes = nn * nn * sizeof(double);
    if (bytes > max_bytes)
        throw TransformError::invalid_parameters("the data correlation matrix of " + std::to_string(n) +
                                                 " samples needs " + std::to_string(bytes) +
                                                 " bytes, more than the " + std::to_string(max_bytes) + " allowed");
    std::vector<double> a;
    try {
        a.resize(n * n);
    } catch (const std::bad_alloc&) {
        throw TransformError::invalid_parameters("not enough memory for the data correlation matrix");
    }
    for (double jitter : {0.0, 1e-10, 1e-8, 1e-6, 1e-4}) {
        // The matrix is refilled on each attempt because the factorisation overwrites it, even
        // when it fails.
        fill_correlation(a.data(), coords, n, variogram, total_sill, jitter);
        Eigen::Map<Eigen::MatrixXd> m(a.data(), static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(n));
        // LLT over an Eigen::Ref works inside the buffer of a, so no second N × N matrix is
        // allocated and max_bytes holds.
        Eigen::LLT<Eigen::Ref<Eigen::MatrixXd>> llt(m);
        bool ok = llt.info() == Eigen::Success;
        // A NaN pivot passes the library's test; it shows on the diagonal.
        for (std::size_t j = 0; ok && j < n; ++j) ok = a[j * n + j] > 0.0;
        if (!ok) continue;
        // LLT writes the lower triangle only; the upper one still holds correlations and is
        // cleared so that the buffer is the factor itself.
        for (std::size_t j = 0; j < n; ++j)
            for (std::size_t i = 0; i < j; ++i) a[j * n + i] = 0.0;
        return a;
    }
    throw TransformError::fitting_failed("the data correlation matrix is not positive definite (duplicate locations?)");
}

RealizationSummary bootstrap_realization(const BootstrapContext& c, std::uint64_t k) {
    const std::size_t n = c.n;
    random::Rng rng(random::item_seed(c.seed, k));
    std::vector<double> z(n), y(n, 0.0);
    for (auto& v : z) v = rng.standard_normal();
    // Computes y = L z column by column, which reads memory in sequence; starting at i = j skips
    // the zeros above the diagonal.
    for (std::size_t j = 0; j < n; ++j) {
        const double* col = c.factor.data() + j * n;
        const double zj = z[j];
        for (std::size_t i = j; i < n; ++i) y[i] += col[i] * zj;
    }
    std::vector<double> s(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double p = standard_normal_cdf(y[i]);
        // Finds the first value whose cumulative share reaches p. With shares 0.25, 0.5, 0.75, 1
        // and p = 0.6 that is index 2. A value of zero weight repeats the share before it and is
        // passed over.
        const std::size_t m = static_cast<std::size_t>(
            std::lower_bound(c.cumulative_weights.begin(), c.cumulative_weights.end(), p) - c.cumulative_weights.begin());
        // Rounding can leave the last share just below 1, and a p above it would index one past
        // the end.
        s[i] = c.sorted_values[std::min(m, n - 1)];
    }
    // Both the quantiles and the binary search for the cutoffs need ascending order.
    std::sort(s.begin(), s.end());
    RealizationSummary r;
    double sum = 0.0;
    for (double v : s) sum += v;
    r.mean = sum / static_cast<double>(n);
    for (double q : c.quantiles) {
        // Interpolates linearly at position (n - 1) * q: for values 1, 2, 3 and q = 0.25 the
        // position is 0.5 and the result 1.5. At q = 1 there is no upper neighbour, so the last
        // value is taken as it is.
        const double a = static_cast<double>(n - 1) * q;
        const auto i = static_cast<std::size_t>(std::floor(a));
        r.quantiles.push_back(i + 1 < n ? s[i] + (s[i + 1] - s[i]) * (a - static_cast<double>(i)) : s[i]);
    }
    for (double t : c.cutoffs) {
        // lower_bound counts the values strictly below t, so a value equal to the cutoff counts
        // towards the proportion.
        const auto below = static_cast<std::size_t>(std::lower_bound(s.begin(), s.end(), t) - s.begin());
        r.proportions.push_back(static_cast<double>(n - below) / static_cast<double>(n));
    }
    return r;
}

BootstrapResult run_spatial_bootstrap(std::span<const Point3> coords, std::span<const double> values,
                                      std::optional<std::span<const double>> weights,
                                      const variogram::Variogram& variogram, std::uint64_t n_real, std::uint64_t seed,
                                      std::span<const double> quantiles, std::span<const double> cutoffs,
                                      std::uint64_t max_bytes) {
    const std::size_t n = values.size();
    if (n == 0) throw TransformError::insufficient_data("no samples");
    if (coords.size() != n) throw TransformError::invalid_parameters("coords and values differ in length");
    for (double v : values)
        if (!std::isfinite(v)) throw TransformError::invalid_parameters("values must be finite");
    double total = static_cast<double>(n);
    // The cumulative shares are ratios to the total, taken over the power of two that brings the largest
    // weight near 1, which changes no bit of them: a total past the float range would make every share 0.
    int e = 0;
    if (weights) {
        // Called for its check alone; the total is summed again from the scaled weights below.
        checked_weight_sum(*weights, n, "weights must match values, be >= 0 and sum above 0");
        e = scale_exponent(*weights);
        total = 0.0;
        for (double w : *weights) total += std::ldexp(w, -e);
    }
    for (double q : quantiles)
        if (!(q >= 0.0 && q <= 1.0)) throw TransformError::invalid_parameters("quantiles must be within [0, 1]");
    for (double t : cutoffs)
        if (std::isnan(t)) throw TransformError::invalid_parameters("cutoffs must not be NaN");
    const double sill = variogram.total_sill();
    // The sill divides every covariance, so a model without a finite, positive one has no
    // correlation matrix.
    if (!variogram.has_finite_sill() || !(std::isfinite(sill) && sill > 0.0))
        throw TransformError::invalid_parameters("the variogram needs a finite, positive sill");

    std::vector<std::uint32_t> order(n);
    std::iota(order.begin(), order.end(), 0u);
    // Indices are sorted rather than values, so that each weight can be looked up beside its value
    // afterwards.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return total_key(values[a]) < total_key(values[b]); });
    std::vector<double> sorted(n), cum(n);
    double run = 0.0;
    for (std::size_t j = 0; j < n; ++j) {
        sorted[j] = values[order[j]];
        run += (weights ? std::ldexp((*weights)[order[j]], -e) : 1.0) / total;
        cum[j] = run;
    }
    const std::vector<double> factor = correlation_cholesky_factor(coords, n, variogram, sill, max_bytes);
    // The context holds spans into factor, sorted and cum, which must therefore outlive the
    // parallel loop.
    BootstrapContext ctx{seed, n, factor, sorted, cum, quantiles, cutoffs};
    std::vector<RealizationSummary> summaries(n_real);
    // Each task writes only its own preallocated slot, so the results stay in index order without
    // locking.
    tbb::parallel_for(std::uint64_t{0}, n_real, [&](std::uint64_t k) { summaries[k] = bootstrap_realization(ctx, k); });
    BootstrapResult out;
    for (auto& s : summaries) {
        out.means.push_back(s.mean);
        out.quantiles.push_back(std::move(s.quantiles));
        out.proportions.push_back(std::move(s.proportions));
    }
    return out;
}

}  // namespace orvanta::transforms
