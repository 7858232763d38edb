#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "orvanta/transforms/decluster.hpp"

namespace orvanta::transforms {

struct UpscaledBlock {
    double x, y, z;
    double mean;
    std::uint64_t count;
};

struct DownscaledCell {
    double x, y, z;
    double value;
};

// Mean of the samples in each occupied block, ordered by block centre.
std::vector<UpscaledBlock> upscale_samples(std::span<const Point3> coords, std::span<const double> values,
                                           const Point3& block_size, const Point3& origin);
// The sub-cells of one block, z fastest; `max_bytes` bounds the output.
std::vector<DownscaledCell> downscale_block(const Point3& center, const Point3& size, double value,
                                            const std::array<std::uint64_t, 3>& refine, std::uint64_t max_bytes);

}  // namespace orvanta::transforms
