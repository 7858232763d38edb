#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "orvanta/base/error.hpp"

namespace orvanta {

// One neighbour: squared Euclidean distance and the point's index.
struct KdHit {
    double d2;
    std::uint32_t index;
};

// A search from a finite point whose answer would need a squared distance that overflows (points
// about 1.3e154 or more apart); callers name the argument that holds such points.
class KdTreeReach : public Error {
  public:
    KdTreeReach() : Error("points lie too far apart: their squared distance overflows") {}
};

// Static k-d tree over 3-D points. Queries are exact; results come sorted by (d², index), so ties
// resolve to the lowest index. Indices are 32-bit: a tree over 2^32 or more points is refused.
class KdTree {
  public:
    // `xyz` holds n points as consecutive (x, y, z) triples; the tree keeps its own copy.
    explicit KdTree(std::span<const double> xyz);
    ~KdTree();
    KdTree(KdTree&&) noexcept;
    KdTree& operator=(KdTree&&) noexcept;

    std::size_t size() const noexcept;

    // Every point with squared distance ≤ r2 (the boundary included). An infinite r2 from a finite
    // point with some finite point beyond overflowing distance throws KdTreeReach.
    void within(const double (&p)[3], double r2, std::vector<KdHit>& out) const;
    // The same points in the order the tree meets them, for callers that order them themselves.
    void within_unordered(const double (&p)[3], double r2, std::vector<KdHit>& out) const;
    // The k nearest points (fewer only when the tree is smaller). A query with a non-finite coordinate
    // finds nothing and the tree's non-finite points are never found; otherwise a k-th nearest at a
    // squared distance that overflows throws KdTreeReach rather than fewer being returned.
    void nearest(const double (&p)[3], std::size_t k, std::vector<KdHit>& out) const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace orvanta
