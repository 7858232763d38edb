/*
 * Fits, applies and serialises an invertible map that turns multivariate rows into nearly
 * independent standard normal factors. Fitting optionally replaces each column with normal scores,
 * then centres and whitens, then repeatedly picks a random direction and replaces the rows'
 * projections on it with Gaussian quantiles of their ranks. Each such step is kept as a direction
 * and two tables of equal length. The forward transform replays the stages in fitting order, while
 * the inverse walks them backwards with the two tables swapped. The JSON reader checks that sizes
 * agree, because the transforms index by them without further checks.
 */
#include "orvanta/transforms/ppmt.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>

#include "orvanta/transforms/dense_eigen.hpp"
#include "orvanta/transforms/error.hpp"

namespace orvanta::transforms {

namespace {

using Matrix = RowMajorMatrix;

// Smallest positive normal double. Table brackets narrower than this count as having no width, so
// interpolation does not divide by zero or by a subnormal.
constexpr double kPpmtMinNormal = 2.2250738585072014e-308;
// The step list grows as steps are fitted; only this many are reserved up front.
constexpr std::size_t kReservedSteps = 64;

// The width test runs before a row's entries are read, so a short row throws instead of being read
// past its end. No rows give a 0 × d matrix, which passes through the transforms as an empty
// result.
Matrix to_matrix(std::span<const std::vector<double>> rows, std::size_t d) {
    Matrix m(static_cast<Eigen::Index>(rows.size()), static_cast<Eigen::Index>(d));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].size() != d) throw TransformError::invalid_parameters("row width does not match the transform");
        for (std::size_t j = 0; j < d; ++j) m(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) = rows[i][j];
    }
    return m;
}

Rows to_rows(const Matrix& m) {
    Rows out(static_cast<std::size_t>(m.rows()));
    // The pointer range covers one whole row only because Matrix is stored row-major; with
    // column-major storage it would run across rows.
    for (Eigen::Index i = 0; i < m.rows(); ++i) out[static_cast<std::size_t>(i)].assign(m.row(i).data(), m.row(i).data() + m.cols());
    return out;
}


Eigen::VectorXd project_rows(const Matrix& z, const Eigen::VectorXd& direction) { return z * direction; }

// Moves each row along the step's direction by q − p. The direction has unit length, so the new
// projection is q and the components at right angles to it stay put, which lets the inverse find
// the same line again.
void apply_step(Matrix& z, const PpmtStep& step, bool forward) {
    const Eigen::Map<const Eigen::VectorXd> dir(step.direction.data(), static_cast<Eigen::Index>(step.direction.size()));
    const Eigen::VectorXd p = project_rows(z, dir);
    for (Eigen::Index i = 0; i < z.rows(); ++i) {
        // Both tables ascend, so either can be the one searched. The inverse only exchanges their
        // roles.
        const double q = forward ? interpolate_step_table(step.values, step.scores, p[i])
                                 : interpolate_step_table(step.scores, step.values, p[i]);
        z.row(i) += (q - p[i]) * dir.transpose();
    }
}

}  // namespace

// Advances the state modulo 2^64 through unsigned wraparound before producing output, so the first
// draw already differs from the seeded state.
double PpmtStream::next_unit() {
    state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
    // The shift leaves 53 bits, which a double holds exactly. Adding 0.5 keeps zero out: the
    // smallest draw is 2^-54, so the normal quantile is not asked for 0.
    return (static_cast<double>(state_ >> 11) + 0.5) * 0x1p-53;
}

// Inversion uses one uniform per Gaussian, so the position in the stream depends only on how many
// values were drawn.
double PpmtStream::next_gaussian() { return standard_normal_quantile(next_unit()); }

// Scores how far the projections are from a normal shape, whatever their mean and scale. A NaN
// among them makes the result NaN, which the search in fit_ppmt never accepts as an improvement.
double projection_index(std::span<const double> p) {
    const double n = static_cast<double>(p.size());
    double m = 0.0;
    for (double x : p) m += x;
    m /= n;
    double ss = 0.0;
    for (double x : p) ss += (x - m) * (x - m);
    // The floor avoids 0 / 0 when the projections do not vary. For all-zero projections every t is
    // 0, the excess kurtosis is −3 and the index is 9 / 48 = 0.1875.
    const double sigma = std::max(std::sqrt(ss / n), 1e-12);
    double s3 = 0.0, s4 = 0.0;
    for (double x : p) {
        const double t = (x - m) / sigma;
        s3 += t * t * t;
        s4 += t * t * t * t;
    }
    const double skew = s3 / n, kurt = s4 / n - 3.0;
    return skew * skew / 12.0 + kurt * kurt / 48.0;
}

