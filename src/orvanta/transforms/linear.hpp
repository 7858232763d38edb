#pragma once

// Linear decorrelation maps: principal components and min/max autocorrelation factors, with the row
// checks, moments and ordered eigen decomposition the multivariate fits share.

#include <optional>
#include <span>
#include <vector>

#include "orvanta/transforms/decluster.hpp"
#include "orvanta/transforms/forms.hpp"

namespace orvanta::transforms {

using Rows = std::vector<std::vector<double>>;

// n rows of d values, row-major and contiguous (an array's buffer, read in place).
struct RowBlock {
    const double* data = nullptr;
    std::size_t rows = 0, cols = 0;
    const double* row(std::size_t i) const { return data + i * cols; }
};

// factors = forward × (row − mean); row = inverse × factors + mean.
struct Linear {
    std::vector<double> mean;
    DenseMatrix forward;
    DenseMatrix inverse;
};

struct Pca {
    Linear map;
    std::vector<double> eigenvalues;  // decreasing; eigenvalue k is the variance of factor k
    DenseMatrix components;           // row k is eigenvector k
};

struct Maf {
    Linear map;
    std::vector<double> gammas;  // increasing: factor 0 is the most continuous
};

// Returns the common row length d.
std::size_t validate_rows(std::span<const std::vector<double>> rows, std::optional<std::span<const double>> weights);

struct MeanCovariance {
    std::vector<double> mean;
    DenseMatrix covariance;  // divisor: the total weight
};
MeanCovariance weighted_mean_covariance(std::span<const std::vector<double>> rows,
                                        std::optional<std::span<const double>> weights);

struct SymmetricEigen {
    std::vector<double> values;  // decreasing
    DenseMatrix vectors;         // column k belongs to values[k]; its largest-magnitude entry is ≥ 0
};
SymmetricEigen sorted_symmetric_eigen(const DenseMatrix& m);

Pca fit_pca(std::span<const std::vector<double>> rows, std::optional<std::span<const double>> weights,
            bool standardize);
Maf fit_maf(std::span<const std::vector<double>> rows, std::span<const Point3> coords, double lag, double tolerance);
// The same fits over one block of rows: the same checks, messages and values.
Pca fit_pca(RowBlock rows, std::optional<std::span<const double>> weights, bool standardize);
Maf fit_maf(RowBlock rows, std::span<const Point3> coords, double lag, double tolerance);

// The sums behind a MAF's lagged covariance: over every pair i < j of samples whose separation is within
// `tolerance` of `lag`, taken by i and then j, the sum of (z_i − z_j)(z_i − z_j)ᵀ, each entry its own sum
// in that order. `z` holds d values per sample, sample after sample. The pairs are listed at most about
// `list_pairs` at a time.
struct LaggedPairSums {
    DenseMatrix sums;
    std::size_t pairs = 0;
};
LaggedPairSums lagged_pair_sums(const double* z, std::size_t d, std::span<const Point3> coords, double lag,
                                double tolerance, std::size_t list_pairs = std::size_t{1} << 23);

Rows linear_transform_rows(const Linear& map, std::span<const std::vector<double>> rows);
Rows linear_inverse_transform_rows(const Linear& map, std::span<const std::vector<double>> rows);
// The same maps writing rows × cols values into `out`, row after row; rows must have the map's width.
void linear_transform_into(const Linear& map, RowBlock rows, std::span<double> out);
void linear_inverse_transform_into(const Linear& map, RowBlock rows, std::span<double> out);

void write_linear(const Linear& l, json::Writer& w);
Linear read_linear(const json::Value& v);
void write_pca(const Pca& p, json::Writer& w);
Pca read_pca(const json::Value& v);
void write_maf(const Maf& m, json::Writer& w);
Maf read_maf(const json::Value& v);

}  // namespace orvanta::transforms
