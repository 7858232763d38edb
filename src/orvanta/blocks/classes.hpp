#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "orvanta/core/block_model.hpp"

namespace orvanta::blocks {

// Rows [first, second) of a model lying in one grid cell; empty when the cell holds no row.
std::pair<std::uint64_t, std::uint64_t> cell_rows(const core::BlockModel& model, std::uint64_t cell);

// Majority filter of class codes over a window of parent cells (odd sizes), repeated `iterations`
// times. Blocks vote with their share of a parent cell; ties keep a block's class. Throws BlocksError.
std::vector<std::uint32_t> smooth_block_classes(const core::BlockModel& model, std::span<const std::uint32_t> classes,
                                                const std::array<std::uint64_t, 3>& window, std::uint64_t iterations,
                                                std::optional<std::span<const std::uint32_t>> domains);

// Threshold below which a connected unit is reclassified: a block count or a volume.
struct UnitMinimum {
    bool by_volume = false;
    double value = 0.0;
};

// Reclassifies connected units of one class smaller than the minimum into their neighbours' class
// of most volume, smallest unit first. Connectivity is 6 or 26. Throws BlocksError.
std::vector<std::uint32_t> remove_small_block_units(const core::BlockModel& model,
                                                    std::span<const std::uint32_t> classes, UnitMinimum minimum,
                                                    std::uint64_t connectivity,
                                                    std::optional<std::span<const std::uint32_t>> domains);

// Distance from each block centroid to the nearest centroid of another class, or with a target, to
// the nearest target block (target blocks: to the nearest non-target block, negated when signed).
// NaN where no such block exists. Throws BlocksError.
std::vector<double> class_contact_distances(const core::BlockModel& model, std::span<const std::uint32_t> classes,
                                            std::optional<std::uint32_t> target, bool is_signed);

}  // namespace orvanta::blocks
