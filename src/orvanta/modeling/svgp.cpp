/*
 * Fits a sparse Gaussian process to value and derivative constraints and evaluates its mean and
 * variance. The fit removes a constant or linear drift, turns the constraints into noisy
 * observations, picks inducing points, and can tune the hyperparameters by maximising a
 * variational bound. A last evaluation of that bound on the full observations yields the factors
 * from which the posterior weights and variance matrix are formed. Hyperparameters travel as
 * logarithms: signal variance at index 0, three lengthscales at 1 to 3, noise variance at 4.
 * Observations keep values first and derivatives after them, and several index computations rely
 * on this.
 */
#include "orvanta/modeling/svgp.hpp"

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <string>

#include "orvanta/base/random.hpp"
#include "orvanta/modeling/error.hpp"

namespace orvanta::modeling {

namespace {

using Eigen::MatrixXd;
using Eigen::VectorXd;
using Idx = Eigen::Index;

// Scaled distances at or below this count as zero, where slope over distance would be 0/0.
constexpr double kTiny = 1e-12;
// Floor for the noise multiplier of a derivative, which is later divided by and passed to a
// logarithm.
constexpr double kMinNormal = 2.2250738585072014e-308;
constexpr double kLn2Pi = 1.8378770664093453;
// Observations are processed in blocks of this many columns, so cross-covariance storage grows
// with the inducing count and not with the number of observations.
constexpr std::size_t kBatch = 1024;

// Correlation 1 - gamma and the radial terms its derivatives need. Distances arrive already
// divided by the lengthscales, hence the fixed range of 1. It keeps a reference to the model,
// which must outlive it.
struct Shape {
    const variogram::Model& model;
    double g2zero;
    explicit Shape(const variogram::Model& m) : model(m), g2zero(m.normalized_gamma_curvature(0.0, 1.0)) {}
    double rho(double r) const { return 1.0 - model.normalized_gamma(r, 1.0); }
    // This is rho'(r) / r, whose limit at zero is minus the curvature of gamma there. For gamma =
    // 1 - exp(-r*r) it equals -2 exp(-r*r), which tends to -2, and the curvature at zero is 2, so
    // both branches meet.
    double q(double r) const { return r > kTiny ? -model.normalized_gamma_slope(r, 1.0) / r : -g2zero; }
    // Derivative of q with respect to r, needed when a lengthscale changes the covariance of a
    // derivative observation.
    double s(double r) const {
        if (!(r > kTiny)) return 0.0;
        return (model.normalized_gamma_slope(r, 1.0) / r - model.normalized_gamma_curvature(r, 1.0)) / r;
    }
};

Point3 svgp_mul(const Mat3& a, const Point3& v) noexcept {
    Point3 out;
    for (int i = 0; i < 3; ++i) out[i] = a[i][0] * v[0] + a[i][1] * v[1] + a[i][2] * v[2];
    return out;
}
Point3 svgp_sub(const Point3& a, const Point3& b) noexcept { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
double svgp_dot(const Point3& a, const Point3& b) noexcept { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// Matrix that takes an offset into rotated axes measured in lengthscales. The gradient formulas
// below rely on component i of a mapped vector varying as 1 / ell[i].
Mat3 scaled_rotation(const std::array<double, 3>& rotation, const std::array<double, 3>& ell) {
    return build_rbf_anisotropy(RbfAnisotropySpec{rotation, ell}).scaled_matrix();
}

// Lower-triangular solve that refuses a zero pivot.
MatrixXd lower_solve(const MatrixXd& l, const MatrixXd& rhs, const char* what) {
    // The triangular solve itself does not report a zero pivot and would return infinities or NaN,
    // so the diagonal is scanned first.
    for (Idx i = 0; i < l.rows(); ++i)
        if (l(i, i) == 0.0) throw ModelingError::singular_system(what);
    return l.triangularView<Eigen::Lower>().solve(rhs);
}
// Takes the lower factor L and solves with its transpose. Applied after lower_solve it gives the
// inverse of L times L transposed.
MatrixXd upper_t_solve(const MatrixXd& l, const MatrixXd& rhs, const char* what) {
    for (Idx i = 0; i < l.rows(); ++i)
        if (l(i, i) == 0.0) throw ModelingError::singular_system(what);
    return l.transpose().triangularView<Eigen::Upper>().solve(rhs);
}

struct Batch {
    MatrixXd k;     // m x nb cross covariances
    VectorXd kjj;   // prior variances
    VectorXd lam;   // noise variances
};

// Fills the columns for observations begin to end. A derivative column is the covariance between
// the field at an inducing point and the slope at x, obtained by differentiating the kernel along
// the mapped direction nt.
Batch batch_covariances(const Shape& sh, const GpKernel& kernel, const GpObservations& obs, const Mat3& a, double sig2,
                        double tau2, std::size_t begin, std::size_t end) {
    const std::size_t m = kernel.inducing.size(), nb = end - begin;
    Batch b{MatrixXd(static_cast<Idx>(m), static_cast<Idx>(nb)), VectorXd(static_cast<Idx>(nb)),
            VectorXd(static_cast<Idx>(nb))};
    for (std::size_t jj = 0; jj < nb; ++jj) {
        const std::size_t j = begin + jj;
        const Point3& x = obs.positions[j];
        const bool value = j < obs.n_values;
        Point3 nt{};
        // Directions are stored for derivatives alone, so the index is shifted by the number of
        // values.
        if (!value) nt = svgp_mul(a, obs.directions[j - obs.n_values]);
        for (std::size_t i = 0; i < m; ++i) {
            const Point3 u = svgp_mul(a, svgp_sub(kernel.inducing[i], x));
            const double r = std::sqrt(svgp_dot(u, u));
            // When an inducing point coincides with a derivative position, u is zero and so is the
            // covariance: with a kernel smooth at the origin, value and slope at one place are
            // uncorrelated.
            b.k(static_cast<Idx>(i), static_cast<Idx>(jj)) =
                value ? sig2 * sh.rho(r) : sig2 * (-sh.q(r)) * svgp_dot(u, nt);
        }
        // The prior variance of a slope is the curvature of gamma at zero times the squared length
        // of the mapped direction, so shorter lengthscales allow steeper slopes.
        b.kjj(static_cast<Idx>(jj)) = value ? sig2 : sig2 * sh.g2zero * svgp_dot(nt, nt);
        b.lam(static_cast<Idx>(jj)) = tau2 * obs.noise_multipliers[j];
    }
    return b;
}

}  // namespace

// Returns string literals, so the pointer stays valid and must not be freed. The return after the
// switch covers a value outside the enumeration.
const char* gp_fit_status_name(GpFitStatus s) noexcept {
    switch (s) {
        case GpFitStatus::Converged: return "converged";
        case GpFitStatus::MaxIterations: return "maxIterations";
        case GpFitStatus::LineSearchStalled: return "lineSearchStalled";
        case GpFitStatus::NotAttempted: return "notAttempted";
    }
    return "notAttempted";
}

// Computes the variational lower bound on the log likelihood with the inducing values integrated
// out. Only m by m matrices are factorised, so the cost grows linearly with the number of
// observations. Throws a singular-system error when a factorisation fails, which the optimiser's
// line search treats as a rejected trial.
BoundEvaluation collapsed_bound(const GpKernel& kernel, const GpObservations& obs, const GpTheta& theta,
                                bool with_gradient) {
    const double sig2 = std::exp(theta[0]), tau2 = std::exp(theta[4]);
    const std::array<double, 3> ell{std::exp(theta[1]), std::exp(theta[2]), std::exp(theta[3])};
    const Mat3 a = scaled_rotation(kernel.rotation, ell);
    const Shape sh(kernel.shape);
    const std::size_t m = kernel.inducing.size(), n = obs.positions.size();
    const Idx M = static_cast<Idx>(m);

    MatrixXd kzz(M, M);
    for (std::size_t i = 0; i < m; ++i)
        for (std::size_t k = 0; k < m; ++k) {
            const Point3 u = svgp_mul(a, svgp_sub(kernel.inducing[i], kernel.inducing[k]));
            kzz(static_cast<Idx>(i), static_cast<Idx>(k)) =
                i == k ? sig2 : sig2 * sh.rho(std::sqrt(svgp_dot(u, u)));
        }
    MatrixXd l, kt;
    double eps = 0.0;
    bool factorised = false;
    // The jitter is relative to the signal variance: with sig2 = 4 the first try adds 4e-10 and
    // the last 4e-4. Each try starts again from the plain matrix, so the amounts do not add up,
    // and the smallest one that works is kept.
    for (double e : {1e-10, 1e-8, 1e-6, 1e-4}) {
        kt = kzz;
        kt.diagonal().array() += sig2 * e;
        Eigen::LLT<MatrixXd> llt(kt);
        if (llt.info() != Eigen::Success) continue;
        l = llt.matrixL();
        // A success status is not enough: a factor with non-finite entries or a non-positive
        // diagonal also moves on to the next jitter.
        if (!l.allFinite() || !(l.diagonal().array() > 0.0).all()) continue;
        eps = e;
        factorised = true;
        break;
    }
    if (!factorised)
        throw ModelingError::singular_system(
            "the inducing covariance would not factorize even with jitter \xe2\x80\x94 the inducing points are degenerate");

    // Accumulates B = I + A A^T and c = A y, where A is the whitened cross covariance and y the
    // targets over their noise deviations. The identity term keeps the eigenvalues of B at 1 or
    // above in exact arithmetic.
    MatrixXd bm = MatrixXd::Identity(M, M);
    VectorXd c = VectorXd::Zero(M);
    double s_y = 0.0, s_lam = 0.0, s_t = 0.0;
    for (std::size_t begin = 0; begin < n; begin += kBatch) {
        const std::size_t end = std::min(n, begin + kBatch);
        Batch b = batch_covariances(sh, kernel, obs, a, sig2, tau2, begin, end);
        MatrixXd u = b.k;
        // Dividing a column by its noise deviation turns the noise into the identity, so
        // observations with different multipliers can be summed alike.
        for (Idx j = 0; j < u.cols(); ++j) u.col(j) /= std::sqrt(b.lam(j));
        const MatrixXd aw = lower_solve(l, u, "the inducing covariance is singular");
        bm.noalias() += aw * aw.transpose();
        for (Idx j = 0; j < aw.cols(); ++j) {
            const double yt = obs.targets[begin + static_cast<std::size_t>(j)] / std::sqrt(b.lam(j));
            c += aw.col(j) * yt;
            s_y += yt * yt;
            s_lam += std::log(b.lam(j));
            // Prior variance the inducing points fail to explain, in units of the noise. With kjj
            // = 2, noise 0.5 and a squared column norm of 3 this adds 4 - 3 = 1. The sum is
            // subtracted in the bound and so penalises a poor set of inducing points.
            s_t += b.kjj(j) / b.lam(j) - aw.col(j).squaredNorm();
        }
    }
    Eigen::LLT<MatrixXd> lb(bm);
    if (lb.info() != Eigen::Success) throw ModelingError::singular_system("the variational system is singular");
    const MatrixXd lbm = lb.matrixL();
    // v gives the quadratic term through its squared norm, and w = B^-1 c serves both the gradient
    // and the posterior mean.
    const VectorXd v = lower_solve(lbm, c, "variational back-substitution failed");
    const VectorXd w = upper_t_solve(lbm, v, "variational back-substitution failed");
    double logdet = 0.0;
    for (Idx i = 0; i < M; ++i) logdet += std::log(lbm(i, i));
    logdet *= 2.0;

    BoundEvaluation out;
    // The large n by n determinant and inverse are replaced by their m by m equivalents: log noise
    // plus log det B, and the scaled target energy minus the squared norm of v. The last term is
    // the penalty for unexplained variance.
    out.bound = -0.5 * (s_y + static_cast<double>(n) * kLn2Pi + s_lam + logdet - v.squaredNorm()) - 0.5 * s_t;
    const MatrixXd binv =
        upper_t_solve(lbm, lower_solve(lbm, MatrixXd::Identity(M, M), "variational back-substitution failed"),
                      "variational back-substitution failed");
    out.m = m;
    // Eigen stores these column by column, and gp_posterior maps them back in the same layout. The
    // stored jitter is the relative factor, not the amount added.
    out.inducing_factor.assign(l.data(), l.data() + l.size());
    out.b_inverse.assign(binv.data(), binv.data() + binv.size());
    out.projected_targets.assign(w.data(), w.data() + w.size());
    out.jitter = eps;
    if (!with_gradient) return out;

    GpTheta g{};
    const char* kGrad = "gradient back-substitution failed";
    // Adjoint of the jittered inducing covariance.
    const MatrixXd cm = MatrixXd::Identity(M, M) - 0.5 * (w * w.transpose() + bm + binv);
    const MatrixXd x = upper_t_solve(l, cm, kGrad);
    const MatrixXd gm = upper_t_solve(l, x.transpose(), kGrad).transpose();
    // The jittered matrix is used because its jitter is also proportional to sig2, so the
    // derivative by log sig2 is the matrix itself.
    for (Idx i = 0; i < M; ++i)
        for (Idx k = 0; k < M; ++k) g[0] += gm(i, k) * kt(i, k);
    // Diagonal entries do not depend on the lengthscales, so pairs with i < k suffice, with the
    // weights of both triangles added together.
    for (std::size_t i = 0; i < m; ++i)
        for (std::size_t k = i + 1; k < m; ++k) {
            const Point3 u = svgp_mul(a, svgp_sub(kernel.inducing[i], kernel.inducing[k]));
            const double r = std::sqrt(svgp_dot(u, u));
            const double weight = gm(static_cast<Idx>(i), static_cast<Idx>(k)) + gm(static_cast<Idx>(k), static_cast<Idx>(i));
            const double qv = sh.q(r);
            // A mapped component scales as 1 / ell, so its derivative by log ell is minus itself.
            // The chain rule through r then leaves -sig2 * q * u * u for each axis.
            for (int ax = 0; ax < 3; ++ax) g[1 + ax] += weight * (-sig2 * qv * u[ax] * u[ax]);
        }
    // A second pass is needed because w and the inverse of B exist only after the first has seen
    // the observations. The covariances are recomputed instead of being held in memory for the
    // full set.
    for (std::size_t begin = 0; begin < n; begin += kBatch) {
        const std::size_t end = std::min(n, begin + kBatch);
        Batch b = batch_covariances(sh, kernel, obs, a, sig2, tau2, begin, end);
        MatrixXd u = b.k;
        for (Idx j = 0; j < u.cols(); ++j) u.col(j) /= std::sqrt(b.lam(j));
        const MatrixXd aw = lower_solve(l, u, "the inducing covariance is singular");
        const MatrixXd baw = binv * aw;
        MatrixXd inner(M, aw.cols());
        VectorXd r(aw.cols());
        for (Idx j = 0; j < aw.cols(); ++j) {
            const double yt = obs.targets[begin + static_cast<std::size_t>(j)] / std::sqrt(b.lam(j));
            // Target minus fitted mean, both divided by the noise deviation.
            r(j) = yt - aw.col(j).dot(w);
            // Three parts of the bound meet here: r * w from the data fit, the column itself from
            // the variance penalty, and minus B^-1 times the column from the determinant.
            inner.col(j) = r(j) * w + aw.col(j) - baw.col(j);
        }
        MatrixXd adj = upper_t_solve(l, inner, kGrad);
        // The first scaling was applied to k, so the chain rule needs the same factor once more to
        // give the derivative by the unscaled covariance.
        for (Idx j = 0; j < adj.cols(); ++j) adj.col(j) /= std::sqrt(b.lam(j));
        for (Idx jj = 0; jj < adj.cols(); ++jj) {
            const std::size_t j = begin + static_cast<std::size_t>(jj);
            const Point3& xj = obs.positions[j];
            const bool value = j < obs.n_values;
            Point3 nt{};
            if (!value) nt = svgp_mul(a, obs.directions[j - obs.n_values]);
            // The prior variance enters the bound solely through the penalty, as -0.5 * kjj / lam.
            const double kjj_adj = -0.5 / b.lam(jj);
            g[0] += kjj_adj * b.kjj(jj);
            for (Idx i = 0; i < M; ++i) {
                const double ad = adj(i, jj);
                g[0] += ad * b.k(i, jj);
                const Point3 uu = svgp_mul(a, svgp_sub(kernel.inducing[static_cast<std::size_t>(i)], xj));
                const double rr = std::sqrt(svgp_dot(uu, uu));
                if (value) {
                    const double qv = sh.q(rr);
                    for (int ax = 0; ax < 3; ++ax) g[1 + ax] += ad * (-sig2 * qv * uu[ax] * uu[ax]);
                } else if (rr > kTiny) {
                    const double qv = sh.q(rr), sv = sh.s(rr), un = svgp_dot(uu, nt);
                    // Both the offset and the mapped direction shrink as the lengthscale grows,
                    // which gives the factor 2 in the first term. The second comes from q changing
                    // with distance.
                    for (int ax = 0; ax < 3; ++ax)
                        g[1 + ax] += ad * sig2 * (2.0 * qv * uu[ax] * nt[ax] + sv * un * uu[ax] * uu[ax] / rr);
                }
            }
            if (!value)
                for (int ax = 0; ax < 3; ++ax) g[1 + ax] += kjj_adj * (-2.0 * sig2 * sh.g2zero * nt[ax] * nt[ax]);
            // Derivative by the log noise variance, which scales each lam alike. The -1 comes from
            // the log-noise sum, and the other terms from the penalty, the determinant and the
            // data fit.
            g[4] += 0.5 * (b.kjj(jj) / b.lam(jj) + aw.col(jj).dot(baw.col(jj)) + r(jj) * r(jj) - 1.0 -
                           aw.col(jj).squaredNorm());
        }
    }
    out.gradient = g;
    return out;
}

namespace {

// Turns the factors into quantities that apply directly to a vector k of covariances with the
// inducing points: the mean is k dot alpha, and the variance reduction is k^T M k. M is the
// inverse inducing covariance minus the part that the posterior uncertainty gives back.
std::pair<std::vector<double>, std::vector<double>> gp_posterior(const BoundEvaluation& e) {
    const Idx M = static_cast<Idx>(e.m);
    const Eigen::Map<const MatrixXd> l(e.inducing_factor.data(), M, M);
    const Eigen::Map<const MatrixXd> binv(e.b_inverse.data(), M, M);
    const Eigen::Map<const VectorXd> w(e.projected_targets.data(), M);
    const MatrixXd lm = l;
    const VectorXd alpha = upper_t_solve(lm, w, "posterior back-substitution failed");
    const MatrixXd linv = lower_solve(lm, MatrixXd::Identity(M, M), "the inducing covariance is singular");
    const MatrixXd mm = linv.transpose() * linv - linv.transpose() * binv * linv;
    return {std::vector<double>(alpha.data(), alpha.data() + alpha.size()),
            std::vector<double>(mm.data(), mm.data() + mm.size())};
}

double inf_norm(const GpTheta& g) noexcept {
    double n = 0.0;
    for (double v : g)
        if (std::fabs(v) > n) n = std::fabs(v);  // NaN ignored
    return n;
}

// Evenly spaced picks in the original order. Ten points with a limit of 4 give a step of 2.5 and
// indices 0, 2, 5 and 7. A limit of 0 means no thinning.
std::vector<Point3> stride_subsample(const std::vector<Point3>& pts, std::size_t limit) {
    if (limit == 0 || pts.size() <= limit) return pts;
    std::vector<Point3> out;
    out.reserve(limit);
    const double step = static_cast<double>(pts.size()) / static_cast<double>(limit);
    for (std::size_t k = 0; k < limit; ++k)
        out.push_back(pts[std::min(static_cast<std::size_t>(std::floor(static_cast<double>(k) * step)), pts.size() - 1)]);
    return out;
}

}  // namespace

// Thins ordinary samples alone; other values and the derivatives are kept in full. With a limit of
// 100, 300 samples and 40 other values, 60 samples remain, taken at every fifth position. The
// limit applies to values and can be exceeded when the other values fill it by themselves.
GpObservations subsample_gp_observations(const GpObservations& obs, std::uint64_t limit) {
    if (obs.n_values <= limit) return obs;
    std::vector<std::size_t> g1, g2;
    for (std::size_t j = 0; j < obs.n_values; ++j) (obs.ordinary[j] ? g1 : g2).push_back(j);
    // The comparison comes before the subtraction because the operands are unsigned and would
    // wrap. At least two samples stay in the budget even when nothing is left of it.
    std::uint64_t budget = g2.size() >= limit ? 0 : limit - g2.size();
    budget = std::max<std::uint64_t>(budget, 2);
    std::vector<std::size_t> keep;
    if (g1.size() > budget) {
        const double step = static_cast<double>(g1.size()) / static_cast<double>(budget);
        for (std::uint64_t k = 0; k < budget; ++k)
            keep.push_back(g1[std::min(static_cast<std::size_t>(std::floor(static_cast<double>(k) * step)), g1.size() - 1)]);
    } else {
        keep = g1;
    }
    keep.insert(keep.end(), g2.begin(), g2.end());
    GpObservations out;
    // Counted before the derivatives are appended, so it marks where they begin. Their order is
    // unchanged, which lets the directions be copied whole.
    out.n_values = keep.size();
    for (std::size_t j = obs.n_values; j < obs.positions.size(); ++j) keep.push_back(j);
    for (std::size_t j : keep) {
        out.positions.push_back(obs.positions[j]);
        out.targets.push_back(obs.targets[j]);
        out.noise_multipliers.push_back(obs.noise_multipliers[j]);
        out.ordinary.push_back(obs.ordinary[j]);
    }
    out.directions = obs.directions;
    return out;
}

// Minimises the negated bound with a limited-memory quasi-Newton method inside a box around the
// start. The first evaluation is outside any try block, so a singular system at the start reaches
// the caller.
OptimiserOutcome optimise_gp_hyperparameters(const GpKernel& kernel, const GpObservations& obs, const GpTheta& start,
                                             std::uint64_t max_iterations, double tolerance) {
    const double ln10 = 2.302585092994046;
    GpTheta lo, hi;
    // The box is set in logarithms: signal variance may change by a factor of 100 either way,
    // lengthscales by 1000, and noise may fall by 10000 but rise by just 10.
    lo[0] = start[0] - 4.605170185988092;
    hi[0] = start[0] + 4.605170185988092;
    for (int a = 1; a <= 3; ++a) {
        lo[a] = start[a] - 6.907755278982138;
        hi[a] = start[a] + 6.907755278982138;
    }
    lo[4] = start[4] - 9.210340371976184;
    hi[4] = start[4] + ln10;
    GpTheta theta;
    for (int i = 0; i < 5; ++i) theta[i] = std::clamp(start[i], lo[i], hi[i]);
    auto negate = [](const GpTheta& g) {
        GpTheta out;
        for (int i = 0; i < 5; ++i) out[i] = -g[i];
        return out;
    };
    BoundEvaluation e = collapsed_bound(kernel, obs, theta, true);
    double f = -e.bound;
    GpTheta g = negate(e.gradient);
    std::deque<std::pair<GpTheta, GpTheta>> memory;
    OptimiserOutcome out;
    std::uint64_t iterations = 0;
    GpFitStatus status;
    for (;;) {
        // Checked before convergence, so a maximum of 0 returns the start with the status
        // MaxIterations.
        if (iterations >= max_iterations) {
            status = GpFitStatus::MaxIterations;
            break;
        }
        if (tolerance > inf_norm(g)) {
            status = GpFitStatus::Converged;
            break;
        }
        GpTheta q = g;
        std::vector<double> alphas(memory.size()), rhos(memory.size());
        // First half of the two-loop recursion, newest pair to oldest. It applies the inverse
        // Hessian estimate to the gradient without forming a matrix. The division by ys is well
        // defined because pairs with a smaller product than 1e-12 are not stored.
        for (std::size_t ii = memory.size(); ii-- > 0;) {
            const auto& [s, y] = memory[ii];
            double ys = 0.0, sq = 0.0;
            for (int k = 0; k < 5; ++k) {
                ys += y[k] * s[k];
                sq += s[k] * q[k];
            }
            rhos[ii] = 1.0 / ys;
            alphas[ii] = rhos[ii] * sq;
            for (int k = 0; k < 5; ++k) q[k] -= alphas[ii] * y[k];
        }
        // Scales the direction by the curvature along the latest step, so that a full step t = 1
        // is a sensible first trial.
        if (!memory.empty()) {
            const auto& [s, y] = memory.back();
            double sy = 0.0, yy = 0.0;
            for (int k = 0; k < 5; ++k) {
                sy += s[k] * y[k];
                yy += y[k] * y[k];
            }
            if (yy > 0.0)
                for (double& v : q) v *= sy / yy;
        }
        // The second half must run oldest to newest, the reverse of the first, and reuses its
        // alphas.
        for (std::size_t ii = 0; ii < memory.size(); ++ii) {
            const auto& [s, y] = memory[ii];
            double yr = 0.0;
            for (int k = 0; k < 5; ++k) yr += y[k] * q[k];
            const double bcoef = rhos[ii] * yr;
            for (int k = 0; k < 5; ++k) q[k] += (alphas[ii] - bcoef) * s[k];
        }
        GpTheta d = negate(q);
        double dg = 0.0;
        for (int k = 0; k < 5; ++k) dg += d[k] * g[k];
        // If the direction would not go downhill, the stored curvature is dropped and plain
        // steepest descent is used.
        if (dg >= 0.0) {
            memory.clear();
            d = negate(g);
        }
        const double dn = inf_norm(d);
        // No parameter may change by more than a factor of ten in one iteration. A largest
        // component of 4.6 is roughly halved, and the others shrink with it, so the direction is
        // kept.
        if (dn > ln10)
            for (double& v : d) v *= ln10 / dn;
        bool accepted = false;
        double t = 1.0;
        GpTheta trial{}, step{}, g_new{};
        double f_new = 0.0;
        // Backtracking search: each `continue` halves t through the loop header, for up to 24
        // trials.
        for (int attempt = 0; attempt < 24; ++attempt, t *= 0.5) {
            double dsum = 0.0;
            for (int k = 0; k < 5; ++k) {
                trial[k] = std::clamp(theta[k] + t * d[k], lo[k], hi[k]);
                // The step is measured after clamping, so the expected decrease reflects the move
                // really made. If the box blocks it completely, dsum is 0 and the trial is
                // skipped.
                step[k] = trial[k] - theta[k];
                dsum += step[k] * g[k];
            }
            if (!(dsum < 0.0)) continue;
            try {
                const BoundEvaluation te = collapsed_bound(kernel, obs, trial, true);
                f_new = -te.bound;
                // The bound must improve by a small share of what the slope predicts; a non-finite
                // value is rejected as well.
                if (!std::isfinite(f_new) || !(f_new <= f + 1e-4 * dsum)) continue;
                g_new = negate(te.gradient);
                accepted = true;
                break;
            } catch (const ModelingError&) {
                // Parameters for which the matrices do not factorise count as a step that was too
                // long.
                continue;
            }
        }
        // Theta still holds the last accepted point, so a stalled search returns a usable result.
        if (!accepted) {
            status = GpFitStatus::LineSearchStalled;
            break;
        }
        GpTheta y;
        double sy = 0.0;
        for (int k = 0; k < 5; ++k) {
            y[k] = g_new[k] - g[k];
            sy += step[k] * y[k];
        }
        // Positive curvature along the step keeps the inverse Hessian estimate positive definite.
        // At most eight pairs are kept, the oldest leaving first.
        if (sy > 1e-12) {
            memory.emplace_back(step, y);
            if (memory.size() > 8) memory.pop_front();
        }
        const double f_old = f;
        theta = trial;
        f = f_new;
        g = g_new;
        ++iterations;
        // Relative to the size of f: with f = -999 and a tolerance of 1e-6, a change of 1e-3 or
        // less ends the run.
        if (std::fabs(f_old - f) <= tolerance * (1.0 + std::fabs(f))) {
            status = GpFitStatus::Converged;
            break;
        }
    }
    out.theta = theta;
    out.iterations = iterations;
    out.status = status;
    out.gradient_norm = inf_norm(g);
    return out;
}

// Seeds centres at random with probability proportional to squared distance, then refines them
// with up to ten k-means passes. Distances are taken in the space mapped by a0, so an axis with a
// short lengthscale gets more centres. `cand` must not be empty, and the result can hold fewer
// than m points.
std::vector<Point3> select_inducing_points(const std::vector<Point3>& cand, std::size_t m, const Mat3& a0,
                                           std::uint64_t seed) {
    random::Rng rng(seed);
    const std::size_t n = cand.size();
    std::vector<Point3> scaled(n);
    for (std::size_t i = 0; i < n; ++i) scaled[i] = svgp_mul(a0, cand[i]);
    auto d2 = [](const Point3& p, const Point3& q) {
        const Point3 d = svgp_sub(p, q);
        return svgp_dot(d, d);
    };
    std::vector<std::size_t> chosen{static_cast<std::size_t>(rng.below_u64(n))};
    std::vector<double> w(n);
    for (std::size_t i = 0; i < n; ++i) w[i] = d2(scaled[i], scaled[chosen[0]]);
    while (chosen.size() < m) {
        double s = 0.0;
        for (double v : w) s += v;
        // A zero sum means the candidates all coincide with chosen ones, so another centre would
        // be a duplicate.
        if (!(s > 0.0 && std::isfinite(s))) break;
        const double target = rng.uniform(0.0, s);
        // Walks the running sum until it reaches the target. With weights 0, 4, 1 and a target of
        // 4.5 the sums are 0, 4, 5, so index 2 is taken. The last index is the fallback if
        // rounding leaves the sum short.
        std::size_t j = n - 1;
        double run = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            run += w[i];
            if (run >= target) {
                j = i;
                break;
            }
        }
        chosen.push_back(j);
        // Keeps each weight at the squared distance to the nearest centre so far; the point just
        // chosen drops to zero.
        for (std::size_t i = 0; i < n; ++i) {
            const double d = d2(scaled[i], scaled[j]);
            if (d < w[i]) w[i] = d;
        }
    }
    std::vector<Point3> cs, cu;
    for (std::size_t j : chosen) {
        cs.push_back(scaled[j]);
        cu.push_back(cand[j]);
    }
    std::vector<std::size_t> owner(n);
    for (int pass = 0; pass < 10; ++pass) {
        for (std::size_t i = 0; i < n; ++i) {
            std::size_t best = 0;
            // NaN stands for "no centre yet", so the first comparable distance is accepted. A
            // candidate with no comparable distance falls to centre 0.
            double bd = std::numeric_limits<double>::quiet_NaN();
            for (std::size_t k = 0; k < cs.size(); ++k) {
                const double d = d2(scaled[i], cs[k]);
                if (std::isnan(bd) ? !std::isnan(d) : d < bd) {
                    bd = d;
                    best = k;
                }
            }
            owner[i] = best;
        }
        // Means are kept in mapped and original coordinates with the same membership. The mapping
        // is linear, so the two means correspond and no inverse is needed for the result.
        std::vector<Point3> ss(cs.size(), Point3{0, 0, 0}), su(cs.size(), Point3{0, 0, 0});
        std::vector<std::size_t> count(cs.size(), 0);
        for (std::size_t i = 0; i < n; ++i) {
            for (int a = 0; a < 3; ++a) {
                ss[owner[i]][a] += scaled[i][a];
                su[owner[i]][a] += cand[i][a];
            }
            ++count[owner[i]];
        }
        bool moved = false;
        for (std::size_t k = 0; k < cs.size(); ++k) {
            // A centre that lost its points stays where it is, which avoids a division by zero.
            if (count[k] == 0) continue;
            const double inv = 1.0 / static_cast<double>(count[k]);
            Point3 ns, nu;
            for (int a = 0; a < 3; ++a) {
                ns[a] = ss[k][a] * inv;
                nu[a] = su[k][a] * inv;
            }
            if (d2(ns, cs[k]) > 0.0) moved = true;
            cs[k] = ns;
            cu[k] = nu;
        }
        if (!moved) break;
    }
    return cu;
}

// Keeps the first of any points that agree on all three axes within a relative tolerance, about
// 1e-6 for coordinates near 1000. Repeated inducing points would give equal rows in their
// covariance. The cost is quadratic in the number kept.
std::vector<Point3> distinct_finite_points(const std::vector<Point3>& points) {
    std::vector<Point3> kept;
    auto close = [](double a, double b) { return std::fabs(a - b) <= 1e-9 * (std::max(std::fabs(a), std::fabs(b)) + 1.0); };
    for (const Point3& p : points) {
        if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2])) continue;
        bool dup = false;
        for (const Point3& k : kept)
            if (close(p[0], k[0]) && close(p[1], k[1]) && close(p[2], k[2])) {
                dup = true;
                break;
            }
        if (!dup) kept.push_back(p);
    }
    return kept;
}

