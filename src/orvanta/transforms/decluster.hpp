#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace orvanta::transforms {

using Point3 = std::array<double, 3>;

struct DeclusteringResult {
    std::vector<double> weights;  // sum to n
    double mean = 0.0;
    double cell_size = 0.0;
};

// A cell size the declustering takes: positive and finite. Restored scans run it on the sizes they tried.
// "{name} must be > 0" (NaN included), then "{name} must be finite"; `name` is the argument the size
// came from: "cell_size", or "sizes" for a scan's given candidates.
void check_cell_size(double cell_size, std::string_view name = "cell_size");
DeclusteringResult cell_declustering_weights(std::span<const Point3> coords, std::span<const double> values,
                                             double cell_size, std::uint64_t n_offsets);
std::vector<double> collect_cell_declustering_runs(std::span<const Point3> coords, std::span<const double> values,
                                                   std::span<const double> sizes, std::uint64_t n_offsets);
std::pair<double, double> scan_cell_declustering_sizes(std::span<const Point3> coords, std::span<const double> values,
                                                       std::span<const double> sizes, std::uint64_t n_offsets,
                                                       bool maximize);
DeclusteringResult polygon_declustering_weights(std::span<const Point3> coords, std::span<const double> values,
                                                std::uint64_t nodes);

// floor(q) as a signed 64-bit integer, saturating at the type's limits, NaN giving 0.
std::int64_t saturating_floor(double q) noexcept;

}  // namespace orvanta::transforms
