#pragma once

// Eigen views of DenseMatrix, for the sources that do dense algebra (kept out of public headers).

#include <Eigen/Dense>

#include "orvanta/transforms/dense_matrix.hpp"

namespace orvanta::transforms {

using RowMajorMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

inline Eigen::Map<const RowMajorMatrix> eigen_view(const DenseMatrix& m) {
    return {m.data.data(), static_cast<Eigen::Index>(m.rows), static_cast<Eigen::Index>(m.cols)};
}

template <class M>
DenseMatrix from_eigen(const M& m) {
    DenseMatrix out(static_cast<std::size_t>(m.rows()), static_cast<std::size_t>(m.cols()));
    Eigen::Map<RowMajorMatrix>(out.data.data(), m.rows(), m.cols()) = m;
    return out;
}

}  // namespace orvanta::transforms
