/*
 * Solves dense linear systems by LU factorisation and decides beforehand whether a matrix of a
 * given size may be allocated. A caller checks the size, fills a matrix, factors it once and may
 * then solve for many right-hand sides. The factors and the row permutation are kept together, and
 * both solving and inversion read them, so they are valid only after a factorisation that returned
 * true.
 */
#include "orvanta/estimation/dense.hpp"

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <utility>

namespace orvanta::estimation {

// Throwing form for callers that do not return errors as values.
void check_dense_size(std::uint64_t n, const std::string& what, std::uint64_t extra_bytes) {
    if (auto e = dense_size_error(n, what, extra_bytes)) throw *e;
}

std::optional<EstimationError> dense_size_error(std::uint64_t n, const std::string& what,
                                                std::uint64_t extra_bytes) {
    // Computed in floating point because the product can exceed 64 bits: n = 2^40 needs 2^83
    // bytes, which would wrap to a small number in integer arithmetic.
    const long double bytes = static_cast<long double>(n) * static_cast<long double>(n) * 8.0L + extra_bytes;
    // Made only for a message: the per-target systems ask on every new neighbour set.
    const auto size = [n] { return std::to_string(n) + " x " + std::to_string(n); };
    // Keeps the conversion to an unsigned integer below within its range.
    if (bytes > static_cast<long double>(std::numeric_limits<std::uint64_t>::max() / 2))
        return EstimationError::invalid_parameters("the " + what + " of " + size() +
                                                  " entries is too large to allocate");
    const auto needed = static_cast<std::uint64_t>(bytes);
    // The per-target systems of a moving neighbourhood are far below this; reading the kernel's
    // figure for each of them would cost more than the solve.
    if (needed <= kDenseCheckFloorBytes) return std::nullopt;
    // When the available memory cannot be read, the size is accepted.
    if (const auto avail = available_memory_bytes(); avail && needed > *avail)
        return EstimationError::invalid_parameters("the " + what + " of " + size() + " entries needs " +
                                                 std::to_string(needed) + " bytes, more than the " +
                                                 std::to_string(*avail) + " bytes of available memory");
    return std::nullopt;
}

// Finds P, L and U with P * m = L * U, overwriting the copy it was given. For rows {1, 2}, {3, 4}
// the pivot is 3, the rows swap, the multiplier 1/3 is stored and the last entry becomes 2 - 4/3 =
// 2/3.
bool LuFactors::factor(DenseMatrix m) {
    lu_ = std::move(m);
    const std::size_t n = lu_.n;
    perm_.resize(n);
    for (std::size_t i = 0; i < n; ++i) perm_[i] = i;
    double* a = lu_.a.data();
    for (std::size_t k = 0; k < n; ++k) {
        std::size_t p = k;
        double best = std::fabs(a[k * n + k]);
        for (std::size_t i = k + 1; i < n; ++i) {
            const double v = std::fabs(a[i * n + k]);
            if (v > best) {
                best = v;
                p = i;
            }
        }
        // The largest candidate is zero, so the whole rest of the column is. The test is exact: a
        // tiny pivot still counts as success.
        if (a[p * n + k] == 0.0) return false;
        if (p != k) {
            // Whole rows are swapped, including the multipliers already stored on the left, so
            // that L stays in step with perm_.
            for (std::size_t j = 0; j < n; ++j) std::swap(a[k * n + j], a[p * n + j]);
            std::swap(perm_[k], perm_[p]);
        }
        const double pivot = a[k * n + k];
        for (std::size_t i = k + 1; i < n; ++i) {
            const double f = a[i * n + k] / pivot;
            // The multiplier takes the place of the entry it eliminates; the unit diagonal of L is
            // not stored.
            a[i * n + k] = f;
            if (f == 0.0) continue;
            double* row = a + i * n;
            const double* top = a + k * n;
            for (std::size_t j = k + 1; j < n; ++j) row[j] -= f * top[j];
        }
    }
    return true;
}

void LuFactors::solve(double* b) const {
    const std::size_t n = lu_.n;
    const double* a = lu_.a.data();
    std::vector<double> x(n);
    // Puts the right-hand side in the row order of the factors. A separate vector is needed
    // because b is read out of order.
    for (std::size_t i = 0; i < n; ++i) x[i] = b[perm_[i]];
    for (std::size_t i = 0; i < n; ++i) {
        double s = x[i];
        for (std::size_t j = 0; j < i; ++j) s -= a[i * n + j] * x[j];
        x[i] = s;
    }
    // Counts down without an unsigned index passing below zero: n = 3 visits 2, 1, 0.
    for (std::size_t i = n; i-- > 0;) {
        double s = x[i];
        for (std::size_t j = i + 1; j < n; ++j) s -= a[i * n + j] * x[j];
        x[i] = s / a[i * n + i];
    }
    for (std::size_t i = 0; i < n; ++i) b[i] = x[i];
}

void LuFactors::solve(std::vector<double>& b) const { solve(b.data()); }

// Solves once per column of the identity; each solution is a column of the inverse.
DenseMatrix LuFactors::inverse() const {
    const std::size_t n = lu_.n;
    DenseMatrix inv(n);
    std::vector<double> col(n);
    for (std::size_t j = 0; j < n; ++j) {
        std::fill(col.begin(), col.end(), 0.0);
        col[j] = 1.0;
        solve(col);
        for (std::size_t i = 0; i < n; ++i) inv(i, j) = col[i];
    }
    return inv;
}

}  // namespace orvanta::estimation
