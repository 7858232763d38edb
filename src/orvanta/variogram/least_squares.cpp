/*
 * Minimises a weighted sum of squares with each coefficient confined to an interval. The
 * observations are first condensed into normal equations; then every combination of coefficient at
 * its low limit, at its high limit or free is tried. For each combination the free part is reduced
 * to a small dense system, solved, checked against the bounds and scored. The best feasible point
 * wins, with the clamped zero vector as the fallback.
 */
#include "orvanta/variogram/least_squares.hpp"

#include <algorithm>
#include <cmath>

#include "orvanta/base/scaling.hpp"

namespace orvanta::variogram {

std::vector<double> least_squares_start(std::span<const Bound> bounds) {
    std::vector<double> x(bounds.size());
    for (std::size_t j = 0; j < bounds.size(); ++j)
        x[j] = std::min(std::max(bounds[j].low, 0.0), bounds[j].high);
    return x;
}

// Equals the weighted residual sum without its constant Σwy², so it ranks points in the same order
// but can be negative.
double normal_equations_objective(std::span<const double> x, const Rows& a, std::span<const double> b) {
    const std::size_t p = x.size();
    // -0.0 is the exact identity of addition; a sum started at +0.0 would lose the sign of a
    // negative zero.
    double q = -0.0;
    for (std::size_t j = 0; j < p; ++j) {
        double ax = -0.0;
        for (std::size_t k = 0; k < p; ++k) ax += a[j][k] * x[k];
        q += x[j] * (ax - 2.0 * b[j]);
    }
    return q;
}

// Builds one augmented row per free coefficient. On entry x must hold the bound values of the
// fixed coefficients and 0 for the free ones, because the fixed part is summed over all of x.
Rows reduced_system_rows(const Rows& a, std::span<const double> b, std::span<const double> x,
                         std::span<const std::size_t> free) {
    Rows rows;
    rows.reserve(free.size());
    for (std::size_t f : free) {
        std::vector<double> row;
        row.reserve(free.size() + 1);
        for (std::size_t g : free) row.push_back(a[f][g]);
        double fixed = 0.0;
        for (std::size_t k = 0; k < x.size(); ++k) fixed += a[f][k] * x[k];
        row.push_back(b[f] - fixed);
        rows.push_back(std::move(row));
    }
    return rows;
}

namespace {

// Gaussian elimination with partial pivoting; singular when a pivot is not above 1e-12 times the
// largest coefficient.
std::optional<std::vector<double>> eliminate(Rows m, std::size_t n) {
    // Taken once before elimination and from the coefficients only, so the right-hand side has no
    // say in whether the system is singular.
    double scale = 0.0;
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) scale = std::max(scale, std::fabs(m[i][j]));
    for (std::size_t j = 0; j < n; ++j) {
        std::size_t pivot = j;
        double best = std::fabs(m[j][j]);
        for (std::size_t k = j + 1; k < n; ++k)
            if (std::fabs(m[k][j]) >= best) {
                best = std::fabs(m[k][j]);
                pivot = k;
            }
        // Written as "not >" so that a NaN pivot counts as singular.
        if (!(best > 1e-12 * scale)) return std::nullopt;
        std::swap(m[j], m[pivot]);
        for (std::size_t k = j + 1; k < n; ++k) {
            const double factor = m[k][j] / m[j][j];
            // Column n is the right-hand side, hence the inclusive limit.
            for (std::size_t c = j; c <= n; ++c) m[k][c] -= factor * m[j][c];
        }
    }
    std::vector<double> x(n);
    for (std::size_t k = n; k-- > 0;) {
        double s = -0.0;
        for (std::size_t l = k + 1; l < n; ++l) s += m[k][l] * x[l];
        x[k] = (m[k][n] - s) / m[k][k];
    }
    return x;
}

}  // namespace

