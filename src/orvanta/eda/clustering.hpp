#pragma once

// Building blocks of domaining by ensemble spatial clustering: reproducible draws, standardisation,
// spatial neighbour lists, neighbourhood features and k-means (single, best of ten, and on the labels
// of an ensemble).

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace orvanta::eda {

// Draw c of the stream keyed by K is the item seed of item c of seed K cut to 53 bits, so any draw can
// be recomputed from the key and its counter alone.
class CounterStream {
  public:
    explicit CounterStream(std::uint64_t key) noexcept : key_(key) {}
    double draw() noexcept;
    std::uint64_t counter() const noexcept { return counter_; }

  private:
    std::uint64_t key_;
    std::uint64_t counter_ = 0;
};

// min(n - 1, floor(u n)) with the product saturated to the unsigned range.
std::size_t uniform_index(double u, std::size_t n) noexcept;

// Row-major rows of equal length.
struct Matrix {
    std::size_t rows = 0, cols = 0;
    std::vector<double> data;
    double at(std::size_t r, std::size_t c) const { return data[r * cols + c]; }
    const double* row(std::size_t r) const { return data.data() + r * cols; }
};

// One row per index: each column minus its mean over the indices, divided by its population standard
// deviation (1 for a constant column).
Matrix standardize_columns(std::span<const std::vector<double>> columns, std::span<const std::size_t> indices);

// The m nearest other points of every point (positions, nearest first, ties by position). Throws
// EdaError when the points cannot be indexed.
std::vector<std::vector<std::uint32_t>> spatial_neighbor_lists(std::span<const double> xyz, std::size_t m);

Matrix autocorrelation_features(const Matrix& z, const std::vector<std::vector<std::uint32_t>>& lists,
                                std::span<const std::size_t> selected, std::size_t m);
Matrix dual_features(const Matrix& z, const std::vector<std::vector<std::uint32_t>>& lists,
                     std::span<const std::size_t> selected, std::size_t m);

struct KmeansRun {
    std::vector<std::uint32_t> labels;
    double objective = 0;
};

KmeansRun kmeans_once(const Matrix& x, std::size_t k, CounterStream& stream);
std::vector<std::uint32_t> kmeans_best_of_ten(const Matrix& x, std::size_t k, CounterStream& stream);

// Cluster numbers of E positions by R realizations, position-major (entry p R + r).
struct LabelMatrix {
    std::size_t positions = 0, realizations = 0, k = 0;
    std::vector<std::uint32_t> labels;
    std::uint32_t at(std::size_t p, std::size_t r) const { return labels[p * realizations + r]; }
};

struct ConsensusCentre {
    std::vector<double> entries;  // R k shares
    double norm2 = 0;
};

ConsensusCentre one_hot_centroid(const LabelMatrix& l, std::span<const std::uint32_t> members);
std::vector<std::uint32_t> consensus_kmeans(const LabelMatrix& l, std::size_t k, CounterStream& stream);

}  // namespace orvanta::eda
