/*
 * Builds and solves the dense linear systems behind several kriging estimators. Drift rows come
 * first: a frame standardises the sample coordinates, and the same frame turns samples and target
 * into polynomial terms, to which covariates may be appended. The point estimators then take those
 * rows, or a plain unit border in the factorial case, fill a covariance matrix over the
 * neighbours, factor it by LU and combine the solution with the sample values. The dual form
 * instead solves once over the whole sample set and keeps the coefficients, so that each later
 * prediction is only a sum. Failures come back as error values, checked before the matrix is
 * allocated where the sizes alone decide.
 */
#include "orvanta/estimation/kriging_algebra.hpp"

#include <algorithm>
#include <cmath>
#include <new>

#include "orvanta/estimation/dense.hpp"

namespace orvanta::estimation {

// Takes mean and population standard deviation per axis. Two points at x = 8 and 12 give mean 10,
// squared deviations summing to 8, and a scale of sqrt(8 / 2) = 2.
DriftFrame DriftFrame::from_points(std::span<const Point3> pts, std::uint64_t degree) {
    DriftFrame f;
    f.degree = degree;
    // At least 1, so an empty set divides 0 by 1 and ends with no active axis instead of NaN
    // scales.
    const double n = static_cast<double>(std::max<std::size_t>(pts.size(), 1));
    for (int a = 0; a < 3; ++a) {
        double s = 0.0;
        for (const Point3& p : pts) s += p[a];
        const double mean = pts.empty() ? 0.0 : s / n;
        double ss = 0.0;
        for (const Point3& p : pts) {
            const double d = p[a] - mean;
            ss += d * d;
        }
        const double sd = std::sqrt(ss / n);
        f.mean[a] = mean;
        // An axis on which the points do not spread would give a column of zeros in the drift and
        // make the kriging system singular, so it is left out. The threshold is absolute, in
        // coordinate units.
        f.active[a] = sd > 1e-9;
        f.scale[a] = f.active[a] ? sd : 1.0;
    }
    return f;
}

// Must agree with the length of the rows drift_row_at makes, since fit_dual_kriging sizes its
// matrix from it. Any degree above 1 counts as quadratic: two active axes give 1 + 2 + 3 = 6
// terms.
std::size_t DriftFrame::term_count() const {
    const std::size_t k = std::size_t(active[0]) + active[1] + active[2];
    if (degree == 0) return 1;
    if (degree == 1) return 1 + k;
    return 1 + k + k * (k + 1) / 2;
}

// Terms run constant, linear, then products with j >= i, so each mixed term occurs once. With only
// x active, mean 10 and scale 2, a point at x = 14 has u = 2 and a degree 2 row of 1, 2, 4.
std::vector<double> drift_row_at(const DriftFrame& f, const Point3& p) {
    std::vector<double> row;
    row.reserve(f.term_count());
    row.push_back(1.0);
    double u[3];
    int axes = 0;
    // Active axes are packed to the front of u, so later indices count active axes and are not x,
    // y, z positions.
    for (int a = 0; a < 3; ++a)
        if (f.active[a]) u[axes++] = (p[a] - f.mean[a]) / f.scale[a];
    if (f.degree >= 1)
        for (int i = 0; i < axes; ++i) row.push_back(u[i]);
    if (f.degree >= 2)
        for (int i = 0; i < axes; ++i)
            for (int j = i; j < axes; ++j) row.push_back(u[i] * u[j]);
    return row;
}

std::vector<std::vector<double>> drift_rows_of_points(const DriftFrame& f, std::span<const Point3> pts) {
    std::vector<std::vector<double>> rows;
    rows.reserve(pts.size());
    for (const Point3& p : pts) rows.push_back(drift_row_at(f, p));
    return rows;
}

std::vector<Point3> points_of(std::span<const SampleRecord> records) {
    std::vector<Point3> pts;
    pts.reserve(records.size());
    for (const SampleRecord& r : records) pts.push_back(r.point());
    return pts;
}

// The frame is taken from the samples alone and reused for the target; standardising the target by
// anything else would put its terms on a different scale from the sample columns.
DriftRows build_polynomial_drift(std::span<const Point3> pts, const Point3& target, std::uint64_t degree) {
    const DriftFrame f = DriftFrame::from_points(pts, degree);
    return DriftRows{drift_rows_of_points(f, pts), drift_row_at(f, target)};
}

// The single constant term makes the drift constraint read "the weights sum to one".
DriftRows ordinary_drift_rows(std::size_t n) {
    return DriftRows{std::vector<std::vector<double>>(n, std::vector<double>{1.0}), {1.0}};
}

// Empty rows and an empty target mean p = 0: no constraint is added, and krige_point_with_drift
// returns the bare weighted sum with no mean added back.
DriftRows simple_drift_rows(std::size_t n) { return DriftRows{std::vector<std::vector<double>>(n), {}}; }

DriftRows append_covariates(DriftRows drift, std::span<const std::vector<double>> sample_covariates,
                            std::span<const double> target_covariates) {
    // Rows beyond the shorter list stay unextended. If the target did gain covariates, the
    // estimators then find such a row shorter than the target's and refuse the request.
    const std::size_t m = std::min(drift.rows.size(), sample_covariates.size());
    for (std::size_t i = 0; i < m; ++i)
        drift.rows[i].insert(drift.rows[i].end(), sample_covariates[i].begin(), sample_covariates[i].end());
    drift.target.insert(drift.target.end(), target_covariates.begin(), target_covariates.end());
    return drift;
}

namespace {

// Covariances of the neighbours with measurement error on the diagonal, into the top-left block of `a`.
void fill_covariances(DenseMatrix& a, std::span<const SampleRecord> nb, const Variogram& v) {
    for (std::size_t i = 0; i < nb.size(); ++i) {
        const Point3 pi = nb[i].point();
        for (std::size_t j = 0; j < nb.size(); ++j) a(i, j) = v.covariance_between_points(pi, nb[j].point());
        // Error variance goes on the matrix diagonal but not into the right-hand sides, so a noisy
        // sample is smoothed. With one sample at the target, no drift, covariance 1 and error
        // variance 0.25, the weight is 1 / 1.25 = 0.8.
        a(i, i) += nb[i].error_variance;
    }
}

}  // namespace

// Solves the bordered system [C F; Fᵀ 0] [w; μ] = [c; f], where the lower rows force the weighted
// drift of the samples to equal the target's drift.
Expected<KrigingResult> krige_point_with_drift(const Point3& target, std::span<const SampleRecord> nb,
                                               const DriftRows& drift, const Variogram& v) {
    const std::size_t n = nb.size();
    if (n == 0) return EstimationError::insufficient_data("no samples");
    if (drift.rows.size() != n) return EstimationError::invalid_parameters("drift/sample length mismatch");
    // The target's length sets the number of drift terms; longer sample rows are accepted and
    // their extra entries ignored.
    const std::size_t p = drift.target.size();
    for (const auto& row : drift.rows)
        if (row.size() < p) return EstimationError::invalid_parameters("drift/sample length mismatch");
    // Fewer neighbours than drift terms make the bordered matrix singular whatever rounding the LU
    // meets on the way.
    if (n < p) return EstimationError::singular_system("UK/KED matrix not invertible");
    if (auto e = dense_size_error(n + p, "UK/KED matrix")) return std::move(*e);
    DenseMatrix a(n + p);
    std::vector<double> b(n + p, 0.0);
    fill_covariances(a, nb, v);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t k = 0; k < p; ++k) a(i, n + k) = a(n + k, i) = drift.rows[i][k];
        b[i] = v.covariance_between_points(nb[i].point(), target);
    }
    for (std::size_t k = 0; k < p; ++k) b[n + k] = drift.target[k];
    LuFactors lu;
    if (!lu.factor(std::move(a))) return EstimationError::singular_system("UK/KED matrix not invertible");
    // The solve overwrites its argument, and b is still needed for the variance below.
    std::vector<double> s = b;
    lu.solve(s);
    KrigingResult r;
    r.weights.assign(s.begin(), s.begin() + n);
    double est = 0.0, wb = 0.0, o = 0.0;
    for (std::size_t i = 0; i < n; ++i) est += r.weights[i] * nb[i].value;
    // The sum of multipliers times target drift, reported as `lagrange`. With a constant drift it
    // is the multiplier itself.
    for (std::size_t k = 0; k < p; ++k) o += s[n + k] * drift.target[k];
    for (std::size_t i = 0; i < n; ++i) wb += r.weights[i] * b[i];
    const double c0 = v.total_sill();
    r.estimate = est;
    r.variance = clamp_variance(c0 - wb - o);
    r.n_samples = n;
    r.lagrange = o;
    r.support_variance = c0;
    return r;
}

