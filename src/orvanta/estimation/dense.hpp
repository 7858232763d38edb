#pragma once

// Dense square systems of the kriging solvers: LU with partial pivoting that reports an exactly zero
// pivot, and the memory check that comes before any system sized by the data.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orvanta/core/work_limit.hpp"
#include "orvanta/estimation/error.hpp"

namespace orvanta::estimation {

using core::available_memory_bytes;

// Systems needing at most this many bytes are accepted without asking the kernel.
inline constexpr std::uint64_t kDenseCheckFloorBytes = core::kUncheckedMemoryBytes;

// Refuses an n x n matrix of doubles (plus `extra_bytes`) that would not fit in available memory,
// naming the size; `what` names the system in the message.
void check_dense_size(std::uint64_t n, const std::string& what, std::uint64_t extra_bytes = 0);
// The same check as a value, for per-target solvers.
std::optional<EstimationError> dense_size_error(std::uint64_t n, const std::string& what,
                                                std::uint64_t extra_bytes = 0);

// Row-major square matrix.
struct DenseMatrix {
    std::size_t n = 0;
    std::vector<double> a;

    DenseMatrix() = default;
    explicit DenseMatrix(std::size_t size) : n(size), a(size * size, 0.0) {}
    double& operator()(std::size_t i, std::size_t j) { return a[i * n + j]; }
    double operator()(std::size_t i, std::size_t j) const { return a[i * n + j]; }
};

// LU factors of a square matrix, in place.
class LuFactors {
public:
    // False when a pivot is exactly zero (the matrix is singular).
    bool factor(DenseMatrix m);
    // Solves in place; requires a successful factor().
    void solve(std::vector<double>& b) const;
    void solve(double* b) const;
    // Inverse of the factored matrix.
    DenseMatrix inverse() const;
    std::size_t size() const { return lu_.n; }

private:
    DenseMatrix lu_;
    std::vector<std::size_t> perm_;
};

}  // namespace orvanta::estimation
