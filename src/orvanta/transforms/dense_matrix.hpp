#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace orvanta::transforms {

// Small dense row-major matrix of the multivariate code (d is a handful of variables).
struct DenseMatrix {
    std::size_t rows = 0;
    std::size_t cols = 0;
    std::vector<double> data;

    DenseMatrix() = default;
    DenseMatrix(std::size_t r, std::size_t c) : rows(r), cols(c), data(r * c, 0.0) {}
    // `row_major` holds r · c entries.
    DenseMatrix(std::size_t r, std::size_t c, std::vector<double> row_major)
        : rows(r), cols(c), data(std::move(row_major)) {}
    double& operator()(std::size_t i, std::size_t j) { return data[i * cols + j]; }
    double operator()(std::size_t i, std::size_t j) const { return data[i * cols + j]; }
    bool operator==(const DenseMatrix&) const = default;
};

}  // namespace orvanta::transforms
