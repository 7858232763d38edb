/*
 * Fits and evaluates a radial basis function model from point values and directional derivatives,
 * and provides the scaling helpers that the partitioned fit also uses. fit_dense_rbf maps
 * positions through the optional anisotropy, normalises them, fills one symmetric system and
 * stores its solution in a DenseRbf. That object keeps points and directions in normalised
 * coordinates; normalise brings a query point there, and gradient returns through direction_map.
 * Assembly and evaluation share the kernel functions, so the sign conventions of psi and the
 * Hessian must hold in both.
 */
#include "orvanta/modeling/rbf.hpp"

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <span>
#include <string>

#include "orvanta/modeling/dense_solve.hpp"
#include "orvanta/modeling/error.hpp"
#include "orvanta/variogram/error.hpp"

namespace orvanta::modeling {

namespace {

double phi(RbfKernel k, double r) noexcept {
    switch (k) {
        case RbfKernel::Biharmonic: return r;
        case RbfKernel::Triharmonic: return r * r * r;
        // Testing r * r also catches an r so small that its square underflows; at r = 0 the plain
        // formula would give 0 * -inf, which is NaN.
        case RbfKernel::ThinPlate: return r * r == 0.0 ? 0.0 : r * r * std::log(r);
    }
    return 0.0;
}
// phi'(r) / r, for r > 0.
double kernel_n(RbfKernel k, double r) noexcept {
    switch (k) {
        case RbfKernel::Biharmonic: return 1.0 / r;
        case RbfKernel::Triharmonic: return 3.0 * r;
        // From phi'(r) = 2r ln r + r, divided by r.
        case RbfKernel::ThinPlate: return 2.0 * std::log(r) + 1.0;
    }
    return 0.0;
}
// phi''(r), for r > 0.
double kernel_m(RbfKernel k, double r) noexcept {
    switch (k) {
        case RbfKernel::Biharmonic: return 0.0;
        case RbfKernel::Triharmonic: return 6.0 * r;
        case RbfKernel::ThinPlate: return 2.0 * std::log(r) + 3.0;
    }
    return 0.0;
}

Point3 rbf_sub(const Point3& a, const Point3& b) noexcept { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
double rbf_dot(const Point3& a, const Point3& b) noexcept { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
double norm(const Point3& a) noexcept { return std::sqrt(rbf_dot(a, a)); }

// H(delta) e, the kernel's Hessian at the offset applied to a direction; zero at r = 0.
Point3 rbf_hessian_times(RbfKernel k, const Point3& delta, const Point3& e) noexcept {
    const double r = norm(delta);
    // Right for the triharmonic kernel, whose 3r and 6r both tend to zero; the fit admits
    // derivatives with that kernel alone.
    if (!(r > 0.0)) return {0.0, 0.0, 0.0};
    const Point3 n{delta[0] / r, delta[1] / r, delta[2] / r};
    // Across the offset the Hessian scales by phi'(r) / r, along it by phi''(r); e is split into
    // those two parts.
    const double nn = kernel_n(k, r), mm = kernel_m(k, r);
    const double ne = rbf_dot(n, e);
    return {nn * (e[0] - n[0] * ne) + mm * n[0] * ne, nn * (e[1] - n[1] * ne) + mm * n[1] * ne,
            nn * (e[2] - n[2] * ne) + mm * n[2] * ne};
}

// psi at u of a derivative point g with mapped direction e: N(r) ((g - u) . e), 0 at r = 0.
double psi(RbfKernel k, const Point3& u, const Point3& g, const Point3& e) noexcept {
    // The offset runs from u to g because the derivative is taken at g; with u - g the sign would
    // flip.
    const Point3 d = rbf_sub(g, u);
    const double r = norm(d);
    if (!(r > 0.0)) return 0.0;
    return kernel_n(k, r) * rbf_dot(d, e);
}

// Whether the value points lie in one plane (within rounding) that also holds every derivative
// direction: then no constraint sees the drift's slope across the plane. A derivative's drift row
// holds its direction alone, so where it is placed does not matter.
bool in_one_plane(std::span<const Point3> values, std::span<const Point3> directions) {
    if (values.empty()) return false;
    auto at = [&](std::size_t i) { return Eigen::Vector3d(values[i][0], values[i][1], values[i][2]); };
    Eigen::Vector3d c = Eigen::Vector3d::Zero();
    for (std::size_t i = 0; i < values.size(); ++i) c += at(i);
    c /= static_cast<double>(values.size());
    double reach = 0.0;
    for (std::size_t i = 0; i < values.size(); ++i) reach = std::max(reach, (at(i) - c).norm());
    // The normal is the axis least seen by the offsets and the directions, each scaled to length 1 at
    // most, so that a few points on a line and the directions choose it together.
    Eigen::Matrix3d cov = Eigen::Matrix3d::Zero();
    if (reach > 0.0)
        for (std::size_t i = 0; i < values.size(); ++i) {
            const Eigen::Vector3d d = (at(i) - c) / reach;
            cov += d * d.transpose();
        }
    for (const Point3& e : directions) {
        const Eigen::Vector3d v(e[0], e[1], e[2]);
        // The outer product is the same for v and -v, and dividing by the squared length gives
        // long and short directions equal influence.
        if (v.norm() > 0.0) cov += v * v.transpose() / v.squaredNorm();
    }
    // Eigenvalues come in increasing order, so column 0 belongs to the smallest. Points on one
    // line leave a choice of normals, and one that fits is enough to show the drift undetermined.
    const Eigen::Vector3d normal = Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d>(cov).eigenvectors().col(0);
    const double tol = 1e-9;
    // With a reach of 1.5 an offset up to 1.5e-9 counts as in the plane. If all values coincide,
    // reach is zero and the directions decide.
    for (std::size_t i = 0; i < values.size(); ++i)
        if (std::fabs(normal.dot(at(i) - c)) > tol * reach) return false;
    for (const Point3& e : directions) {
        const Eigen::Vector3d v(e[0], e[1], e[2]);
        if (std::fabs(normal.dot(v)) > tol * v.norm()) return false;
    }
    return true;
}

}  // namespace

Point3 RbfAnisotropy::map_point(const Point3& p) const noexcept {
    Point3 q;
    // Row i of the rotation gives the coordinate along axis i; a factor of 2 halves lengths along
    // that axis.
    for (int i = 0; i < 3; ++i) q[i] = rbf_dot(rotation[i], p) / factors[i];
    return q;
}

Mat3 RbfAnisotropy::scaled_matrix() const noexcept {
    Mat3 m = rotation;
    // Each row is divided by its own factor, so that this matrix times p equals map_point(p) up to
    // rounding.
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) m[i][j] /= factors[i];
    return m;
}

RbfAnisotropy build_rbf_anisotropy(const RbfAnisotropySpec& spec) {
    const auto& f = spec.factors;
    const auto& a = spec.angles;
    try {
        // The variogram code owns the range rules; its error is turned into a ModelingError so
        // that callers have one type to catch.
        variogram::Anisotropy::check_ranges(a[0], a[1], a[2], f[0], f[1], f[2]);
    } catch (const variogram::VariogramError& e) {
        throw ModelingError::invalid_parameter(e.display());
    }
    return RbfAnisotropy{variogram::anisotropy_rotation_matrix(a[0], a[1], a[2]), f};
}

std::vector<Point3> mapped_constraint_positions(const ConstraintSet& set,
                                                const std::optional<RbfAnisotropy>& anisotropy) {
    std::vector<Point3> mapped;
    mapped.reserve(set.values.size() + set.derivatives.size());
    // Values first, then derivatives: callers find derivative j at index nv + j.
    for (const auto& v : set.values) mapped.push_back(anisotropy ? anisotropy->map_point(v.position) : v.position);
    for (const auto& d : set.derivatives) mapped.push_back(anisotropy ? anisotropy->map_point(d.position) : d.position);
    return mapped;
}

CentreScale constraint_centre_and_scale(const std::vector<Point3>& mapped) {
    CentreScale cs;
    const double n = static_cast<double>(mapped.size());
    for (int k = 0; k < 3; ++k) {
        double c = 0.0;
        for (const Point3& p : mapped) c += p[k] / n;
        cs.centre[k] = mapped.empty() ? 0.0 : c;
    }
    double s = 0.0;
    for (const Point3& p : mapped)
        for (int k = 0; k < 3; ++k) {
            const double d = std::fabs(p[k] - cs.centre[k]);
            if (d > s) s = d;  // NaN never wins
        }
    // One scale for the three axes keeps the shape of the point set. Coordinates 0, 0 and 30 have
    // centre 10 and largest offset 20, so with that scale they become -0.5, -0.5 and 1. The
    // fallback covers an empty list and coinciding points.
    cs.scale = s > 0.0 ? s : 1.0;
    return cs;
}

// Population deviation, with 1 for an empty or constant list so that it can scale tolerances and
// serve as a divisor. Values 2 and 6 have mean 4 and variance 8 / 2 = 4, giving 2.
double value_standard_deviation(const std::vector<ValueConstraint>& values) {
    if (values.empty()) return 1.0;
    const double n = static_cast<double>(values.size());
    double sum = 0.0;
    for (const auto& v : values) sum += v.value;
    const double mean = sum / n;
    double ss = 0.0;
    for (const auto& v : values) ss += (v.value - mean) * (v.value - mean);
    const double var = ss / n;
    return var > 0.0 ? std::sqrt(var) : 1.0;
}

// Power of length by which the kernel grows, leaving out the logarithm of the thin-plate kernel.
// The partitioned fit uses it to convert tolerances between scales.
int kernel_exponent(RbfKernel k) noexcept {
    switch (k) {
        case RbfKernel::Biharmonic: return 1;
        case RbfKernel::Triharmonic: return 3;
        case RbfKernel::ThinPlate: return 2;
    }
    return 1;
}

// Must repeat the mapping used in the fit, in the same order: anisotropy, centre, scale.
Point3 DenseRbf::normalise(const Point3& x) const noexcept {
    const Point3 a = anisotropy ? anisotropy->map_point(x) : x;
    return {(a[0] - centre[0]) / scale, (a[1] - centre[1]) / scale, (a[2] - centre[2]) / scale};
}

double DenseRbf::value(const Point3& x) const noexcept {
    const Point3 u = normalise(x);
    double f = 0.0;
    for (std::size_t k = 0; k < value_points.size(); ++k)
        f += value_weights[k] * phi(kernel, norm(rbf_sub(u, value_points[k])));
    for (std::size_t j = 0; j < derivative_points.size(); ++j)
        f += derivative_weights[j] * psi(kernel, u, derivative_points[j], derivative_directions[j]);
    double drift = drift_coefficients[0];
    if (linear_drift) drift += u[0] * drift_coefficients[1] + u[1] * drift_coefficients[2] + u[2] * drift_coefficients[3];
    return f + drift;
}

Point3 DenseRbf::gradient(const Point3& x) const noexcept {
    const Point3 u = normalise(x);
    Point3 g{0.0, 0.0, 0.0};
    for (std::size_t k = 0; k < value_points.size(); ++k) {
        const Point3 d = rbf_sub(u, value_points[k]);
        const double r = norm(d);
        // At r = 0 the biharmonic factor would be 1 / 0 and the thin-plate logarithm infinite. For
        // the triharmonic and thin-plate kernels the skipped product tends to zero.
        if (!(r > 0.0)) continue;
        const double w = value_weights[k] * kernel_n(kernel, r);
        for (int a = 0; a < 3; ++a) g[a] += w * d[a];
    }
    for (std::size_t j = 0; j < derivative_points.size(); ++j) {
        const Point3 h =
            rbf_hessian_times(kernel, rbf_sub(u, derivative_points[j]), derivative_directions[j]);
        for (int a = 0; a < 3; ++a) g[a] -= derivative_weights[j] * h[a];
    }
    if (linear_drift)
        for (int a = 0; a < 3; ++a) g[a] += drift_coefficients[1 + a];
    Point3 out;
    // Chain rule: the transposed map turns the derivative in u into one in x.
    for (int a = 0; a < 3; ++a)
        out[a] = direction_map[0][a] * g[0] + direction_map[1][a] * g[1] + direction_map[2][a] * g[2];
    return out;
}

// Solves all constraints in one system; patch changes only the wording of the one-plane error.
// Throws ModelingError for negative tolerances, an unsuitable kernel, too few constraints or a
// singular system.
DenseRbf fit_dense_rbf(const ConstraintSet& set, const RbfOptions& o, bool patch) {
    check_constraint_set(set);
    if (o.smoothing < 0.0 || o.boundary_tolerance < 0.0 || o.gradient_nugget < 0.0)
        throw ModelingError::invalid_parameter("smoothing, boundary tolerance and gradient nugget must not be negative");
    const std::size_t nv = set.values.size(), nd = set.derivatives.size();
    if (nd > 0 && o.kernel != RbfKernel::Triharmonic) {
        const bool bi = o.kernel == RbfKernel::Biharmonic;
        throw ModelingError::invalid_parameter(
            std::string("the ") + rbf_kernel_name(o.kernel) +
            " kernel cannot take structural data: a field with a \xcf\x86(r) = " + (bi ? "r" : "r\xc2\xb2 ln r") +
            " kernel is not differentiable, so its gradient at a point does not exist. Use the triharmonic (r\xc2\xb3) "
            "kernel for dip and foliation constraints.");
    }
    // Degree 0 takes effect only with the biharmonic kernel; the other two are conditionally
    // definite only with the linear terms, so they keep them whatever degree is asked.
    const bool linear = !(o.kernel == RbfKernel::Biharmonic && o.degree == 0);
    const std::size_t nt = linear ? 4 : 1;
    if (nv + nd <= nt)
        throw ModelingError::insufficient_data(std::string(rbf_kernel_name(o.kernel)) + " kernel with degree-" +
                                               (linear ? "1" : "0") + " drift needs more than " + std::to_string(nt) +
                                               " constraints, got " + std::to_string(nv + nd));
    DenseRbf f;
    f.kernel = o.kernel;
    f.linear_drift = linear;
    if (o.anisotropy) f.anisotropy = build_rbf_anisotropy(*o.anisotropy);

    const std::vector<Point3> mapped = mapped_constraint_positions(set, f.anisotropy);
    const CentreScale cs = constraint_centre_and_scale(mapped);
    f.centre = cs.centre;
    f.scale = cs.scale;
    auto norm_of = [&](const Point3& a) {
        return Point3{(a[0] - cs.centre[0]) / cs.scale, (a[1] - cs.centre[1]) / cs.scale, (a[2] - cs.centre[2]) / cs.scale};
    };
    for (std::size_t i = 0; i < nv; ++i) f.value_points.push_back(norm_of(mapped[i]));
    for (std::size_t j = 0; j < nd; ++j) f.derivative_points.push_back(norm_of(mapped[nv + j]));
    const Mat3 identity{{{1.0, 0.0, 0.0}, {0.0, 1.0, 0.0}, {0.0, 0.0, 1.0}}};
    f.direction_map = f.anisotropy ? f.anisotropy->scaled_matrix() : identity;
    for (auto& row : f.direction_map)
        for (double& v : row) v /= cs.scale;
    for (const auto& d : set.derivatives) {
        Point3 e;
        // Not brought back to unit length: the factor 1 / scale lets targets stay in original
        // units. With a scale of 50 and no anisotropy a unit direction gets length 0.02.
        for (int a = 0; a < 3; ++a) e[a] = rbf_dot(f.direction_map[a], d.direction);
        f.derivative_directions.push_back(e);
    }
    // Across such a plane the drift's slope and its constant term are one and the same, so the system
    // is singular; rounding may hide that from the factorisation, so it is asked here.
    if (linear && in_one_plane(f.value_points, f.derivative_directions))
        throw ModelingError::singular_system(
            std::string("RBF system not invertible: ") + (patch ? "the points of a patch" : "the points") +
            " lie in one plane, so a degree-1 drift is not determined; " +
            (o.kernel == RbfKernel::Biharmonic ? "use degree=0 or add points off the plane"
                                               : "add points off the plane"));
    const double sigma = value_standard_deviation(set.values);

    const std::size_t n = nv + nd + nt;
    check_dense_system_memory(n, "the RBF system", "set patch to solve it by a partition of unity of smaller local systems");
    Eigen::MatrixXd m = Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(n));
    Eigen::VectorXd rhs = Eigen::VectorXd::Zero(static_cast<Eigen::Index>(n));
    const auto& q = f.value_points;
    const auto& g = f.derivative_points;
    const auto& e = f.derivative_directions;
    // phi(r) = r is conditionally negative definite: a ridge keeps smoothing only with the opposite sign.
    const double ridge_sign = o.kernel == RbfKernel::Biharmonic ? -1.0 : 1.0;
    for (std::size_t i = 0; i < nv; ++i) {
        const auto I = static_cast<Eigen::Index>(i);
        for (std::size_t k = 0; k < nv; ++k)
            m(I, static_cast<Eigen::Index>(k)) = phi(o.kernel, norm(rbf_sub(q[i], q[k])));
        // Tolerances are relative to the spread of the values: 0.01 with a deviation of 2 changes
        // the diagonal by 0.02.
        const double rho = (set.values[i].kind == ValueKind::Boundary ? o.boundary_tolerance : o.smoothing) * sigma;
        m(I, I) += ridge_sign * rho;
        for (std::size_t l = 0; l < nd; ++l) {
            const double p = psi(o.kernel, q[i], g[l], e[l]);
            m(I, static_cast<Eigen::Index>(nv + l)) = p;
            m(static_cast<Eigen::Index>(nv + l), I) = p;
        }
        m(I, static_cast<Eigen::Index>(nv + nd)) = 1.0;
        // This mirrored row forces the value weights to sum to zero.
        m(static_cast<Eigen::Index>(nv + nd), I) = 1.0;
        if (linear)
            for (int a = 0; a < 3; ++a) {
                m(I, static_cast<Eigen::Index>(nv + nd + 1 + a)) = q[i][a];
                // These rows make the first moments of the value weights cancel against the
                // derivative weights times their directions.
                m(static_cast<Eigen::Index>(nv + nd + 1 + a), I) = q[i][a];
            }
        rhs(I) = set.values[i].value;
    }
    for (std::size_t j = 0; j < nd; ++j) {
        const auto J = static_cast<Eigen::Index>(nv + j);
        for (std::size_t l = 0; l < nd; ++l) {
            // Both ends of the offset are differentiated, with opposite signs, hence the minus
            // below; the result is symmetric in j and l.
            const Point3 h = rbf_hessian_times(o.kernel, rbf_sub(g[j], g[l]), e[l]);
            m(J, static_cast<Eigen::Index>(nv + l)) = -rbf_dot(e[j], h);
        }
        m(J, J) += o.gradient_nugget * sigma;
        // A constant has no slope, so the entry in column nv + nd stays zero for derivative rows.
        if (linear)
            for (int a = 0; a < 3; ++a) {
                m(J, static_cast<Eigen::Index>(nv + nd + 1 + a)) = e[j][a];
                m(static_cast<Eigen::Index>(nv + nd + 1 + a), J) = e[j][a];
            }
        rhs(J) = set.derivatives[j].target;
    }
    const Eigen::VectorXd sol =
        solve_dense_system(m, rhs, "RBF system not invertible", "RBF solve produced non-finite coefficients");
    // The solution follows the row order: nv value weights, nd derivative weights, then the drift
    // terms.
    f.value_weights.assign(sol.data(), sol.data() + nv);
    f.derivative_weights.assign(sol.data() + nv, sol.data() + nv + nd);
    f.drift_coefficients.assign(sol.data() + nv + nd, sol.data() + n);
    return f;
}

}  // namespace orvanta::modeling
