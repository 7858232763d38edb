#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "orvanta/estimation/model.hpp"

namespace orvanta::estimation {

// Pending targets a pass takes at a time: a run's working lists (points, outcomes, neighbour
// statistics) stay this long however many targets there are.
inline constexpr std::size_t kTargetChunk = std::size_t{1} << 16;

// The targets of a run: a list of points, or `count` targets whose points `fill(indices, out)` works
// out for the listed ones (a block model's centres, a chunk at a time rather than in a list as long as
// the model).
struct TargetPoints {
    using Fill = std::function<void(std::span<const std::uint64_t>, std::span<Point3>)>;
    std::uint64_t count = 0;
    std::span<const Point3> list;
    Fill fill;

    TargetPoints(std::span<const Point3> points) : count(points.size()), list(points) {}
    TargetPoints(const std::vector<Point3>& points) : TargetPoints(std::span<const Point3>(points)) {}
    TargetPoints(std::uint64_t n, Fill f) : count(n), fill(std::move(f)) {}

    // The points of the listed targets (each below `count`) into out[0, indices.size()).
    void points_of(std::span<const std::uint64_t> indices, std::span<Point3> out) const {
        if (fill) return fill(indices, out);
        for (std::size_t j = 0; j < indices.size(); ++j) out[j] = list[indices[j]];
    }
};

// A target estimated by pass `pass` (0-based) of a multi-pass run.
template <class R>
struct PassResult {
    std::uint64_t pass = 0;
    R result;
};

template <class R>
using PassResults = std::vector<std::optional<PassResult<R>>>;

}  // namespace orvanta::estimation
