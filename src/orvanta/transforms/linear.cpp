#include "orvanta/transforms/linear.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "orvanta/base/kdtree.hpp"
#include "orvanta/base/total_order.hpp"
#include "orvanta/transforms/dense_eigen.hpp"
#include "orvanta/transforms/error.hpp"

namespace orvanta::transforms {

namespace {

constexpr double kMinNormal = 2.2250738585072014e-308;

DenseMatrix square(std::size_t d) { return DenseMatrix(d, d); }


bool all_finite(const DenseMatrix& m) {
    return std::all_of(m.data.begin(), m.data.end(), [](double x) { return std::isfinite(x); });
}

Rows apply(const DenseMatrix& a, std::span<const std::vector<double>> rows, const std::vector<double>& mean,
           bool subtract_first) {
    const std::size_t d = mean.size();
    for (const auto& row : rows)
        if (row.size() != d) throw TransformError::invalid_parameters("row width does not match the map");
    Rows out(rows.size());
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, rows.size(), 2048), [&](const tbb::blocked_range<std::size_t>& r) {
        std::vector<double> x(d);
        for (std::size_t i = r.begin(); i < r.end(); ++i) {
            const auto& row = rows[i];
            for (std::size_t j = 0; j < d; ++j) x[j] = subtract_first ? row[j] - mean[j] : row[j];
            std::vector<double> y(d, 0.0);
            for (std::size_t k = 0; k < d; ++k) {
                double s = 0.0;
                for (std::size_t j = 0; j < d; ++j) s += a(k, j) * x[j];
                y[k] = subtract_first ? s : s + mean[k];
            }
            out[i] = std::move(y);
        }
    });
    return out;
}

}  // namespace

std::size_t validate_rows(std::span<const std::vector<double>> rows, std::optional<std::span<const double>> weights) {
    if (rows.size() < 2) throw TransformError::insufficient_data("need ≥ 2 rows");
    const std::size_t d = rows[0].size();
    if (d == 0 || std::any_of(rows.begin(), rows.end(), [d](const auto& r) { return r.size() != d; }))
        throw TransformError::invalid_parameters("ragged/empty rows");
    for (const auto& r : rows)
        for (double x : r)
            if (!std::isfinite(x)) throw TransformError::invalid_parameters("non-finite value");
    if (weights) {
        bool ok = weights->size() == rows.size();
        double sum = 0.0;
        for (std::size_t i = 0; ok && i < weights->size(); ++i) {
            const double w = (*weights)[i];
            ok = std::isfinite(w) && w >= 0.0;
            sum += w;
        }
        if (!ok || !(sum > 0.0))
            throw TransformError::invalid_parameters("weights must match rows, be ≥ 0 and sum > 0");
    }
    return d;
}

MeanCovariance weighted_mean_covariance(std::span<const std::vector<double>> rows,
                                        std::optional<std::span<const double>> weights) {
    const std::size_t n = rows.size(), d = rows.empty() ? 0 : rows[0].size();
    double total = 0.0;
    if (weights)
        for (double w : *weights) total += w;
    else
        total = static_cast<double>(n);
    auto weight = [&](std::size_t i) { return (weights ? (*weights)[i] : 1.0) / total; };
    MeanCovariance mc{std::vector<double>(d, 0.0), square(d)};
    // Every entry is its own sum over the rows in row order; variables (and then covariance columns)
    // run side by side.
    tbb::parallel_for(std::size_t{0}, d, [&](std::size_t j) {
        double m = 0.0;
        for (std::size_t i = 0; i < n; ++i) m += weight(i) * rows[i][j];
        mc.mean[j] = m;
    });
    tbb::parallel_for(std::size_t{0}, d, [&](std::size_t k) {
        std::vector<double> col(d, 0.0);
        for (std::size_t i = 0; i < n; ++i) {
            const double w = weight(i);
            const double* row = rows[i].data();
            const double ck = row[k] - mc.mean[k];
            for (std::size_t j = 0; j < d; ++j) col[j] += w * (row[j] - mc.mean[j]) * ck;
        }
        for (std::size_t j = 0; j < d; ++j) mc.covariance(j, k) = col[j];
    });
    return mc;
}

