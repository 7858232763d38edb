#pragma once

// Costs of the candidate positions of a quilting patch: how badly the training image placed there
// matches what the targets hold under the patch. Computed directly, or screened by Fourier transforms
// and then computed directly where a position can still be among the cheapest.

#include <cstdint>
#include <span>
#include <vector>

#include "orvanta/simulation/quilting.hpp"

namespace orvanta::simulation {

struct CostTerm {
    std::uint32_t array = 0;      // 0 the training image, 1 the secondary image
    std::vector<float> values;    // per patch cell, NaN where nothing is known
    std::vector<double> weights;  // per patch cell
    double inv_range = 0;
    bool categorical = false;
};

struct PatchWindows {
    std::span<const float> values;         // W
    std::span<const std::uint8_t> status;  // S
    std::span<const float> secondary;      // the target secondary variable under the patch (empty without)
    // Per code, the soft probabilities under the patch (empty without).
    std::span<const std::vector<float>> soft;
    std::uint64_t n_over = 0, n_hard = 0;
};

std::vector<CostTerm> build_cost_terms(const QuiltingSetup& setup, const PatchWindows& windows);

// `arrays`: the training image's values, then the secondary image's when a term compares with it.
std::vector<double> direct_patch_costs(std::span<const CostTerm> terms,
                                       std::span<const std::span<const float>> arrays, const Size3& ti_dims,
                                       const Size3& patch);
std::vector<double> direct_patch_costs(const QuiltingSetup& setup, std::span<const CostTerm> terms);

CostRoad choose_cost_road(std::span<const CostTerm> terms, const QuiltingSetup& setup, const Size3& patch);

// Exact costs where the screening keeps a position, +infinity elsewhere.
std::vector<double> screened_patch_costs(const QuiltingSetup& setup, std::span<const CostTerm> terms,
                                         std::uint64_t n_best);

// The setup's Fourier cache, built on first use.
const FftCache& quilting_fft_cache(const QuiltingSetup& setup);

}  // namespace orvanta::simulation