// The process was fitted to residuals, so the drift is added back to the weighted covariances.
double SparseGp::value(const Point3& x) const {
    const Mat3 a = transform.scaled_matrix();
    double mean = drift[0] + drift[1] * x[0] + drift[2] * x[1] + drift[3] * x[2];
    for (std::size_t i = 0; i < inducing_points.size(); ++i) {
        const Point3 u = svgp_mul(a, svgp_sub(inducing_points[i], x));
        mean += signal_variance * (1.0 - shape.normalized_gamma(std::sqrt(svgp_dot(u, u)), 1.0)) * weights[i];
    }
    return mean;
}

// Variance of the underlying field, without the noise variance. Far from the inducing points k
// goes to zero for a kernel that decays, and the result returns to the signal variance. The double
// loop makes a call quadratic in the inducing count.
double SparseGp::variance(const Point3& x) const {
    const Mat3 a = transform.scaled_matrix();
    const std::size_t m = inducing_points.size();
    std::vector<double> k(m);
    for (std::size_t i = 0; i < m; ++i) {
        const Point3 u = svgp_mul(a, svgp_sub(inducing_points[i], x));
        k[i] = signal_variance * (1.0 - shape.normalized_gamma(std::sqrt(svgp_dot(u, u)), 1.0));
    }
    double e = 0.0;
    for (std::size_t i = 0; i < m; ++i) {
        double vi = 0.0;
        for (std::size_t j = 0; j < m; ++j) vi += variance_matrix[i + m * j] * k[j];
        e += k[i] * vi;
    }
    // Only rounding below zero is clamped; a NaN stays visible.
    const double v = signal_variance - e;
    return v < 0.0 ? 0.0 : v;
}

