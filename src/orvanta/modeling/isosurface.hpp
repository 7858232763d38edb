#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace orvanta::modeling {

// A regular lattice of field values; node (i, j, k) at index i + nx * (j + ny * k).
class SampledGrid {
  public:
    // Throws ModelingError::InvalidParameter on fewer than 2 nodes on an axis, a bad spacing or a
    // value count that is not the node product.
    static SampledGrid make(std::array<double, 3> origin, std::array<double, 3> spacing,
                            std::array<std::uint64_t, 3> counts, std::vector<double> values);

    const std::array<double, 3>& origin() const noexcept { return origin_; }
    const std::array<double, 3>& spacing() const noexcept { return spacing_; }
    const std::array<std::uint64_t, 3>& counts() const noexcept { return counts_; }
    const std::vector<double>& values() const noexcept { return values_; }

  private:
    SampledGrid() = default;
    std::array<double, 3> origin_{};
    std::array<double, 3> spacing_{};
    std::array<std::uint64_t, 3> counts_{};
    std::vector<double> values_;
};

struct IsosurfaceMesh {
    std::vector<std::array<double, 3>> vertices;
    std::vector<std::array<std::uint32_t, 3>> triangles;
};

// Marching tetrahedra; every triangle's normal points from the solid (above the isovalue) outward.
IsosurfaceMesh extract_isosurface(const SampledGrid& grid, double isovalue);

// The lattice of block-centre values in the grid's own frame, padded by one capped layer when
// `closed`; masked-out cells are NaN (open) or capped (closed). Throws ModelingError.
SampledGrid sample_block_grid(std::array<double, 3> block_size, std::array<std::uint64_t, 3> counts,
                              const std::vector<double>& cell_values, const std::vector<std::uint8_t>* mask,
                              double isovalue, bool closed);

}  // namespace orvanta::modeling