std::optional<std::vector<double>> solve_dense_system(Rows m, std::size_t n) {
    if (n == 0) return std::vector<double>{};
    // A system solved as given keeps every bit it always had. One judged singular there may only have
    // columns in very different units (a sill column of 1e-8 h beside a nugget column of ones): it is
    // judged again with columns and then rows brought to a largest entry in [1/2, 1) by powers of two,
    // so that its shape decides and two equal columns stay singular.
    if (auto x = eliminate(m, n)) return x;
    // The exponents are kept to undo the column scaling: dividing a column by 2^e multiplies its
    // unknown by 2^e.
    std::vector<int> column_exponent(n);
    for (std::size_t j = 0; j < n; ++j) {
        double largest = 0.0;
        for (std::size_t i = 0; i < n; ++i)
            if (std::isfinite(m[i][j])) largest = std::max(largest, std::fabs(m[i][j]));
        column_exponent[j] = exponent_above(largest);
        for (std::size_t i = 0; i < n; ++i) m[i][j] = std::ldexp(m[i][j], -column_exponent[j]);
    }
    for (std::size_t i = 0; i < n; ++i) {
        const int e = scale_exponent(std::span(m[i]).first(n));
        // The right-hand side is scaled along with its row, which leaves the solution unchanged.
        for (double& v : m[i]) v = std::ldexp(v, -e);
    }
    auto x = eliminate(std::move(m), n);
    if (x)
        for (std::size_t j = 0; j < n; ++j) (*x)[j] = std::ldexp((*x)[j], -column_exponent[j]);
    return x;
}

std::vector<double> solve_bounded_least_squares(std::span<const std::vector<double>> design,
                                                std::span<const double> y, std::span<const double> w,
                                                std::span<const Bound> bounds) {
    const std::size_t p = bounds.size();
    // The shortest input decides how many observations count.
    const std::size_t m = std::min({y.size(), design.size(), w.size()});
    Rows a(p, std::vector<double>(p, 0.0));
    std::vector<double> b(p, 0.0);
    for (std::size_t i = 0; i < m; ++i) {
        const std::vector<double>& row = design[i];
        for (std::size_t j = 0; j < p; ++j) {
            b[j] += row[j] * w[i] * y[i];
            for (std::size_t k = 0; k < p; ++k) a[j][k] += row[j] * w[i] * row[k];
        }
    }
    // A feasible result exists from the outset, even if every combination below is skipped.
    std::vector<double> best = least_squares_start(bounds);
    double q_best = normal_equations_objective(best, a, b);

    // Each coefficient has three states, so the work grows as 3^p: 81 combinations for a nugget
    // and three sills.
    std::size_t codes = 1;
    for (std::size_t j = 0; j < p; ++j) codes *= 3;
    std::vector<double> x(p);
    std::vector<std::size_t> free;
    for (std::size_t c = 0; c < codes; ++c) {
        std::fill(x.begin(), x.end(), 0.0);
        free.clear();
        bool admissible = true;
        std::size_t code = c;
        // Reads the states as base-3 digits, first coefficient lowest. With p = 2, code 5 gives 5
        // % 3 = 2, so coefficient 0 is free, then 5 / 3 = 1, so coefficient 1 sits at its high
        // limit.
        for (std::size_t j = 0; j < p && admissible; ++j, code /= 3) {
            const Bound& bd = bounds[j];
            switch (code % 3) {
                case 0:
                    admissible = std::isfinite(bd.low);
                    x[j] = bd.low;
                    break;
                case 1:
                    // A coefficient with equal limits is admitted only in the low state, which
                    // avoids trying the same point again.
                    admissible = bd.low < bd.high && std::isfinite(bd.high);
                    x[j] = bd.high;
                    break;
                default:
                    admissible = bd.low < bd.high;
                    free.push_back(j);
            }
        }
        if (!admissible) continue;
        if (!free.empty()) {
            auto solved = solve_dense_system(reduced_system_rows(a, b, x, free), free.size());
            if (!solved) continue;
            bool feasible = true;
            for (std::size_t k = 0; k < free.size() && feasible; ++k) {
                const double v = (*solved)[k];
                const Bound& bd = bounds[free[k]];
                // Written so that a NaN solution fails both comparisons and is dropped.
                feasible = bd.low <= v && v <= bd.high;
                x[free[k]] = v;
            }
            if (!feasible) continue;
        }
        const double q = normal_equations_objective(x, a, b);
        // Strict, so a tie keeps the earlier point and a NaN score never replaces it.
        if (q < q_best) {
            q_best = q;
            best = x;
        }
    }
    return best;
}

}  // namespace orvanta::variogram
