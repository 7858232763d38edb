#pragma once

// Sums of a covariance over every ordered pair of two point sets: the kernel of mean block
// covariances and block correlations.

#include <span>

#include "orvanta/variogram/model.hpp"

namespace orvanta::variogram {

enum class PairCovariance {
    Full,       // C(h), the nugget included at lag 0
    NoNugget,   // the continuous part only: the structure sills at lag 0
};

// Σ over a ∈ `from`, b ∈ `to` of the covariance between a and b. Rows of `from` are summed in parallel
// and added in row order, so the result does not depend on the thread count.
double sum_pair_covariances(const Variogram& variogram, std::span<const Point3> from, std::span<const Point3> to,
                            PairCovariance kind);

}  // namespace orvanta::variogram
