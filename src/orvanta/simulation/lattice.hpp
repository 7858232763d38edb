#pragma once

// The lattice of simulation nodes taken from a regular or masked block model, the cell-offset
// templates of a search ellipsoid and the shared multigrid path.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "orvanta/core/grid.hpp"
#include "orvanta/variogram/model.hpp"

namespace orvanta::core {
class BlockModel;
}

namespace orvanta::simulation {

using variogram::Matrix3;
using variogram::Point3;

struct TargetLattice {
    core::BlockGrid grid;
    // Cell of each node of a masked model, strictly increasing; absent for a regular model.
    std::optional<std::vector<std::uint64_t>> active;
};

// The lattice of a regular or masked model; nothing for a sub-blocked one.
std::optional<TargetLattice> extract_regular_grid(const core::BlockModel& model);

// (min x, min y, min z, max x, max y, max z); NaN coordinates never replace a bound.
std::array<double, 6> bounding_box_of_points(std::span<const Point3> points);

struct TemplateOffset {
    std::int32_t di = 0, dj = 0, dk = 0;
    double distance = 0;
};

struct CellTemplate {
    std::vector<TemplateOffset> offsets;
    std::array<std::uint64_t, 3> reach{0, 0, 0};
};

// Offsets within `radius` of the search space that `frame` maps world offsets into, nearest first.
CellTemplate build_cell_template(const TargetLattice& lattice, const Matrix3& frame, double radius);

inline constexpr std::uint32_t kNoRank = 4294967295u;

std::uint64_t count_grid_targets(const TargetLattice& lattice);
std::uint64_t node_cell(const TargetLattice& lattice, std::uint64_t node);
std::optional<std::uint64_t> node_at_offset(const TargetLattice& lattice, std::uint64_t node, std::int32_t di,
                                            std::int32_t dj, std::int32_t dk);
// The node whose cell centre is exactly the datum's point (and, with domain codes, of the datum's domain).
std::optional<std::pair<std::uint64_t, std::size_t>> datum_on_node(
    const TargetLattice& lattice, std::span<const std::uint32_t> data_domains,
    std::span<const std::uint32_t> node_domains, std::size_t datum, const Point3& point);
std::uint8_t multigrid_level(std::uint64_t i, std::uint64_t j, std::uint64_t k, std::uint64_t top);

struct SharedPath {
    std::vector<std::uint32_t> path;
    std::vector<std::uint32_t> rank;  // kNoRank for nodes left out
};

// Coarse levels first, each level's nodes shuffled; nodes flagged 1 are left out.
SharedPath build_shared_path(const TargetLattice& lattice, std::uint64_t top, std::uint64_t seed,
                             std::span<const std::uint8_t> skip);

std::vector<double> gather_node_values(const TargetLattice& lattice, std::span<const float> cell_values,
                                       std::uint64_t start, std::uint64_t end);

}  // namespace orvanta::simulation
