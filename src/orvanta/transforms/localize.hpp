#pragma once

// Localisation of panel distributions to the selective blocks nested in the panels: each selective
// block of a panel receives the band of the panel's distribution that its rank within the panel
// selects. Errors are TransformError::InvalidParameters.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "orvanta/core/block_model.hpp"

namespace orvanta::transforms {

// The panel row of every selective block (none outside every panel), after checking that the
// selective blocks nest in the panels.
std::vector<std::optional<std::uint64_t>> nest_in_panels(const core::BlockModel& panels, const core::BlockModel& smus);

using BlockGrades = std::vector<std::pair<std::uint64_t, double>>;
// Per panel row and its selective-block rows (ascending): (block row, grade) pairs, or nothing.
using PanelOperation = std::function<BlockGrades(std::uint64_t panel, std::span<const std::uint64_t> blocks)>;

// One optional grade per selective block. Panels run in parallel; the first failing panel in panel
// order reports its error (whatever its type).
std::vector<std::optional<double>> localize_by_ranking(const core::BlockModel& panels, const core::BlockModel& smus,
                                                       std::span<const std::optional<double>> ranking,
                                                       const PanelOperation& per_panel);

// Band value k to the block of rank k (ascending total order, ties by row); nothing without values.
BlockGrades assign_by_rank(std::span<const std::uint64_t> blocks, std::span<const std::optional<double>> ranking,
                           const std::optional<std::vector<double>>& band_values);

}  // namespace orvanta::transforms