SymmetricEigen sorted_symmetric_eigen(const DenseMatrix& m) {
    const std::size_t d = m.rows;
    // The solver's QR iteration is bounded, but on non-finite input its result means nothing.
    if (!all_finite(m)) throw TransformError::invalid_parameters("non-finite covariance");
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> solver(eigen_view(m));
    if (solver.info() != Eigen::Success) throw TransformError::fitting_failed("eigen decomposition did not converge");
    const Eigen::VectorXd& lambda = solver.eigenvalues();
    const Eigen::MatrixXd& vectors = solver.eigenvectors();
    std::vector<std::size_t> order(d);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return total_order_less(lambda[static_cast<Eigen::Index>(b)], lambda[static_cast<Eigen::Index>(a)]);
    });
    SymmetricEigen out{std::vector<double>(d), square(d)};
    for (std::size_t k = 0; k < d; ++k) {
        const auto src = static_cast<Eigen::Index>(order[k]);
        out.values[k] = lambda[src];
        std::size_t arg = 0;
        for (std::size_t j = 1; j < d; ++j)
            if (std::abs(vectors(static_cast<Eigen::Index>(j), src)) >
                std::abs(vectors(static_cast<Eigen::Index>(arg), src)))
                arg = j;
        const double sign = vectors(static_cast<Eigen::Index>(arg), src) < 0.0 ? -1.0 : 1.0;
        for (std::size_t j = 0; j < d; ++j) out.vectors(j, k) = sign * vectors(static_cast<Eigen::Index>(j), src);
    }
    return out;
}

Pca fit_pca(std::span<const std::vector<double>> rows, std::optional<std::span<const double>> weights,
            bool standardize) {
    const std::size_t d = validate_rows(rows, weights);
    MeanCovariance mc = weighted_mean_covariance(rows, weights);
    // The mean of a constant variable is itself rounded (ten 1.0s average to 1 - 2^-53), which leaves it a
    // variance of that rounding squared. A variance no larger than the rounding the sums can carry
    // counts as none: such a variable is left unscaled with eigenvalue 0, instead of being blown up by
    // the reciprocal of its noise.
    const double rounding = 4.0 * static_cast<double>(rows.size()) * std::numeric_limits<double>::epsilon();
    std::vector<bool> constant(d, false);
    std::vector<double> s(d, 1.0);
    if (standardize)
        for (std::size_t j = 0; j < d; ++j) {
            const double var = mc.covariance(j, j), level = rounding * std::abs(mc.mean[j]);
            // Compared as deviations: a variance that overflows must not meet an overflowing level.
            constant[j] = std::sqrt(var) <= level;
            if (!constant[j]) s[j] = std::max(std::sqrt(var), kMinNormal);
        }
    DenseMatrix r = square(d);
    for (std::size_t k = 0; k < d; ++k)
        for (std::size_t j = 0; j < d; ++j)
            r(j, k) = constant[j] || constant[k] ? 0.0 : mc.covariance(j, k) / (s[k] * s[j]);
    SymmetricEigen e = sorted_symmetric_eigen(r);
    Pca p{{std::move(mc.mean), square(d), square(d)}, std::move(e.values), square(d)};
    for (std::size_t k = 0; k < d; ++k)
        for (std::size_t j = 0; j < d; ++j) {
            p.map.forward(k, j) = e.vectors(j, k) * (1.0 / s[j]);
            p.map.inverse(j, k) = s[j] * e.vectors(j, k);
            p.components(k, j) = e.vectors(j, k);
        }
    return p;
}

