#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "orvanta/blocks/polygon_selector.hpp"
#include "orvanta/blocks/solid.hpp"
#include "orvanta/blocks/surface_grid.hpp"
#include "orvanta/core/block_model.hpp"

namespace orvanta::blocks {

struct InsideSolid {
    std::shared_ptr<const Solid> solid;
};
struct InsidePrism {
    std::shared_ptr<const PolygonSelector> selector;
};
struct BelowSurface {
    std::shared_ptr<const SurfaceGrid> surface;
};
struct AboveSurface {
    std::shared_ptr<const SurfaceGrid> surface;
};
using Region = std::variant<InsideSolid, InsidePrism, BelowSurface, AboveSurface>;

struct Domain {
    std::string label;
    Region region;
};

using SubgridCounts = std::array<std::uint32_t, 3>;

// World centre of sub-cell s of a parent cell on the sub-grid.
core::Vec3 subcell_centre(const core::BlockGrid& grid, const core::Mat3& r, std::uint64_t cell, const SubgridCounts& n,
                          std::uint64_t s);

// Splits every block on the sub-grid, labels each sub-cell with the first domain holding its centre
// (else `fill`) and merges equal labels back into boxes. Throws BlocksError.
core::BlockModel subblock_by_meshes(const core::BlockModel& model, const std::vector<Domain>& domains,
                                    const SubgridCounts& n, const std::string& column,
                                    const std::optional<std::string>& fill);

}  // namespace orvanta::blocks