// Piecewise linear lookup that continues the end segments beyond the table. xs must ascend and ys
// must be as long as xs; a single entry acts as a constant.
double interpolate_step_table(std::span<const double> xs, std::span<const double> ys, double x) {
    const std::size_t n = xs.size();
    if (n == 0) return std::nan("");
    if (n == 1) return ys[0];
    std::size_t i = 0, j = 1;
    // Nothing to do here: i = 0 and j = 1 already select the first segment, which is extended to
    // the left.
    if (x <= xs[0]) {
    } else if (x >= xs[n - 1]) {
        i = n - 2;
        j = n - 1;
    } else {
        // Bisection keeps xs[lo] ≤ x < xs[hi]. With xs {0, 1, 1, 2} and x = 1 it ends at lo = 2,
        // the last of the equal entries. A NaN fails the comparison each time and ends in the
        // first bracket.
        std::size_t lo = 0, hi = n - 1;
        while (hi - lo > 1) {
            const std::size_t mid = (lo + hi) / 2;
            if (x >= xs[mid])
                lo = mid;
            else
                hi = mid;
        }
        i = lo;
        j = hi;
    }
    // Tied projections give neighbouring entries with equal xs; the left y is returned instead of
    // dividing by zero.
    if (std::abs(xs[j] - xs[i]) < kPpmtMinNormal) return ys[i];
    return ys[i] + (x - xs[i]) * (ys[j] - ys[i]) / (xs[j] - xs[i]);
}

// Weights reach only the marginal tables; the mean, covariance and steps count each row equally.
// With the marginal stage on, the mean and whitening belong to the score space, not to the raw
// values.
Ppmt fit_ppmt(std::span<const std::vector<double>> rows, std::optional<std::span<const double>> weights,
              const PpmtParams& params) {
    const std::size_t d = validate_rows(rows, weights);
    // Without the marginal stage the weights would have no effect, so they are refused rather than
    // ignored.
    if (weights && !params.marginal) throw TransformError::invalid_parameters("weights need the marginal step");
    const std::size_t n = rows.size();
    const auto di = static_cast<Eigen::Index>(d);
    Matrix x = to_matrix(rows, d);
    Ppmt out;
    out.dim = d;
    if (params.marginal) {
        std::vector<double> column(n);
        for (std::size_t j = 0; j < d; ++j) {
            for (std::size_t i = 0; i < n; ++i) column[i] = rows[i][j];
            NormalScore ns = fit_normal_score(column, weights);
            for (std::size_t i = 0; i < n; ++i) x(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) = ns.scores[i];
            out.marginals.push_back(std::move(ns.table));
        }
    }
    const double dn = static_cast<double>(n);
    const Eigen::RowVectorXd mu = x.colwise().sum() / dn;
    x.rowwise() -= mu;
    const Eigen::MatrixXd cov = (x.transpose() * x) / dn;
    // Large inputs overflow when squared, so this stops infinities and NaNs before their
    // eigenvalues are used.
    if (!cov.allFinite()) throw TransformError::invalid_parameters("non-finite covariance");
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> solver(cov);
    const Eigen::MatrixXd& v = solver.eigenvectors();
    Eigen::VectorXd s(di);
    for (Eigen::Index k = 0; k < di; ++k) {
        const double lambda = solver.eigenvalues()[k];
        // Rounding can leave the eigenvalue of a degenerate direction at zero or slightly below.
        // The floor gives s = 1e-6, so the inverse stays finite. NaN needs its own test because
        // std::max would return it when it is the first argument.
        s[k] = std::sqrt(std::isnan(lambda) ? 1e-12 : std::max(lambda, 1e-12));
    }
    // whiten is S⁻¹Vᵀ and dewhiten is VS, so their product is the identity even where an
    // eigenvalue was floored. An eigenvalue of 4 gives s = 2: whitening halves that axis and
    // dewhitening doubles it.
    const Eigen::MatrixXd w = s.cwiseInverse().asDiagonal() * v.transpose();
    const Eigen::MatrixXd dw = v * s.asDiagonal();
    out.mean.assign(mu.data(), mu.data() + d);
    out.whiten = from_eigen(w);
    out.dewhiten = from_eigen(dw);
    // Samples are rows, so the whitening matrix is applied from the right, transposed.
    Matrix z = x * w.transpose();

    PpmtStream stream(params.seed);
    // Zero candidates count as one, so each step still tries a random direction.
    const std::uint64_t candidates = std::max<std::uint64_t>(params.candidates, 1);
    out.steps.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(params.iterations, kReservedSteps)));
    std::vector<std::size_t> order(n);
    for (std::uint64_t it = 0; it < params.iterations; ++it) {
        // The first axis is the fallback if no candidate gets a comparable index. The index is a
        // sum of squares, so any result that is not NaN beats −1.
        Eigen::VectorXd best = Eigen::VectorXd::Unit(di, 0);
        double best_index = -1.0;
        Eigen::VectorXd theta(di);
        for (std::uint64_t c = 0; c < candidates; ++c) {
            double ss = 0.0;
            for (Eigen::Index k = 0; k < di; ++k) {
                theta[k] = stream.next_gaussian();
                ss += theta[k] * theta[k];
            }
            // Normalising independent Gaussians spreads directions evenly over the sphere. The
            // floor guards against a zero-length draw.
            theta /= std::max(std::sqrt(ss), 1e-12);
            const Eigen::VectorXd p = project_rows(z, theta);
            const double index = projection_index(std::span<const double>(p.data(), n));
            // The strict comparison keeps the earliest of equally good candidates.
            if (index > best_index) {
                best = theta;
                best_index = index;
            }
        }
        const Eigen::VectorXd p = project_rows(z, best);
        // Overflowed projections have no order to sort by.
        if (!p.allFinite()) throw TransformError::invalid_parameters("values too large to project");
        // Starting from row order makes the stable sort break ties by row index, which keeps the
        // fit reproducible.
        std::iota(order.begin(), order.end(), std::size_t{0});
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            return p[static_cast<Eigen::Index>(a)] < p[static_cast<Eigen::Index>(b)];
        });
        PpmtStep step{std::vector<double>(best.data(), best.data() + d), std::vector<double>(n), std::vector<double>(n)};
        for (std::size_t r = 0; r < n; ++r) {
            const auto i = static_cast<Eigen::Index>(order[r]);
            // Mid-rank probabilities stay inside (0, 1), so the quantiles are finite: four rows
            // give 0.125, 0.375, 0.625 and 0.875.
            const double g = standard_normal_quantile((static_cast<double>(r) + 0.5) / dn);
            step.values[r] = p[i];
            step.scores[r] = g;
            // The same move as in apply_step, with the score taken directly from the rank. The
            // next step is fitted to these moved rows.
            z.row(i) += (g - p[i]) * best.transpose();
        }
        out.steps.push_back(std::move(step));
    }
    return out;
}

