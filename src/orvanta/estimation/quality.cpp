/*
 * Measures how good kriging estimates are, from the solved system or from known true values. One
 * part derives slope and efficiency from a finished kriging result; another gets the same two
 * numbers for every neighbour count out of a single factorisation, and the resulting list is what
 * the calibrated count is searched in. The comparison of estimates with truths stands apart and
 * needs only two lists of equal length.
 */
#include "orvanta/estimation/quality.hpp"

#include <cmath>
#include <limits>
#include <string>

#include "orvanta/estimation/dense.hpp"

namespace orvanta::estimation {

namespace {
constexpr double kQualityNaN = std::numeric_limits<double>::quiet_NaN();

// Lower Cholesky factor of a dense row-major k x k matrix in place; false on a pivot that is not > 0.
bool cholesky(std::vector<double>& a, std::size_t k) {
    // Column j uses only the columns to its left, so the leading k x k block of the factor is the
    // factor of the leading block of the matrix. nested_kriging_quality depends on this.
    for (std::size_t j = 0; j < k; ++j) {
        double p = a[j * k + j];
        for (std::size_t m = 0; m < j; ++m) p -= a[j * k + m] * a[j * k + m];
        // Written as a negation so that a NaN pivot is refused too.
        if (!(p > 0)) return false;
        const double d = std::sqrt(p);
        a[j * k + j] = d;
        for (std::size_t i = j + 1; i < k; ++i) {
            double t = a[i * k + j];
            for (std::size_t m = 0; m < j; ++m) t -= a[i * k + m] * a[j * k + m];
            a[i * k + j] = t / d;
        }
        for (std::size_t i = 0; i < j; ++i) a[i * k + j] = 0.0;
    }
    return true;
}
}  // namespace

double negative_weight_sum(std::span<const double> weights) {
    if (weights.empty()) return kQualityNaN;
    // Negative zero is the neutral start of a sum: without a negative weight the result stays
    // -0.0. A NaN weight fails the test below and is skipped.
    double s = -0.0;
    for (double w : weights)
        if (w < 0) s += w;
    return s;
}

QualityMeasures quality_measures(const KrigingResult& r) {
    const double bv = r.support_variance, s2 = r.variance, mu = r.lagrange;
    QualityMeasures q;
    // With this sign of the multiplier, bv - s2 - mu is the covariance of estimate and truth and
    // bv - s2 - 2 mu the variance of the estimate; the slope is their ratio. For bv = 1, s2 = 0.4
    // and mu = -0.1 the slope is 0.7 / 0.8 = 0.875 and the efficiency 0.6.
    q.efficiency = (bv - s2) / bv;
    q.slope = (bv - s2 - mu) / (bv - s2 - 2 * mu);
    q.estimate_variance = bv - s2 - 2 * mu;
    q.negative_weight_sum = negative_weight_sum(r.weights);
    return q;
}

std::vector<std::optional<QualityEntry>> nested_kriging_quality(std::span<const SampleRecord> nb,
                                                                const Variogram& v, std::span<const double> c0,
                                                                const DriftRows& drift, double bv) {
    const std::size_t n = nb.size();
    const std::size_t p = drift.target.size();
    std::vector<std::optional<QualityEntry>> out(n);
    if (drift.rows.size() < n || c0.size() < n) return out;
    // Asked before the n x n matrix is allocated; 8 * n * (p + 1) is the size in bytes of y and
    // yf.
    if (dense_size_error(n, "calibration matrix", 8 * n * (p + 1))) return out;
    std::vector<double> l(n * n);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < n; ++j) l[i * n + j] = v.covariance_between_points(nb[i].point(), nb[j].point());
        l[i * n + i] += nb[i].error_variance;
    }
    if (!cholesky(l, n)) return out;
    // y = L⁻¹ c0 and Y = L⁻¹ F by forward substitution.
    std::vector<double> y(n), yf(n * p);
    for (std::size_t i = 0; i < n; ++i) {
        const double d = l[i * n + i];
        if (d == 0.0) return out;
        double s = c0[i];
        for (std::size_t m = 0; m < i; ++m) s -= l[i * n + m] * y[m];
        y[i] = s / d;
        for (std::size_t k = 0; k < p; ++k) {
            // A drift row shorter than the target counts as zero in its missing terms.
            double t = k < drift.rows[i].size() ? drift.rows[i][k] : 0.0;
            for (std::size_t m = 0; m < i; ++m) t -= l[i * n + m] * yf[m * p + k];
            yf[i * p + k] = t / d;
        }
    }
    // Running sums over the rows: s = c0ᵀC⁻¹c0, g = FᵀC⁻¹F and gv = FᵀC⁻¹c0. Row i of y and yf
    // depends on the first i + 1 samples only, so after row i the sums are those of kriging with
    // just these samples.
    double s = 0.0;
    std::vector<double> g(p * p, 0.0), gv(p, 0.0), gl(p * p), mu(p);
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t k = i + 1;
        s += y[i] * y[i];
        for (std::size_t a = 0; a < p; ++a) {
            for (std::size_t b = 0; b < p; ++b) g[a * p + b] += yf[i * p + a] * yf[i * p + b];
            gv[a] += y[i] * yf[i * p + a];
        }
        double u = s, q = 0.0;
        if (p > 0) {
            // Fewer samples than drift terms leave g singular. The sums above are already updated,
            // so skipping this size does not disturb the later ones.
            if (k < p) continue;
            // The factorisation overwrites its input, and g must go on accumulating.
            gl = g;
            if (!cholesky(gl, p)) continue;
            double dmin = gl[0], dmax = gl[0];
            for (std::size_t a = 1; a < p; ++a) {
                dmin = std::min(dmin, gl[a * p + a]);
                dmax = std::max(dmax, gl[a * p + a]);
            }
            // Refuses nearly dependent drift terms. The diagonal of the factor holds square roots,
            // so 1e-7 here means a ratio of about 1e-14 between pivots of g.
            if (dmin <= 1e-7 * dmax) continue;
            // Solves g mu = gv - target, forwards with the factor and then backwards with its
            // transpose, in the same vector.
            for (std::size_t a = 0; a < p; ++a) {
                double t = gv[a] - drift.target[a];
                for (std::size_t m = 0; m < a; ++m) t -= gl[a * p + m] * mu[m];
                mu[a] = t / gl[a * p + a];
            }
            for (std::size_t a = p; a-- > 0;) {
                double t = mu[a];
                for (std::size_t m = a + 1; m < p; ++m) t -= gl[m * p + a] * mu[m];
                mu[a] = t / gl[a * p + a];
            }
            double mg = 0.0, mf = 0.0;
            for (std::size_t a = 0; a < p; ++a) {
                mg += mu[a] * gv[a];
                mf += mu[a] * drift.target[a];
            }
            // u is the covariance of estimate and truth, u - q the variance of the estimate and u
            // + q the support variance less the kriging variance. For u = 0.6, q = -0.1 and bv = 1
            // the entry is slope 0.6 / 0.7 and efficiency 0.5. Without drift q is 0 and the slope
            // 1.
            u = s - mg;
            q = mf;
        }
        out[i] = QualityEntry{u / (u - q), (u + q) / bv};
    }
    return out;
}

