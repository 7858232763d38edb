#pragma once

// Summary rows coarser or smoother than the nodes: blocks of a second model, moving windows and
// groups of labels, and the averaging of one realization's node values to them.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "orvanta/core/grid.hpp"
#include "orvanta/variogram/model.hpp"

namespace orvanta::core {
class BlockModel;
}

namespace orvanta::simulation {

struct SummaryRows {
    std::vector<std::optional<std::uint64_t>> node_rows;
    std::vector<double> weights;
    std::uint64_t row_count = 0;
    bool skip_nan = false;
};

struct LatticeWindow {
    core::BlockGrid grid;
    std::optional<std::vector<std::uint64_t>> cells;
    std::array<std::uint64_t, 3> half_widths{0, 0, 0};
};

struct PointWindow {
    std::vector<std::uint64_t> offsets;
    std::vector<std::uint64_t> neighbors;
    std::vector<double> weights;
};

using WindowRows = std::variant<LatticeWindow, PointWindow>;

struct SummaryRowPlan {
    std::optional<SummaryRows> blocks;
    std::optional<WindowRows> window;
    std::optional<SummaryRows> groups;
};

SummaryRows assemble_summary_rows(std::vector<std::optional<std::uint64_t>> node_rows,
                                  std::vector<double> weights, std::uint64_t row_count, bool skip_nan);
SummaryRows group_summary_rows(std::vector<std::optional<std::uint64_t>> node_rows,
                               std::optional<std::vector<double>> weights);
// Nodes located in the blocks of `model`, weighted by their volumes (1 each without).
SummaryRows block_summary_rows(std::span<const variogram::Point3> nodes,
                               std::optional<std::span<const double>> volumes, const core::BlockModel& model);

std::vector<double> average_to_summary_rows(const SummaryRows& rows, std::span<const double> values);
std::vector<double> sum_per_summary_row(const SummaryRows& rows, std::span<const double> values);
std::vector<std::uint64_t> majority_category_per_row(const SummaryRows& rows,
                                                     std::span<const std::uint64_t> codes,
                                                     std::uint64_t categories);

WindowRows window_rows_for_blocks(const core::BlockModel& model, const std::array<double, 3>& size);
WindowRows window_rows_for_points(std::span<const variogram::Point3> points,
                                  const std::array<double, 3>& size);
std::vector<double> average_over_windows(const WindowRows& window, std::span<const double> values);

// Blocks first, then the window or the groups; the node values themselves without any layer.
std::vector<double> average_summary_rows(const SummaryRowPlan& plan, std::span<const double> values);

}  // namespace orvanta::simulation