Rows ppmt_transform_rows(const Ppmt& ppmt, std::span<const std::vector<double>> rows) {
    Matrix x = to_matrix(rows, ppmt.dim);
    for (std::size_t k = 0; k < ppmt.marginals.size(); ++k)
        for (Eigen::Index i = 0; i < x.rows(); ++i) {
            double& value = x(i, static_cast<Eigen::Index>(k));
            value = transform_normal_score(ppmt.marginals[k], value);
        }
    const Eigen::Map<const Eigen::RowVectorXd> mu(ppmt.mean.data(), static_cast<Eigen::Index>(ppmt.dim));
    x.rowwise() -= mu;
    Matrix z = x * eigen_view(ppmt.whiten).transpose();
    // Order matters: each step was fitted to rows already moved by the ones before it.
    for (const auto& step : ppmt.steps) apply_step(z, step, true);
    return to_rows(z);
}

// Undoes the stages last to first: steps, whitening, mean, marginal tables. The mean must be added
// back before the tables, since it was taken from scores.
Rows ppmt_inverse_transform_rows(const Ppmt& ppmt, std::span<const std::vector<double>> rows) {
    Matrix y = to_matrix(rows, ppmt.dim);
    for (auto it = ppmt.steps.rbegin(); it != ppmt.steps.rend(); ++it) apply_step(y, *it, false);
    Matrix x = y * eigen_view(ppmt.dewhiten).transpose();
    const Eigen::Map<const Eigen::RowVectorXd> mu(ppmt.mean.data(), static_cast<Eigen::Index>(ppmt.dim));
    x.rowwise() += mu;
    for (std::size_t k = 0; k < ppmt.marginals.size(); ++k)
        for (Eigen::Index i = 0; i < x.rows(); ++i) {
            double& value = x(i, static_cast<Eigen::Index>(k));
            value = back_transform_normal_score(ppmt.marginals[k], value);
        }
    return to_rows(x);
}

