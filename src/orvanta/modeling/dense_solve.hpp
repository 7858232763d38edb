#pragma once

// Internal to the modelling engines: Eigen is kept out of their public headers.

#include <Eigen/Dense>

namespace orvanta::modeling {

// Solves a dense interpolation system by LU with partial pivoting. Throws SingularSystem with
// `singular` when two columns are identical (two constraints at one place that nothing tells
// apart) or a pivot is exactly zero, and with `non_finite` when a coefficient is NaN or infinite.
Eigen::VectorXd solve_dense_system(const Eigen::MatrixXd& m, const Eigen::VectorXd& rhs, const char* singular,
                                   const char* non_finite);

}  // namespace orvanta::modeling