std::pair<std::uint64_t, bool> calibrated_sample_count(Calibration::Kind kind, double target,
                                                       std::uint64_t min_samples,
                                                       std::span<const std::optional<QualityEntry>> entries,
                                                       std::uint64_t n) {
    // Starts at 1 even for a minimum of 0, because size k is stored at k - 1.
    for (std::uint64_t k = std::max<std::uint64_t>(min_samples, 1); k <= n && k <= entries.size(); ++k) {
        const auto& e = entries[k - 1];
        if (!e) continue;
        const double measure = kind == Calibration::Kind::Slope ? e->slope : e->efficiency;
        // A NaN measure or target never passes this test, so the search moves on.
        if (measure >= target) return {k, true};
    }
    return {n, false};
}

Expected<Comparison> compare_estimates(std::span<const double> est, std::span<const double> truth) {
    if (est.size() != truth.size())
        return EstimationError::invalid_parameters(std::to_string(est.size()) + " estimates for " +
                                                   std::to_string(truth.size()) + " true values");
    std::vector<std::pair<double, double>> pairs;
    // One non-finite side drops the whole pair, and c.n reports how many were kept.
    for (std::size_t i = 0; i < est.size(); ++i)
        if (std::isfinite(est[i]) && std::isfinite(truth[i])) pairs.push_back({est[i], truth[i]});
    Comparison c;
    c.n = pairs.size();
    if (pairs.empty()) {
        c.mean_error = c.rmse = c.correlation = c.slope = kQualityNaN;
        return c;
    }
    const double n = static_cast<double>(pairs.size());
    double se = 0.0, st = 0.0;
    for (const auto& [e, t] : pairs) {
        se += e;
        st += t;
    }
    const double me = se / n, mt = st / n;
    double see = 0.0, stt = 0.0, set = 0.0, sse = 0.0;
    for (const auto& [e, t] : pairs) {
        see += (e - me) * (e - me);
        stt += (t - mt) * (t - mt);
        set += (e - me) * (t - mt);
        sse += (e - t) * (e - t);
    }
    // Positive where the estimates are too high on average.
    c.mean_error = me - mt;
    c.rmse = std::sqrt(sse / n);
    c.correlation = set / std::sqrt(see * stt);
    // The slope of the truth regressed on the estimate. A single pair has no spread, so this and
    // the correlation become 0 / 0, NaN.
    c.slope = set / see;
    return c;
}

}  // namespace orvanta::estimation