void write_ppmt_params(const PpmtParams& p, json::Writer& w) {
    w.begin_object();
    w.key("iterations");
    w.unsigned_integer(p.iterations);
    w.key("candidates");
    w.unsigned_integer(p.candidates);
    w.key("seed");
    w.unsigned_integer(p.seed);
    w.key("marginal");
    w.boolean(p.marginal);
    w.end_object();
}

PpmtParams read_ppmt_params(const json::Value& v) {
    PpmtParams p;
    // The order of the entries matters as well as their names, because a record may also arrive as
    // a plain array matched by position.
    json::Field fields[] = {{"iterations", [&](const json::Value& x) { p.iterations = json::read_unsigned(x); }},
                            {"candidates", [&](const json::Value& x) { p.candidates = json::read_unsigned(x); }},
                            {"seed", [&](const json::Value& x) { p.seed = json::read_unsigned(x); }},
                            {"marginal", [&](const json::Value& x) { p.marginal = json::read_bool(x); }}};
    json::read_record(v, {"struct PpmtParams", "struct PpmtParams"}, fields);
    return p;
}

namespace {

// Lengths are left to read_ppmt, which knows the dimension.
PpmtStep read_step(const json::Value& v) {
    PpmtStep s;
    json::Field fields[] = {{"direction", [&](const json::Value& x) { s.direction = json::read_number_list(x); }},
                            {"values", [&](const json::Value& x) { s.values = json::read_number_list(x); }},
                            {"scores", [&](const json::Value& x) { s.scores = json::read_number_list(x); }}};
    json::read_record(v, {"struct Step", "struct Step"}, fields);
    return s;
}

}  // namespace

// Both matrices are written, so a reader needs no inversion. The keys follow the order of the
// field list in read_ppmt.
void write_ppmt(const Ppmt& p, json::Writer& w) {
    w.begin_object();
    w.key("dim");
    w.unsigned_integer(p.dim);
    w.key("marginals");
    w.begin_array();
    for (const auto& t : p.marginals) write_normal_score_table(t, w);
    w.end_array();
    w.key("mean");
    write_dense_vector(p.mean, w);
    w.key("whiten");
    write_dense_matrix(p.whiten, w);
    w.key("dewhiten");
    write_dense_matrix(p.dewhiten, w);
    w.key("steps");
    w.begin_array();
    for (const auto& s : p.steps) {
        w.begin_object();
        w.key("direction");
        write_number_list(s.direction, w);
        w.key("values");
        write_number_list(s.values, w);
        w.key("scores");
        write_number_list(s.scores, w);
        w.end_object();
    }
    w.end_array();
    w.end_object();
}

Ppmt read_ppmt(const json::Value& v) {
    Ppmt p;
    json::Field fields[] = {
        {"dim", [&](const json::Value& x) { p.dim = json::read_unsigned(x, "usize"); }},
        {"marginals", [&](const json::Value& x) { p.marginals = read_record_list<NormalScoreTable>(x, read_normal_score_table); }, true},
        {"mean", [&](const json::Value& x) { p.mean = read_dense_vector(x); }},
        {"whiten", [&](const json::Value& x) { p.whiten = read_dense_matrix(x); }},
        {"dewhiten", [&](const json::Value& x) { p.dewhiten = read_dense_matrix(x); }},
        {"steps", [&](const json::Value& x) { p.steps = read_record_list<PpmtStep>(x, read_step); }}};
    // The size checks wait for the whole record because they compare its fields with each other.
    json::read_record(v, {"struct Ppmt", "struct Ppmt"}, fields);
    const std::size_t d = p.dim;
    const auto bad = [](const std::string& what) { return json::JsonError::read("inconsistent Ppmt: " + what); };
    if (d == 0 || p.mean.size() != d || p.whiten.rows != d || p.whiten.cols != d || p.dewhiten.rows != d ||
        p.dewhiten.cols != d)
        throw bad("mean, whiten and dewhiten must match dim");
    // An empty list stands for a fit without the marginal stage. Otherwise table k is applied to
    // column k, so a surplus table would index past the matrix.
    if (!p.marginals.empty() && p.marginals.size() != d) throw bad("marginals must be absent or one per variable");
    for (const auto& t : p.marginals)
        if (t.values.empty() || t.values.size() != t.scores.size())
            throw bad("a marginal table needs as many scores as values, at least one");
    // The projection needs one direction entry per column, and interpolation reads the second
    // table at positions found in the first.
    for (const auto& s : p.steps)
        if (s.direction.size() != d || s.values.size() != s.scores.size())
            throw bad("every step needs a direction of dim entries and as many scores as values");
    return p;
}

}  // namespace orvanta::transforms