// Options are checked before any work is done. Comparisons written as !(x > 0) also refuse NaN.
// The drift found here is held fixed, so the optimiser sees residuals and the bound does not
// account for uncertainty in the drift.
SparseGp fit_sparse_gp(const ConstraintSet& set, const SparseGpOptions& o) {
    check_constraint_set(set);
    using variogram::ModelKind;
    if (o.shape.kind == ModelKind::Power)
        throw ModelingError::invalid_parameter(
            "the power model is not a stationary covariance and cannot drive a Gaussian process; pick a bounded kernel");
    if (o.inducing_count < 2) throw ModelingError::invalid_parameter("need at least 2 inducing points");
    if (o.boundary_tolerance < 0.0 || o.structural_nugget < 0.0)
        throw ModelingError::invalid_parameter("boundary tolerance and structural nugget must not be negative");
    if (!(o.initial_noise > 0.0 && std::isfinite(o.initial_noise)))
        throw ModelingError::invalid_parameter("initial noise must be positive");
    if (o.initial_lengthscales)
        for (double l : *o.initial_lengthscales)
            if (!(l > 0.0 && std::isfinite(l))) throw ModelingError::invalid_parameter("initial lengthscales must be positive");
    if (!set.derivatives.empty() && !o.shape.supports_gradients() && o.shape.kind != ModelKind::Power)
        throw ModelingError::invalid_parameter(
            "the " + o.shape.display() +
            " kernel cannot take structural data: it leaves the origin with a finite slope, so a field drawn from it is "
            "continuous but nowhere differentiable and its gradient does not exist. Use a Gaussian, cubic or "
            "Mat\xc3\xa9rn (\xce\xbd \xe2\x89\xa5 3/2) kernel.");

    const std::size_t nv = set.values.size(), nd = set.derivatives.size();
    const double dnv = static_cast<double>(nv);
    double vbar = 0.0;
    for (const auto& v : set.values) vbar += v.value;
    vbar /= dnv;
    // The mean alone is the fallback when degree is 0, there are fewer than eight values, or the
    // least-squares system below cannot be solved.
    std::array<double, 4> beta{vbar, 0.0, 0.0, 0.0};
    if (o.degree != 0 && nv >= 8) {
        // Positions are centred so that large coordinates do not swamp the constant column. The
        // constant is shifted back afterwards: in one dimension, a mean position of 10, level 3
        // and slope 0.5 give -2, and -2 + 0.5 * 10 is 3 again.
        Point3 pbar{0, 0, 0};
        for (const auto& v : set.values)
            for (int a = 0; a < 3; ++a) pbar[a] += v.position[a] / dnv;
        Eigen::Matrix4d xtx = Eigen::Matrix4d::Zero();
        Eigen::Vector4d xtv = Eigen::Vector4d::Zero();
        for (const auto& v : set.values) {
            const Eigen::Vector4d row(1.0, v.position[0] - pbar[0], v.position[1] - pbar[1], v.position[2] - pbar[2]);
            xtx += row * row.transpose();
            xtv += row * v.value;
        }
        Eigen::PartialPivLU<Eigen::Matrix4d> lu(xtx);
        bool singular = false;
        for (int i = 0; i < 4; ++i)
            if (lu.matrixLU()(i, i) == 0.0) singular = true;
        if (!singular) {
            const Eigen::Vector4d b = lu.solve(xtv);
            if (b.allFinite()) beta = {b(0) - b(1) * pbar[0] - b(2) * pbar[1] - b(3) * pbar[2], b(1), b(2), b(3)};
        }
    }
    auto drift_at = [&](const Point3& p) { return beta[0] + beta[1] * p[0] + beta[2] * p[1] + beta[3] * p[2]; };

    std::vector<Point3> all;
    for (const auto& v : set.values) all.push_back(v.position);
    for (const auto& d : set.derivatives) all.push_back(d.position);
    std::array<double, 3> e{};
    for (int a = 0; a < 3; ++a) {
        double lo = INFINITY, hi = -INFINITY;
        for (const Point3& p : all) {
            lo = std::min(lo, p[a]);
            hi = std::max(hi, p[a]);
        }
        e[a] = std::max(hi - lo, 0.0);
    }
    std::array<double, 3> ell0;
    if (o.initial_lengthscales) {
        ell0 = *o.initial_lengthscales;
    } else {
        // Starting lengthscales are twice the spacing of a grid with as many nodes as inducing
        // points. 64 points over an extent of 100 give 2 * 100 / 4 = 50. An axis with no extent
        // borrows the value of the longest axis, or 1 when the points coincide.
        const double p = std::max(std::cbrt(static_cast<double>(o.inducing_count)), 1.0);
        const double k = std::max({e[0], e[1], e[2]});
        const double r = k > 0.0 ? 2.0 * k / p : 1.0;
        for (int a = 0; a < 3; ++a) ell0[a] = e[a] > 0.0 ? 2.0 * e[a] / p : r;
    }
    const Mat3 a0 = scaled_rotation(o.rotation, ell0);

    std::vector<double> resid(nv);
    double rbar = 0.0;
    for (std::size_t j = 0; j < nv; ++j) {
        resid[j] = set.values[j].value - drift_at(set.values[j].position);
        rbar += resid[j];
    }
    rbar /= dnv;
    double ss = 0.0;
    for (double r : resid) ss += (r - rbar) * (r - rbar);
    // A perfect drift, or a single value, leaves no residual variance; 1 is used then because the
    // logarithm below needs a positive number.
    double sig0 = ss / std::max(dnv, 2.0);
    if (!(sig0 > 0.0)) sig0 = 1.0;

    const double g2zero = o.shape.normalized_gamma_curvature(0.0, 1.0);
    GpObservations obs;
    obs.n_values = nv;
    for (std::size_t j = 0; j < nv; ++j) {
        const bool sample = set.values[j].kind == ValueKind::Sample;
        obs.positions.push_back(set.values[j].position);
        obs.targets.push_back(resid[j]);
        // A value that is not a sample gets a multiplier of at least 0.01. With a zero tolerance
        // it has a hundredth of the sample noise variance, so it is held tighter without making
        // the noise zero.
        obs.noise_multipliers.push_back(sample ? 1.0 : std::max(o.boundary_tolerance, 0.01));
        obs.ordinary.push_back(sample ? 1 : 0);
    }
    for (const auto& d : set.derivatives) {
        obs.positions.push_back(d.position);
        obs.directions.push_back(d.direction);
        // The drift's slope along the direction is removed, matching the values, which are
        // residuals too.
        obs.targets.push_back(d.target - (beta[1] * d.direction[0] + beta[2] * d.direction[1] + beta[3] * d.direction[2]));
        const Point3 ad = svgp_mul(a0, d.direction);
        // Scales the noise by the prior variance of the slope per unit of signal variance. At the
        // starting lengthscales this gives a derivative the same noise-to-signal ratio as a
        // sample, whatever the length unit. The multiplier stays fixed while the lengthscales are
        // tuned.
        obs.noise_multipliers.push_back(std::max(g2zero * svgp_dot(ad, ad), kMinNormal) *
                                        (1.0 + o.structural_nugget));
        obs.ordinary.push_back(0);
    }

    const std::vector<Point3> candidates = stride_subsample(obs.positions, 20000);
    // When as many inducing points are allowed as there are candidates, the candidates are used
    // directly and the seed has no effect.
    const std::vector<Point3> centres = o.inducing_count < candidates.size()
                                            ? select_inducing_points(candidates, o.inducing_count, a0, o.seed)
                                            : candidates;
    GpKernel kernel{o.shape, o.rotation, distinct_finite_points(centres)};
    if (kernel.inducing.size() < 2)
        throw ModelingError::insufficient_data("the constraints collapse onto fewer than two distinct locations");

    const GpTheta theta0{std::log(sig0), std::log(ell0[0]), std::log(ell0[1]), std::log(ell0[2]),
                         std::log(o.initial_noise * sig0)};
    SparseGp gp;
    GpTheta theta = theta0;
    if (o.optimise) {
        // Tuning may run on a thinned set, so the reported gradient norm refers to that set. The
        // inducing points were chosen beforehand and do not move.
        const GpObservations fit_obs = subsample_gp_observations(obs, o.max_fit_observations);
        const OptimiserOutcome r = optimise_gp_hyperparameters(kernel, fit_obs, theta0, o.max_iterations, o.tolerance);
        theta = r.theta;
        gp.iterations = r.iterations;
        gp.status = r.status;
        gp.gradient_norm = r.gradient_norm;
        gp.fit_observations = fit_obs.positions.size();
    } else {
        gp.status = GpFitStatus::NotAttempted;
        // NaN marks that no gradient was measured, which 0 would hide.
        gp.gradient_norm = std::numeric_limits<double>::quiet_NaN();
    }
    // Evaluated on the full observations at the final parameters, so the weights, variance matrix,
    // jitter and bound reflect the complete data even after tuning on a subset.
    const BoundEvaluation fin = collapsed_bound(kernel, obs, theta, false);
    auto [alpha, mm] = gp_posterior(fin);
    gp.shape = o.shape;
    gp.signal_variance = std::exp(theta[0]);
    gp.lengthscales = {std::exp(theta[1]), std::exp(theta[2]), std::exp(theta[3])};
    gp.noise_variance = std::exp(theta[4]);
    // Built from the same rotation and lengthscales as the final bound. The weights are meaningful
    // only with that mapping, so the two must change together.
    gp.transform = build_rbf_anisotropy(RbfAnisotropySpec{o.rotation, gp.lengthscales});
    gp.inducing_points = kernel.inducing;
    gp.weights = std::move(alpha);
    gp.variance_matrix = std::move(mm);
    gp.elbo = fin.bound;
    gp.inducing = kernel.inducing.size();
    gp.observations = obs.positions.size();
    gp.jitter = fin.jitter;
    gp.drift = beta;
    (void)nd;
    return gp;
}

}  // namespace orvanta::modeling