// Treats the drift coefficients as uncertain, with independent priors. Their posterior mean beta
// solves (FᵀC⁻¹F + P) beta = FᵀC⁻¹z + P m, where P is the diagonal of prior precisions and m the
// prior means; the residuals from that trend are then kriged. Fewer samples than drift terms are
// not refused here, as the prior adds to the diagonal.
Expected<KrigingResult> bayesian_krige_point(const Point3& target, std::span<const SampleRecord> nb,
                                             const DriftRows& drift, const Variogram& v,
                                             std::span<const double> prior_mean,
                                             std::span<const double> prior_variance) {
    const std::size_t n = nb.size();
    if (n == 0) return EstimationError::insufficient_data("no samples");
    const std::size_t p = drift.target.size();
    if (p == 0 || prior_mean.size() != p || prior_variance.size() != p)
        return EstimationError::invalid_parameters("Bayesian kriging needs a prior of the drift dimension");
    if (drift.rows.size() != n) return EstimationError::invalid_parameters("drift/sample length mismatch");
    for (const auto& row : drift.rows)
        if (row.size() < p) return EstimationError::invalid_parameters("drift/sample length mismatch");
    if (auto e = dense_size_error(n, "Bayesian kriging matrix")) return std::move(*e);
    DenseMatrix c(n);
    fill_covariances(c, nb, v);
    std::vector<double> c0(n);
    for (std::size_t i = 0; i < n; ++i) c0[i] = v.covariance_between_points(nb[i].point(), target);
    std::vector<double> precision(p);
    // A zero or negative variance is raised to 1e-300, a precision of 1e300 that lets the prior
    // mean outweigh the data. An infinite variance gives precision 0, so that term is left to the
    // data.
    for (std::size_t k = 0; k < p; ++k) precision[k] = 1.0 / std::max(prior_variance[k], 1e-300);
    // std::max returns its first argument when that is NaN, so the floor above does not catch it;
    // a NaN variance is handled here as a zero one.
    for (std::size_t k = 0; k < p; ++k)
        if (std::isnan(prior_variance[k])) precision[k] = 1.0 / 1e-300;
    LuFactors clu;
    if (!clu.factor(std::move(c))) return EstimationError::singular_system("Bayesian C not invertible");
    // C⁻¹ F column by column and C⁻¹ z.
    std::vector<std::vector<double>> cinv_f(p, std::vector<double>(n));
    for (std::size_t k = 0; k < p; ++k) {
        for (std::size_t i = 0; i < n; ++i) cinv_f[k][i] = drift.rows[i][k];
        // The one factorisation of C serves every column of F, the values and, further down, the
        // target covariances, so clu must stay unchanged until w is solved.
        clu.solve(cinv_f[k]);
    }
    std::vector<double> cinv_z(n);
    for (std::size_t i = 0; i < n; ++i) cinv_z[i] = nb[i].value;
    clu.solve(cinv_z);
    DenseMatrix a(p);
    std::vector<double> r(p);
    for (std::size_t k = 0; k < p; ++k) {
        for (std::size_t l = 0; l < p; ++l) {
            double s = 0.0;
            for (std::size_t i = 0; i < n; ++i) s += drift.rows[i][k] * cinv_f[l][i];
            a(k, l) = s;
        }
        a(k, k) += precision[k];
        double s = 0.0;
        for (std::size_t i = 0; i < n; ++i) s += drift.rows[i][k] * cinv_z[i];
        r[k] = precision[k] * prior_mean[k] + s;
    }
    LuFactors alu;
    if (!alu.factor(a)) return EstimationError::singular_system("Bayesian posterior singular");
    std::vector<double> beta = r;
    alu.solve(beta);
    std::vector<double> e(n);
    for (std::size_t i = 0; i < n; ++i) {
        double fb = 0.0;
        for (std::size_t k = 0; k < p; ++k) fb += drift.rows[i][k] * beta[k];
        e[i] = nb[i].value - fb;
    }
    // These are simple kriging weights, applied to the residuals e. The weights returned therefore
    // do not reproduce the estimate when multiplied by the raw values; the trend at the target has
    // to be added.
    std::vector<double> w = c0;
    clu.solve(w);
    double est = 0.0;
    for (std::size_t k = 0; k < p; ++k) est += drift.target[k] * beta[k];
    double we = 0.0;
    for (std::size_t i = 0; i < n; ++i) we += w[i] * e[i];
    est += we;
    const DenseMatrix ainv = alu.inverse();
    std::vector<double> d(p);
    for (std::size_t k = 0; k < p; ++k) {
        double s = 0.0;
        for (std::size_t i = 0; i < n; ++i) s += drift.rows[i][k] * w[i];
        // The part of the target's drift that the weights do not carry. It scales the posterior
        // covariance of beta into q, the variance added because the trend is only estimated.
        d[k] = drift.target[k] - s;
    }
    double cw = 0.0;
    for (std::size_t i = 0; i < n; ++i) cw += c0[i] * w[i];
    double q = 0.0;
    for (std::size_t k = 0; k < p; ++k) {
        double s = 0.0;
        for (std::size_t l = 0; l < p; ++l) s += ainv(k, l) * d[l];
        q += d[k] * s;
    }
    KrigingResult res;
    res.weights = std::move(w);
    res.estimate = est;
    res.variance = clamp_variance(v.total_sill() - cw + q);
    res.n_samples = n;
    // This method has no multiplier to report, and NaN says so; it spreads through any arithmetic
    // done on it.
    res.lagrange = std::numeric_limits<double>::quiet_NaN();
    res.support_variance = std::numeric_limits<double>::quiet_NaN();
    return res;
}