Maf fit_maf(std::span<const std::vector<double>> rows, std::span<const Point3> coords, double lag, double tolerance) {
    const std::size_t d = validate_rows(rows, std::nullopt);
    const std::size_t n = rows.size();
    if (coords.size() != n) throw TransformError::invalid_parameters("coords length mismatch");
    for (const auto& p : coords)
        for (double x : p)
            if (!std::isfinite(x)) throw TransformError::invalid_parameters("coords must be finite");
    if (!(std::isfinite(lag) && lag > 0.0 && std::isfinite(tolerance) && tolerance > 0.0))
        throw TransformError::invalid_parameters("lag and tolerance must be > 0");
    MeanCovariance mc = weighted_mean_covariance(rows, std::nullopt);
    SymmetricEigen e = sorted_symmetric_eigen(mc.covariance);
    if (!(e.values[d - 1] > 1e-12 * std::max(e.values[0], kMinNormal)))
        throw TransformError::fitting_failed("singular covariance");

    const Eigen::MatrixXd E = eigen_view(e.vectors);
    Eigen::VectorXd root(static_cast<Eigen::Index>(d));
    for (std::size_t k = 0; k < d; ++k) root[static_cast<Eigen::Index>(k)] = std::sqrt(e.values[k]);
    const Eigen::MatrixXd W = root.cwiseInverse().asDiagonal() * E.transpose();
    Eigen::MatrixXd z(static_cast<Eigen::Index>(d), static_cast<Eigen::Index>(n));
    {
        Eigen::VectorXd c(static_cast<Eigen::Index>(d));
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t j = 0; j < d; ++j) c[static_cast<Eigen::Index>(j)] = rows[i][j] - mc.mean[j];
            z.col(static_cast<Eigen::Index>(i)).noalias() = W * c;
        }
    }

    std::optional<KdTree> tree;
    try {
        tree.emplace(std::span<const double>(coords.data()->data(), 3 * n));
    } catch (const Error& err) {
        throw TransformError::invalid_parameters(err.what());
    }
    const double r = (lag + tolerance) * 1.000000001;
    Eigen::MatrixXd gamma = Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(d), static_cast<Eigen::Index>(d));
    std::size_t pairs = 0;
    Eigen::VectorXd diff(static_cast<Eigen::Index>(d));
    // The pairs of a block of samples are found side by side; the sums then run over them in
    // sample order, as one pass would.
    constexpr std::size_t kBlock = 4096;
    std::vector<std::vector<std::uint32_t>> partners(std::min(n, kBlock));
    for (std::size_t first = 0; first < n; first += kBlock) {
        const std::size_t last = std::min(n, first + kBlock);
        tbb::parallel_for(tbb::blocked_range<std::size_t>(first, last, 64), [&](const tbb::blocked_range<std::size_t>& br) {
            std::vector<KdHit> hits;
            for (std::size_t i = br.begin(); i < br.end(); ++i) {
                const double p[3] = {coords[i][0], coords[i][1], coords[i][2]};
                hits.clear();
                tree->within(p, r * r, hits);
                std::vector<std::uint32_t>& later = partners[i - first];
                later.clear();
                for (const auto& h : hits)
                    if (h.index > i) later.push_back(h.index);
                std::sort(later.begin(), later.end());
                std::erase_if(later, [&](std::uint32_t j) {
                    const double dx = coords[i][0] - coords[j][0], dy = coords[i][1] - coords[j][1],
                                 dz = coords[i][2] - coords[j][2];
                    return !(std::abs(std::sqrt(dx * dx + dy * dy + dz * dz) - lag) <= tolerance);
                });
            }
        });
        for (std::size_t i = first; i < last; ++i)
            for (std::uint32_t j : partners[i - first]) {
                diff = z.col(static_cast<Eigen::Index>(i)) - z.col(static_cast<Eigen::Index>(j));
                for (Eigen::Index b = 0; b < diff.size(); ++b)
                    for (Eigen::Index a = 0; a < diff.size(); ++a) gamma(a, b) += diff[a] * diff[b];
                ++pairs;
            }
    }
    if (pairs == 0) throw TransformError::insufficient_data("no pairs at this lag");
    gamma *= 1.0 / (2.0 * static_cast<double>(pairs));

    SymmetricEigen g = sorted_symmetric_eigen(from_eigen(gamma));
    std::reverse(g.values.begin(), g.values.end());
    Eigen::MatrixXd V = eigen_view(g.vectors).rowwise().reverse();
    const Eigen::MatrixXd forward = V.transpose() * W;
    const Eigen::MatrixXd inverse = (E * root.asDiagonal()) * V;
    return {{std::move(mc.mean), from_eigen(forward), from_eigen(inverse)}, std::move(g.values)};
}

