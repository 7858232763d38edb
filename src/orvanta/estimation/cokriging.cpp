/*
 * Builds and solves one dense cokriging system for one target. Collocated values are first turned
 * into ordinary samples placed at the target, then the solver fills covariances between samples
 * and towards the target, adds the constraints of ordinary cokriging, and reads the estimate and
 * variance from the solved weights. Bad input and singular systems come back as error values, so a
 * caller has to test the result before using it.
 */
#include "orvanta/estimation/cokriging.hpp"

#include <algorithm>
#include <limits>

#include "orvanta/estimation/dense.hpp"

namespace orvanta::estimation {

Expected<KrigingResult> cokrige_target(const Point3& target, std::uint64_t target_variable,
                                       std::span<const CoSample> neighbors,
                                       std::span<const std::pair<std::uint64_t, double>> collocated,
                                       const Coregionalization& model, const CoKind& kind) {
    std::vector<CoSample> system(neighbors.begin(), neighbors.end());
    // Placed last, so the weights of the neighbours keep their positions, and counted in n_samples
    // like the others.
    for (const auto& [variable, value] : collocated) system.push_back({target[0], target[1], target[2], variable, value});
    return solve_cokriging(system, target, target_variable, model, kind);
}

Expected<KrigingResult> solve_cokriging(std::span<const CoSample> samples, const Point3& target,
                                        std::uint64_t v0, const Coregionalization& model, const CoKind& kind) {
    const std::size_t n = samples.size();
    const std::size_t nvar = model.nvar();
    if (n == 0) return EstimationError::insufficient_data("no samples");
    if (v0 >= nvar) return EstimationError::invalid_parameters("target variable out of range");
    // Variables index the model's sills and the list of means, so they are checked before either
    // is read.
    for (const CoSample& s : samples)
        if (s.variable >= nvar) return EstimationError::invalid_parameters("sample variable out of range");
    // The distinct variables in ascending order, one constraint for each. Samples of variables 0,
    // 2, 2 with target variable 2 give {0, 2}, so n = 3, m = 2 and the system has 5 equations.
    // Simple cokriging leaves it empty.
    std::vector<std::uint64_t> present;
    if (!kind.simple) {
        for (const CoSample& s : samples) present.push_back(s.variable);
        std::sort(present.begin(), present.end());
        present.erase(std::unique(present.begin(), present.end()), present.end());
        // Without a sample of the target variable, no weights could meet the constraint that they
        // sum to 1.
        if (!std::binary_search(present.begin(), present.end(), v0))
            return EstimationError::insufficient_data("no sample of the target variable");
    } else if (kind.means.size() != nvar) {
        return EstimationError::invalid_parameters("means length \u2260 nvar");
    }
    const std::size_t m = present.size();
    if (auto e = dense_size_error(n + m, "cokriging system")) return std::move(*e);
    auto point = [](const CoSample& s) { return Point3{s.x, s.y, s.z}; };
    DenseMatrix a(n + m);
    std::vector<double> b(n + m, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        const Point3 pi = point(samples[i]);
        for (std::size_t j = 0; j < n; ++j)
            a(i, j) = model.cross_covariance_between_points(samples[i].variable, samples[j].variable, pi,
                                                            point(samples[j]));
        b[i] = model.cross_covariance_between_points(samples[i].variable, v0, pi, target);
        if (!kind.simple) {
            const std::size_t t = static_cast<std::size_t>(
                std::lower_bound(present.begin(), present.end(), samples[i].variable) - present.begin());
            a(i, n + t) = a(n + t, i) = 1;
        }
    }
    std::size_t t0 = 0;
    if (!kind.simple) {
        t0 = static_cast<std::size_t>(std::lower_bound(present.begin(), present.end(), v0) - present.begin());
        // The weights of the target variable sum to 1; those of each other variable keep a right
        // side of 0 and cancel out.
        b[n + t0] = 1;
    }
    // The solve overwrites b, and the variance still needs the original covariances.
    const std::vector<double> rhs = b;
    LuFactors lu;
    // The constraint rows make the matrix indefinite, which rules out a Cholesky factorization.
    // Two samples of one variable at the same point give equal rows and a singular system.
    if (!lu.factor(std::move(a)))
        return EstimationError::singular_system(kind.simple ? "simple cokriging singular" : "ordinary cokriging singular");
    lu.solve(b);
    KrigingResult r;
    r.weights.assign(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n));
    const double c0 = model.pair_sills(v0, v0).first;
    double estimate = 0, explained = 0;
    // Simple cokriging weights the departures from each variable's mean and adds the target's mean
    // back: weight 0.5, value 3, mean 1 and target mean 2 give 0.5 * 2 + 2 = 3.
    if (kind.simple) {
        for (std::size_t i = 0; i < n; ++i) {
            estimate += r.weights[i] * (samples[i].value - kind.means[samples[i].variable]);
            explained += r.weights[i] * rhs[i];
        }
        estimate += kind.means[v0];
    } else {
        for (std::size_t i = 0; i < n; ++i) {
            estimate += r.weights[i] * samples[i].value;
            explained += r.weights[i] * rhs[i];
        }
        // Only the target variable's multiplier counts, as the other constraints have a right side
        // of 0.
        explained += b[n + t0];
    }
    r.estimate = estimate;
    // Rounding can take the difference slightly below zero.
    r.variance = clamp_variance(c0 - explained);
    r.n_samples = n;
    r.lagrange = std::numeric_limits<double>::quiet_NaN();
    r.support_variance = std::numeric_limits<double>::quiet_NaN();
    return r;
}

}  // namespace orvanta::estimation