// Estimates only the chosen components of the variogram. The matrix keeps the full covariances,
// since the data contain every component, while the right-hand side holds the covariance of the
// chosen ones alone.
Expected<KrigingResult> factorial_krige_point(const Point3& target, std::span<const SampleRecord> nb,
                                              const Variogram& v, bool nugget,
                                              std::span<const std::uint64_t> structures) {
    const std::size_t n = nb.size();
    if (n == 0) return EstimationError::insufficient_data("no samples");
    const auto& st = v.structures();
    // The nugget counts only at zero lag. Indices past the last structure are skipped, and an
    // index listed twice contributes twice.
    auto component = [&](double h) {
        double c = (nugget && h <= 0) ? v.nugget() : 0.0;
        for (std::uint64_t k : structures)
            if (k < st.size()) c += st[k].sill * (1.0 - st[k].model.normalized_gamma(h, st[k].range));
        return c;
    };
    double g = nugget ? v.nugget() : 0.0;
    for (std::uint64_t k : structures)
        if (k < st.size()) g += st[k].sill;
    if (auto e = dense_size_error(n + 1, "factorial matrix")) return std::move(*e);
    DenseMatrix a(n + 1);
    fill_covariances(a, nb, v);
    // The last entry stays zero, so with the border of ones the weights sum to zero: a constant
    // added to all values leaves the estimate unchanged, and the local mean is filtered out.
    std::vector<double> b(n + 1, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        a(i, n) = a(n, i) = 1.0;
        b[i] = component(v.lag_between_points(nb[i].point(), target));
    }
    LuFactors lu;
    if (!lu.factor(std::move(a))) return EstimationError::singular_system("factorial matrix not invertible");
    std::vector<double> s = b;
    lu.solve(s);
    KrigingResult r;
    r.weights.assign(s.begin(), s.begin() + n);
    double est = 0.0, wb = 0.0;
    for (std::size_t i = 0; i < n; ++i) est += r.weights[i] * nb[i].value;
    for (std::size_t i = 0; i < n; ++i) wb += r.weights[i] * b[i];
    r.estimate = est;
    r.variance = clamp_variance(g - wb - s[n]);
    r.n_samples = n;
    r.lagrange = std::numeric_limits<double>::quiet_NaN();
    r.support_variance = std::numeric_limits<double>::quiet_NaN();
    return r;
}

