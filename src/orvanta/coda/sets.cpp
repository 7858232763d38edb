/*
 * Computes the centre, the pairwise log-ratio variances and the total variance of a set of
 * weighted compositions. The centre and the variation matrix start from one preparation step that
 * checks the input, turns rows into logs and makes the weights sum to 1, so the later sums are
 * plain weighted means. The total variance is read off the variation matrix.
 */
#include "orvanta/coda/sets.hpp"

#include <cmath>
#include <string>

#include "orvanta/base/scaling.hpp"
#include "orvanta/coda/error.hpp"
#include "orvanta/coda/logratio.hpp"

namespace orvanta::coda {

namespace {

struct Prepared {
    std::vector<std::vector<double>> logs;  // ln of each closed part
    std::vector<double> weights;            // summing to 1
};

// Checks run in a fixed order: row shape, weight count, weight values, then the closing of each
// row, so the first to fail decides the error. Without weights each row gets 1/n, as n ones are
// divided by a total of n.
Prepared prepare_weighted_compositions(const std::vector<std::vector<double>>& rows,
                                       std::optional<std::span<const double>> weights) {
    bool shaped = !rows.empty() && rows.front().size() >= 2;
    for (const auto& r : rows) shaped = shaped && r.size() == rows.front().size();
    if (!shaped) throw CodaError::invalid_composition("need rows of at least 2 parts each");
    const std::size_t n = rows.size();
    Prepared p;
    p.weights.assign(n, 1.0);
    double total = static_cast<double>(n);
    if (weights) {
        if (weights->size() != n)
            throw CodaError::invalid_parameters(std::to_string(weights->size()) + " weights for " + std::to_string(n) +
                                                " rows");
        // Summed over the power of two that brings the largest near 1, which changes no bit of the
        // shares: a total of weights near the top of the float range would overflow, and every share
        // would be 0.
        const int e = scale_exponent(*weights);
        // Negative zero is the exact identity of addition: -0.0 + x gives x even when x is -0.0.
        total = -0.0;
        bool valid = true;
        for (double w : *weights) {
            // NaN fails w >= 0 and so is refused along with negatives.
            valid = valid && w >= 0;
            total += std::ldexp(w, -e);
        }
        if (!valid || !(total > 0))
            throw CodaError::invalid_parameters("weights must be non-negative with a positive sum");
        p.weights.resize(n);
        for (std::size_t i = 0; i < n; ++i) p.weights[i] = std::ldexp((*weights)[i], -e);
    }
    p.logs.reserve(n);
    for (const auto& r : rows) {
        std::vector<double> c = close_composition(r, 1.0);
        for (double& x : c) x = std::log(x);
        p.logs.push_back(std::move(c));
    }
    for (double& w : p.weights) w /= total;
    return p;
}

}  // namespace

std::vector<double> weighted_composition_center(const std::vector<std::vector<double>>& rows,
                                                std::optional<std::span<const double>> weights) {
    const Prepared p = prepare_weighted_compositions(rows, weights);
    const std::size_t d = p.logs.front().size();
    std::vector<double> centre(d);
    for (std::size_t i = 0; i < d; ++i) {
        double s = -0.0;
        for (std::size_t k = 0; k < p.logs.size(); ++k) s += p.weights[k] * p.logs[k][i];
        // The exponential of a weighted mean of logs is a weighted geometric mean. For rows {1, 4}
        // and {4, 1} the closed parts 0.2 and 0.8 give sqrt(0.16) = 0.4 in both places, which the
        // final closing turns into 0.5 each.
        centre[i] = std::exp(s);
    }
    return close_composition(centre, 1.0);
}

std::vector<std::vector<double>> compositions_variation_matrix(const std::vector<std::vector<double>>& rows,
                                                               std::optional<std::span<const double>> weights) {
    const Prepared p = prepare_weighted_compositions(rows, weights);
    const std::size_t d = p.logs.front().size(), n = p.logs.size();
    std::vector<std::vector<double>> t(d, std::vector<double>(d));
    std::vector<double> diff(n);
    for (std::size_t a = 0; a < d; ++a)
        for (std::size_t b = 0; b < d; ++b) {
            double m = -0.0;
            // diff is filled here and read again by the variance loop, so the mean pass has to
            // come first.
            for (std::size_t k = 0; k < n; ++k) m += (diff[k] = p.logs[k][a] - p.logs[k][b]) * p.weights[k];
            double v = -0.0;
            for (std::size_t k = 0; k < n; ++k) v += (diff[k] - m) * (diff[k] - m) * p.weights[k];
            t[a][b] = v;
        }
    return t;
}

double compositions_total_variance(const std::vector<std::vector<double>>& rows,
                                   std::optional<std::span<const double>> weights) {
    const auto t = compositions_variation_matrix(rows, weights);
    double s = -0.0;
    for (const auto& row : t)
        for (double v : row) s += v;
    const double d = static_cast<double>(t.size());
    // Each unordered pair sits in the matrix twice, as (a, b) and (b, a), hence 2d and not d. With
    // two parts and variance v this gives 2v / 4 = v / 2.
    return s / (d + d);
}

}  // namespace orvanta::coda
