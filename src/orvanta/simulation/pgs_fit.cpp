/*
 * Fits the ranges of the latent variograms so that the indicator semivariograms a truncation rule
 * implies match experimental ones. For each trial scale factor the ranges are rescaled, turned
 * into one correlation per field at each lag, and pushed through bivariate normal rectangle
 * probabilities to give one semivariogram value per facies. The misfit, weighted by pair counts,
 * is then minimised one field at a time. The helpers keep no state between calls; the fit's own
 * working state is the current log factors and the variograms scaled by them.
 */
#include "orvanta/simulation/pgs_fit.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "orvanta/simulation/error.hpp"
#include "orvanta/transforms/normal_score.hpp"

namespace orvanta::simulation {

namespace {

constexpr double kPgsFitInf = std::numeric_limits<double>::infinity();

double phi(double x) { return transforms::standard_normal_cdf(x); }

// A region may list fewer bounds than there are fields. The fields left over are unbounded, so
// each contributes a factor of 1 to the region's probability.
Interval field_interval(const Region& r, std::size_t j) {
    return j < r.bounds.size() ? r.bounds[j] : Interval{-kPgsFitInf, kPgsFitInf};
}

// Inclusion and exclusion over the four corners gives the chance that one value falls in a and its
// partner, correlated by rho, in b.
double rectangle_probability(Interval a, Interval b, double rho) {
    const double p =
        bivariate_normal_cdf(a.second, b.second, rho) - bivariate_normal_cdf(a.first, b.second, rho) -
        bivariate_normal_cdf(a.second, b.first, rho) + bivariate_normal_cdf(a.first, b.first, rho);
    // For a tiny rectangle the four terms nearly cancel, and rounding or quadrature error can
    // leave a small negative number.
    return std::max(0.0, p);
}

// Ascending in the IEEE total order of doubles.
std::int64_t total_order_key(double v) {
    // Flipping the 63 lower bits of a negative value makes larger magnitudes sort lower: -0.0
    // becomes -1, just below the 0 of +0.0. A NaN also gets a definite place, above +infinity when
    // its sign bit is clear and below -infinity when it is set.
    const auto bits = std::bit_cast<std::int64_t>(v);
    return bits < 0 ? bits ^ std::numeric_limits<std::int64_t>::max() : bits;
}

// Entries of all facies that share one lag distance, so the implied semivariograms are computed
// once per distance and not once per entry.
struct LagGroup {
    double distance;
    struct Entry {
        std::size_t facies;
        double value;
        double weight;
    };
    std::vector<Entry> entries;
};

}  // namespace

// Adds to the independent product the integral of the density over angles from 0 to asin(rho). For
// a = b = 0 and rho = 1 the integrand is 1 throughout, the integral is 1/4, and the result is 1/4
// + 1/4 = 1/2.
double bivariate_normal_cdf(double a, double b, double rho) {
    const double base = phi(a) * phi(b);
    // With an infinite limit the product is already exact: it is 0, or the other variable's own
    // probability.
    if (std::isinf(a) || std::isinf(b) || rho == 0) return base;
    // The lower clamp stops short of -1 because the exponent divides by 1 + sin(theta), which
    // would reach 0 there.
    const double theta_max = std::asin(std::min(1.0, std::max(-0.999999999999, rho)));
    const double t = theta_max / 64;
    const bool same = a == b;
    const auto g = [&](double theta) {
        double e = a * b / (1 + std::sin(theta));
        if (!same) {
            const double c = std::cos(theta);
            e += (a - b) * (a - b) / (2 * (c * c));
        }
        return std::exp(-e);
    };
    // Simpson's rule on 64 intervals: ends weigh 1, odd points 4, even points 2. A negative rho
    // makes t negative, so the integral is subtracted.
    double s = g(0.0) + g(64 * t);
    for (int k = 1; k < 64; ++k) s += (k % 2 == 1 ? 4.0 : 2.0) * g(k * t);
    const double integral = t * s / 3 / 6.283185307179586;
    return base + integral;
}

// For each facies, the probability of being in it minus the probability that both ends of the lag
// are in it. Regions of one facies are taken as disjoint, so their probabilities add.
std::vector<double> implied_indicator_semivariograms(std::span<const Region> regions,
                                                     std::span<const double> correlations,
                                                     std::size_t n_facies) {
    std::vector<double> out(n_facies, 0.0);
    const std::size_t n = correlations.size();
    for (const Region& r : regions) {
        if (r.facies >= n_facies) continue;
        const std::size_t k = static_cast<std::size_t>(r.facies);
        double marginal = 1.0;
        for (std::size_t j = 0; j < n; ++j) {
            const Interval iv = field_interval(r, j);
            marginal *= phi(iv.second) - phi(iv.first);
        }
        out[k] += marginal;
        // Runs over ordered pairs, including r with itself, because the two ends of a lag may lie
        // in different regions of the same facies.
        for (const Region& q : regions) {
            if (q.facies != r.facies) continue;
            double both = 1.0;
            for (std::size_t j = 0; j < n; ++j)
                both *= rectangle_probability(field_interval(r, j), field_interval(q, j), correlations[j]);
            out[k] -= both;
        }
    }
    return out;
}

// Dividing by the total sill turns covariances into correlations, which requires that sill to be
// finite and positive.
std::vector<double> latent_correlations_at_lag(std::span<const variogram::Variogram> variograms, double h) {
    std::vector<double> out;
    out.reserve(variograms.size());
    for (const auto& v : variograms) out.push_back(v.covariance_at_lag(h) / v.total_sill());
    return out;
}

variogram::Variogram scale_variogram_ranges(const variogram::Variogram& v, double factor) {
    std::vector<variogram::Structure> s = v.structures();
    for (auto& st : s) st.range *= factor;
    return variogram::Variogram(v.nugget(), std::move(s), v.anisotropy());
}

std::vector<variogram::Variogram> fit_plurigaussian_variograms(
    std::span<const Region> regions, std::span<const variogram::Variogram> variograms,
    std::span<const std::optional<IndicatorExperimental>> experimental) {
    std::size_t fields = 0;
    for (const Region& r : regions) fields = std::max(fields, r.bounds.size());
    if (variograms.empty() || variograms.size() < fields)
        throw SimulationError::invalid_parameters("one variogram per latent field");

    // The position in `experimental` is the facies code. Lags are grouped by exact equality of
    // distance, so nearly equal distances form separate groups.
    std::vector<LagGroup> groups;
    for (std::size_t f = 0; f < experimental.size(); ++f) {
        if (!experimental[f]) continue;
        const IndicatorExperimental& e = *experimental[f];
        const std::size_t len = std::min({e.lags.size(), e.values.size(), e.pairs.size()});
        for (std::size_t i = 0; i < len; ++i) {
            const double d = e.lags[i], val = e.values[i];
            if (!std::isfinite(d) || !std::isfinite(val) || e.pairs[i] == 0) continue;
            auto it = std::find_if(groups.begin(), groups.end(),
                                   [&](const LagGroup& g) { return g.distance == d; });
            if (it == groups.end()) {
                groups.push_back(LagGroup{d, {}});
                // The push may have reallocated the vector and invalidated the iterator.
                it = groups.end() - 1;
            }
            it->entries.push_back({f, val, static_cast<double>(e.pairs[i])});
        }
    }
    if (groups.empty())
        throw SimulationError::insufficient_data("no experimental indicator semivariogram to fit");

    const std::size_t nv = variograms.size();
    const std::size_t n_facies = experimental.size();
    std::vector<double> theta(nv, 0.0);
    std::vector<variogram::Variogram> scaled(variograms.begin(), variograms.end());
    // Has a side effect: it leaves field j at the trial value, while the other fields keep their
    // current factors.
    const auto objective = [&](std::size_t j, double value) {
        theta[j] = value;
        scaled[j] = scale_variogram_ranges(variograms[j], std::exp(value));
        double total = 0.0;
        for (const LagGroup& g : groups) {
            const auto rho = latent_correlations_at_lag(scaled, g.distance);
            const auto implied = implied_indicator_semivariograms(regions, rho, n_facies);
            for (const auto& e : g.entries) {
                const double d = implied[e.facies] - e.value;
                total += e.weight * (d * d);
            }
        }
        return total;
    };
    // The search runs over the logarithm of the factor, from 1/50 to 50. The 25 grid points are
    // 0.326 apart, a ratio of about 1.385 between neighbouring factors.
    constexpr double lo = -3.912023005428146, hi = 3.912023005428146;
    const auto grid = [&](int i) { return lo + i * (hi - lo) / 24; };
    for (int sweep = 0; sweep < 3; ++sweep)
        for (std::size_t j = 0; j < nv; ++j) {
            int best = 0;
            std::int64_t best_key = 0;
            for (int i = 0; i <= 24; ++i) {
                const std::int64_t key = total_order_key(objective(j, grid(i)));
                // The strict comparison keeps the smallest factor among ties.
                if (i == 0 || key < best_key) {
                    best = i;
                    best_key = key;
                }
            }
            double a = grid(std::max(best - 1, 0)), b = grid(std::min(best + 1, 24));
            // Golden-section search between the grid neighbours of the best point. Each step keeps
            // 0.618 of the bracket, so 30 steps shrink a width of 0.652 to about 3.5e-7. Ties move
            // the lower end up.
            for (int it = 0; it < 30; ++it) {
                const double t = (b - a) * 0.6180339887498949;
                const double c = b - t, d = a + t;
                const double fc = objective(j, c);
                const double fd = objective(j, d);
                if (fc < fd)
                    b = d;
                else
                    a = c;
            }
            // The last trial left field j at d, so the midpoint must be stored before the next
            // field is fitted against it.
            theta[j] = (a + b) * 0.5;
            scaled[j] = scale_variogram_ranges(variograms[j], std::exp(theta[j]));
        }
    std::vector<variogram::Variogram> out;
    out.reserve(nv);
    for (std::size_t j = 0; j < nv; ++j)
        out.push_back(scale_variogram_ranges(variograms[j], std::exp(theta[j])));
    return out;
}

}  // namespace orvanta::simulation
