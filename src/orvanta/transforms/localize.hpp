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

struct UniformConditioning;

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

// n grades of a panel's selective blocks, lowest first: the means of n equally likely bands of the
// panel's conditional selective-block distribution under uniform conditioning.
std::vector<double> panel_localized_grades(const UniformConditioning& model, double panel_grade,
                                           std::optional<double> estimate_variance, std::size_t n);

// What the per-panel step of uniform-conditioning localisation reads; it only borrows.
struct UcPanelContext {
    const UniformConditioning& model;
    std::span<const std::optional<double>> grades;
    std::optional<std::span<const std::optional<double>>> estimate_variances;
    std::span<const std::optional<double>> ranking;
};

// Nothing for a null panel grade; otherwise the panel's localised grades given to its blocks by rank.
BlockGrades localize_uc_panel(const UcPanelContext& context, std::uint64_t panel, std::span<const std::uint64_t> blocks);

// Uniform-conditioning panel grades (one optional grade per panel, and optionally one estimate
// variance per panel) localised to the selective blocks by their ranking.
std::vector<std::optional<double>> localize_uniform_conditioning(
    const UniformConditioning& model, const core::BlockModel& panels, std::span<const std::optional<double>> grades,
    std::optional<std::span<const std::optional<double>>> estimate_variances, const core::BlockModel& smus,
    std::span<const std::optional<double>> ranking);

}  // namespace orvanta::transforms