// Solves [C F; Fᵀ 0] [alpha; beta] = [z; 0], with the values on the right instead of target
// covariances, so the solution does not depend on any target.
Expected<DualKrigingModel> fit_dual_kriging(std::span<const SampleRecord> samples, const Variogram& v,
                                            std::uint64_t degree) {
    const std::size_t n = samples.size();
    if (n == 0) return EstimationError::insufficient_data("no samples");
    const std::vector<Point3> pts = points_of(samples);
    DualKrigingModel model;
    model.frame = DriftFrame::from_points(pts, degree);
    const std::size_t p = model.frame.term_count();
    if (n < p) return EstimationError::singular_system("dual system not invertible");
    // The LU works on one copy of the matrix: n + p squared doubles, plus the permutation and vectors.
    if (auto e = dense_size_error(n + p, "dual kriging system", 4 * 8 * (n + p))) return std::move(*e);
    // The size check works from an estimate, so an allocation can still fail; it is then reported
    // as an error value like the others.
    try {
        const auto f = drift_rows_of_points(model.frame, pts);
        DenseMatrix a(n + p);
        fill_covariances(a, samples, v);
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t k = 0; k < p; ++k) a(i, n + k) = a(n + k, i) = f[i][k];
        // The entries below the values stay zero, which makes alpha orthogonal to every drift
        // column.
        std::vector<double> s(n + p, 0.0);
        for (std::size_t i = 0; i < n; ++i) s[i] = samples[i].value;
        LuFactors lu;
        if (!lu.factor(std::move(a))) return EstimationError::singular_system("dual system not invertible");
        lu.solve(s);
        model.alpha.assign(s.begin(), s.begin() + n);
        model.beta.assign(s.begin() + n, s.end());
    } catch (const std::bad_alloc&) {
        return EstimationError::invalid_parameters("not enough memory for the dual kriging system of " +
                                                   std::to_string(n + p) + " x " + std::to_string(n + p) +
                                                   " entries");
    }
    // Samples and variogram are referred to, not copied: both must outlive the model, and changing
    // them after the fit would break the match with alpha and beta.
    model.samples = samples;
    model.variogram = &v;
    return model;
}

// Sums alpha times the covariance to each sample, then adds the drift in the frame stored at
// fitting. It yields no variance. On a default-constructed model both sums are empty, so the null
// variogram is not read and the result is 0.
double DualKrigingModel::predict(const Point3& x) const {
    double c = 0.0;
    const std::size_t m = std::min(alpha.size(), samples.size());
    for (std::size_t i = 0; i < m; ++i) c += alpha[i] * variogram->covariance_between_points(samples[i].point(), x);
    const std::vector<double> r = drift_row_at(frame, x);
    double d = 0.0;
    for (std::size_t k = 0; k < std::min(beta.size(), r.size()); ++k) d += beta[k] * r[k];
    return c + d;
}

}  // namespace orvanta::estimation
