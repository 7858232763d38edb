/*
 * Fits and evaluates a scalar field by dual kriging from point values and directional derivatives,
 * with the variogram's covariance as the kernel. The fit validates the input, builds one symmetric
 * system of value, derivative and drift rows, and splits the solution into three weight lists.
 * Evaluation repeats the same covariance expressions against the stored points, so a sign or
 * scaling changed in the assembly must change in value and gradient as well. Lags are measured
 * after the anisotropy transform, drift coordinates relative to the stored centre and scale.
 */
#include "orvanta/modeling/potential_field.hpp"

#include <Eigen/Dense>
#include <cmath>
#include <string>

#include "orvanta/modeling/dense_solve.hpp"
#include "orvanta/modeling/error.hpp"

namespace orvanta::modeling {

namespace {

Point3 mul(const Mat3& a, const Point3& v) noexcept {
    return {a[0][0] * v[0] + a[0][1] * v[1] + a[0][2] * v[2], a[1][0] * v[0] + a[1][1] * v[1] + a[1][2] * v[2],
            a[2][0] * v[0] + a[2][1] * v[1] + a[2][2] * v[2]};
}
// Product with the transpose, which carries a gradient from transformed space back to the original
// coordinates.
Point3 mul_t(const Mat3& a, const Point3& v) noexcept {
    return {a[0][0] * v[0] + a[1][0] * v[1] + a[2][0] * v[2], a[0][1] * v[0] + a[1][1] * v[1] + a[2][1] * v[2],
            a[0][2] * v[0] + a[1][2] * v[1] + a[2][2] * v[2]};
}
double dot(const Point3& a, const Point3& b) noexcept { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
Point3 sub(const Point3& a, const Point3& b) noexcept { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }

// H(u) v for the covariance Hessian at the scaled lag vector u.
Point3 hessian_times(const variogram::Variogram& vg, const Point3& u, const Point3& v) noexcept {
    const double r = std::sqrt(dot(u, u));
    // At zero lag there is no direction n. For a smooth covariance slope / r tends to the
    // curvature, so the Hessian becomes the curvature times the identity.
    if (!(r > 0.0)) {
        const double c2 = vg.covariance_curvature_at_lag(0.0);
        return {c2 * v[0], c2 * v[1], c2 * v[2]};
    }
    const Point3 n{u[0] / r, u[1] / r, u[2] / r};
    // Curvature acts along the lag direction and slope / r across it; v is split into those two
    // parts.
    const double c1r = vg.covariance_slope_at_lag(r) / r, c2 = vg.covariance_curvature_at_lag(r);
    const double nv = dot(n, v);
    return {c2 * n[0] * nv + c1r * (v[0] - n[0] * nv), c2 * n[1] * nv + c1r * (v[1] - n[1] * nv),
            c2 * n[2] * nv + c1r * (v[2] - n[2] * nv)};
}

// Covariance between the field at p and its derivative at q along d.
double value_derivative_covariance(const variogram::Variogram& vg, const Mat3& a, const Point3& p, const Point3& q,
                                   const Point3& d) noexcept {
    const Point3 ad = mul(a, sub(p, q));
    const double r2 = dot(ad, ad);
    // A differentiable covariance is flat at zero lag, so the term vanishes; returning early also
    // avoids dividing by zero.
    if (r2 == 0.0) return 0.0;
    const double r = std::sqrt(r2);
    // The minus sign comes from differentiating with respect to q, which enters the lag as p - q.
    return -(vg.covariance_slope_at_lag(r) / r) * dot(ad, mul(a, d));
}

std::string rough_reason(const variogram::Variogram& vg) {
    if (vg.structures().empty()) return "a pure-nugget variogram has no spatial structure to have a gradient";
    std::string list;
    for (const variogram::Model& m : vg.non_gradient_models()) {
        if (!list.empty()) list += ", ";
        list += m.display();
    }
    return "the " + list +
           " structure(s) leave the origin with a finite slope, so a field with this variogram is continuous but "
           "nowhere differentiable and its gradient does not exist";
}

}  // namespace

PotentialField fit_potential_field(const ConstraintSet& set, const variogram::Variogram& vg,
                                   const PotentialFieldOptions& o) {
    check_constraint_set(set);
    if (o.boundary_tolerance < 0.0 || o.gradient_nugget < 0.0)
        throw ModelingError::invalid_parameter("boundary tolerance and gradient nugget must not be negative");
    const std::size_t nv = set.values.size(), nd = set.derivatives.size();
    // Values alone skip this test; the variogram has to support gradients once a derivative is
    // present.
    if (nd > 0 && !vg.supports_gradients())
        throw ModelingError::invalid_parameter(
            "this variogram cannot take structural data: " + rough_reason(vg) +
            ". Refit with a Gaussian, cubic or Mat\xc3\xa9rn (\xce\xbd \xe2\x89\xa5 3/2) model, or use the RBF engine's "
            "triharmonic kernel.");
    PotentialField f;
    f.variogram = vg;
    f.transform = vg.anisotropy() ? vg.anisotropy()->scaled_rotation()
                                  : Mat3{{{1.0, 0.0, 0.0}, {0.0, 1.0, 0.0}, {0.0, 0.0, 1.0}}};
    f.linear_drift = o.degree != 0;
    const std::size_t nt = f.linear_drift ? 4 : 1;
    const std::size_t n = nv + nd;
    // The linear drift has 4 unknowns, so 4 constraints are refused and 5 accepted; the constant
    // drift needs 2.
    if (n <= nt)
        throw ModelingError::insufficient_data(std::string("degree-") + (f.linear_drift ? "1" : "0") +
                                               " drift needs more than " + std::to_string(nt) + " constraints, got " +
                                               std::to_string(n));
    for (const auto& v : set.values) f.value_points.push_back(v.position);
    for (const auto& d : set.derivatives) {
        f.derivative_points.push_back(d.position);
        f.derivative_directions.push_back(d.direction);
    }
    const double dn = static_cast<double>(n);
    for (int k = 0; k < 3; ++k) {
        double c = 0.0;
        for (const Point3& p : f.value_points) c += p[k] / dn;
        for (const Point3& p : f.derivative_points) c += p[k] / dn;
        f.centre[k] = c;
    }
    double s = 0.0;
    for (const auto* list : {&f.value_points, &f.derivative_points})
        for (const Point3& p : *list)
            for (int k = 0; k < 3; ++k) {
                const double d = std::fabs(p[k] - f.centre[k]);
                if (d > s) s = d;
            }
    // Coinciding points leave s at zero; 1 keeps the later divisions defined.
    f.scale = s > 0.0 ? s : 1.0;
    // The floor keeps the unit of both tolerances above zero for a variogram whose sill is zero.
    const double sill = std::max(vg.total_sill(), 2.2250738585072014e-308);

    const std::size_t big = n + nt;
    // Must precede the allocation below, so that an oversized system ends in an error and not in
    // an attempt to allocate it.
    check_dense_system_memory(big, "the potential-field system", "");
    const auto N = static_cast<Eigen::Index>(big);
    Eigen::MatrixXd m = Eigen::MatrixXd::Zero(N, N);
    Eigen::VectorXd rhs = Eigen::VectorXd::Zero(N);
    const Mat3& A = f.transform;
    const auto& x = f.value_points;
    const auto& y = f.derivative_points;
    const auto& d = f.derivative_directions;
    std::vector<Point3> ad(nd);
    for (std::size_t k = 0; k < nd; ++k) ad[k] = mul(A, d[k]);
    // Rows run nv values, nd derivatives, then the drift: the constant at n and, if linear, the
    // three slopes after it.
    const auto drift_row = static_cast<Eigen::Index>(n);
    for (std::size_t i = 0; i < nv; ++i) {
        const auto I = static_cast<Eigen::Index>(i);
        for (std::size_t j = 0; j < nv; ++j) m(I, static_cast<Eigen::Index>(j)) = vg.covariance_between_points(x[i], x[j]);
        // Only boundary values are loosened here; Sample values receive no extra diagonal term.
        if (set.values[i].kind == ValueKind::Boundary) m(I, I) += o.boundary_tolerance * sill;
        for (std::size_t k = 0; k < nd; ++k) {
            const double kv = value_derivative_covariance(vg, A, x[i], y[k], d[k]);
            m(I, static_cast<Eigen::Index>(nv + k)) = kv;
            m(static_cast<Eigen::Index>(nv + k), I) = kv;
        }
        // The mirrored drift entries force the value weights to sum to zero and, with a linear
        // drift, their first moments to balance against the derivative weights.
        m(I, drift_row) = m(drift_row, I) = 1.0;
        if (f.linear_drift)
            for (int a = 0; a < 3; ++a)
                m(I, drift_row + 1 + a) = m(drift_row + 1 + a, I) = (x[i][a] - f.centre[a]) / f.scale;
        rhs(I) = set.values[i].value;
    }
    for (std::size_t k = 0; k < nd; ++k) {
        const auto K = static_cast<Eigen::Index>(nv + k);
        // Covariance of two derivatives: the Hessian at the lag between them, taken with both
        // mapped directions. It is negated because the two points enter the lag with opposite
        // signs.
        for (std::size_t l = 0; l < nd; ++l)
            m(K, static_cast<Eigen::Index>(nv + l)) = -dot(ad[l], hessian_times(vg, mul(A, sub(y[k], y[l])), ad[k]));
        m(K, K) += o.gradient_nugget * sill;
        // The drift columns hold the derivative of (x - centre) / scale along d; the constant has
        // none, so its entry stays zero.
        if (f.linear_drift)
            for (int a = 0; a < 3; ++a) m(K, drift_row + 1 + a) = m(drift_row + 1 + a, K) = d[k][a] / f.scale;
        rhs(K) = set.derivatives[k].target;
    }
    const Eigen::VectorXd sol = solve_dense_system(m, rhs, "potential-field system not invertible",
                                                   "potential-field solve produced non-finite coefficients");
    f.value_weights.assign(sol.data(), sol.data() + nv);
    f.derivative_weights.assign(sol.data() + nv, sol.data() + n);
    f.drift_coefficients.assign(sol.data() + n, sol.data() + big);
    return f;
}

double PotentialField::value(const Point3& p) const noexcept {
    double v = 0.0;
    for (std::size_t i = 0; i < value_points.size(); ++i)
        v += value_weights[i] * variogram.covariance_between_points(p, value_points[i]);
    for (std::size_t k = 0; k < derivative_points.size(); ++k)
        v += derivative_weights[k] *
             value_derivative_covariance(variogram, transform, p, derivative_points[k], derivative_directions[k]);
    v += drift_coefficients[0];
    if (linear_drift)
        for (int a = 0; a < 3; ++a) v += drift_coefficients[1 + a] * (p[a] - centre[a]) / scale;
    return v;
}

Point3 PotentialField::gradient(const Point3& p) const noexcept {
    Point3 g{0.0, 0.0, 0.0};
    for (std::size_t i = 0; i < value_points.size(); ++i) {
        const Point3 u = mul(transform, sub(p, value_points[i]));
        const double r2 = dot(u, u);
        // The lag has no direction here and slope / r would divide by zero, so the point adds
        // nothing.
        if (r2 == 0.0) continue;
        const double r = std::sqrt(r2);
        // Chain rule for the covariance at lag |A(p - x)|: slope times the unit lag, carried back
        // by the transpose.
        const Point3 t = mul_t(transform, u);
        const double w = value_weights[i] * variogram.covariance_slope_at_lag(r) / r;
        for (int a = 0; a < 3; ++a) g[a] += w * t[a];
    }
    for (std::size_t k = 0; k < derivative_points.size(); ++k) {
        // Gradient in p of the derivative covariance used in value, hence the same minus sign.
        const Point3 h = mul_t(transform, hessian_times(variogram, mul(transform, sub(p, derivative_points[k])),
                                                        mul(transform, derivative_directions[k])));
        for (int a = 0; a < 3; ++a) g[a] -= derivative_weights[k] * h[a];
    }
    if (linear_drift)
        for (int a = 0; a < 3; ++a) g[a] += drift_coefficients[1 + a] / scale;
    return g;
}

}  // namespace orvanta::modeling
