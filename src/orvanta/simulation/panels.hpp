#pragma once

// Localisation of realizations to the selective blocks of panels: each panel pools its blocks' values
// over the realizations and gives its block of rank i the mean of the i-th band of the pooled values.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "orvanta/core/block_model.hpp"
#include "orvanta/transforms/localize.hpp"

namespace orvanta::simulation {

struct PanelRealizations {
    std::span<const std::vector<double>> realizations;  // one value per selective block each
    std::span<const std::optional<double>> ranks;
};

// Throws the transforms' InvalidParameters error, as the ranking step does.
transforms::BlockGrades localize_panel(const PanelRealizations& shared,
                                       std::span<const std::uint64_t> blocks);

std::vector<std::optional<double>> localize_realizations(const core::BlockModel& panels,
                                                         const core::BlockModel& smus,
                                                         std::span<const std::optional<double>> ranking,
                                                         std::span<const std::vector<double>> realizations);

}  // namespace orvanta::simulation
