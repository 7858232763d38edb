#pragma once

// Fixed-width loops behind the linear maps over blocks of rows, for rows of 2 to 16 values: the
// weighted mean, the covariance sums and the map of each row. They run across the columns of a row in
// pairs of lanes, and each result is the sum the plain loops take, term by term in the same order:
// lane-wise products, sums and differences round exactly as scalar ones.

#include <cstddef>

namespace orvanta::transforms::kernels {

// Rows are n × d values, row after row; `weights` is null for equal weights, else one per row, each
// row counting weights[i] / total (1 / total without weights).
struct RowKernels {
    // mean[j] = Σ_i w_i · x_ij, from +0 in row order.
    void (*mean)(const double* x, std::size_t n, const double* weights, double total, double* mean);
    // acc[k·d + j] = Σ_i (w_i · (x_ij − m_j)) · (x_ik − m_k), from +0 in row order.
    void (*cov)(const double* x, std::size_t n, const double* weights, double total, const double* mean, double* acc);
    // Rows [first, last): out_ik = Σ_j a_kj · (x_ij − m_j), from +0 in column order (a is d × d, row-major).
    void (*forward)(const double* x, std::size_t first, std::size_t last, const double* a, const double* mean,
                    double* out);
    // Rows [first, last): out_ik = (Σ_j a_kj · x_ij) + m_k.
    void (*inverse)(const double* x, std::size_t first, std::size_t last, const double* a, const double* mean,
                    double* out);
};

// The loops for rows of d values, or null when d has none.
const RowKernels* row_kernels(std::size_t d);

}  // namespace orvanta::transforms::kernels