Rows linear_transform_rows(const Linear& map, std::span<const std::vector<double>> rows) {
    return apply(map.forward, rows, map.mean, true);
}

Rows linear_inverse_transform_rows(const Linear& map, std::span<const std::vector<double>> rows) {
    return apply(map.inverse, rows, map.mean, false);
}

void write_linear(const Linear& l, json::Writer& w) {
    w.begin_object();
    w.key("mean");
    write_dense_vector(l.mean, w);
    w.key("forward");
    write_dense_matrix(l.forward, w);
    w.key("inverse");
    write_dense_matrix(l.inverse, w);
    w.end_object();
}

Linear read_linear(const json::Value& v) {
    Linear l;
    json::Field fields[] = {{"mean", [&](const json::Value& x) { l.mean = read_dense_vector(x); }},
                            {"forward", [&](const json::Value& x) { l.forward = read_dense_matrix(x); }},
                            {"inverse", [&](const json::Value& x) { l.inverse = read_dense_matrix(x); }}};
    json::read_record(v, {"struct Linear", "struct Linear"}, fields);
    const std::size_t d = l.mean.size();
    if (l.forward.rows != d || l.forward.cols != d || l.inverse.rows != d || l.inverse.cols != d)
        throw json::JsonError::read("map matrices must be " + std::to_string(d) + " × " + std::to_string(d));
    return l;
}

void write_pca(const Pca& p, json::Writer& w) {
    w.begin_object();
    w.key("map");
    write_linear(p.map, w);
    w.key("eigenvalues");
    write_number_list(p.eigenvalues, w);
    w.key("components");
    write_dense_matrix(p.components, w);
    w.end_object();
}

Pca read_pca(const json::Value& v) {
    Pca p;
    json::Field fields[] = {{"map", [&](const json::Value& x) { p.map = read_linear(x); }},
                            {"eigenvalues", [&](const json::Value& x) { p.eigenvalues = json::read_number_list(x); }},
                            {"components", [&](const json::Value& x) { p.components = read_dense_matrix(x); }}};
    json::read_record(v, {"struct Pca", "struct Pca"}, fields);
    const std::size_t d = p.map.mean.size();
    if (p.eigenvalues.size() != d || p.components.rows != d || p.components.cols != d)
        throw json::JsonError::read("eigenvalues and components must match the map's " + std::to_string(d) +
                                    " variables");
    return p;
}

void write_maf(const Maf& m, json::Writer& w) {
    w.begin_object();
    w.key("map");
    write_linear(m.map, w);
    w.key("gammas");
    write_number_list(m.gammas, w);
    w.end_object();
}

Maf read_maf(const json::Value& v) {
    Maf m;
    json::Field fields[] = {{"map", [&](const json::Value& x) { m.map = read_linear(x); }},
                            {"gammas", [&](const json::Value& x) { m.gammas = json::read_number_list(x); }}};
    json::read_record(v, {"struct Maf", "struct Maf"}, fields);
    if (m.gammas.size() != m.map.mean.size())
        throw json::JsonError::read("gammas must match the map's " + std::to_string(m.map.mean.size()) + " variables");
    return m;
}

}  // namespace orvanta::transforms
