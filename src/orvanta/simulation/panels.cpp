/*
 * Reduces an ensemble of realizations to one value per selective block. `localize_realizations`
 * checks the input and leaves the walk over panels to `localize_by_ranking`, which calls back into
 * `localize_panel` with a panel's blocks. Errors of the transforms leave it as SimulationError,
 * while `localize_panel` lets them through unchanged.
 */
#include "orvanta/simulation/panels.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "orvanta/simulation/error.hpp"
#include "orvanta/transforms/error.hpp"

namespace orvanta::simulation {

namespace {

// Flipping the lower 63 bits of a negative value reverses the order of negatives, so the integer
// keys sort as the numbers do. -0.0 gets key -1 and 0.0 key 0, and even a NaN has a fixed place,
// which keeps the sort's ordering valid.
std::int64_t panels_total_key(double v) {
    const auto bits = std::bit_cast<std::int64_t>(v);
    return bits < 0 ? bits ^ std::numeric_limits<std::int64_t>::max() : bits;
}

}  // namespace

transforms::BlockGrades localize_panel(const PanelRealizations& shared,
                                       std::span<const std::uint64_t> blocks) {
    const std::size_t n = shared.realizations.size();
    std::vector<double> pool;
    pool.reserve(n * blocks.size());
    for (const auto& r : shared.realizations)
        for (std::uint64_t b : blocks) pool.push_back(r[b]);
    std::sort(pool.begin(), pool.end(),
              [](double a, double b) { return panels_total_key(a) < panels_total_key(b); });
    std::vector<double> bands;
    bands.reserve(blocks.size());
    // The pool holds n values per block, so runs of n give exactly one band per block, in
    // ascending order.
    for (std::size_t start = 0; n > 0 && start < pool.size(); start += n) {
        double s = 0.0;
        for (std::size_t i = start; i < start + n; ++i) s += pool[i];
        bands.push_back(s / static_cast<double>(n));
    }
    return transforms::assign_by_rank(blocks, shared.ranks, std::move(bands));
}

std::vector<std::optional<double>> localize_realizations(const core::BlockModel& panels,
                                                         const core::BlockModel& smus,
                                                         std::span<const std::optional<double>> ranking,
                                                         std::span<const std::vector<double>> realizations) {
    if (realizations.empty()) throw SimulationError::invalid_parameters("need at least one realization");
    for (const auto& r : realizations)
        if (r.size() != smus.row_count())
            throw SimulationError::invalid_parameters(
                "every realization needs one value per selective block");
    // Runs after all lengths are checked, so a wrong length is reported before a non-finite value
    // in an earlier realization.
    for (const auto& r : realizations)
        for (double v : r)
            if (!std::isfinite(v)) throw SimulationError::invalid_parameters("realizations must be finite");
    try {
        transforms::nest_in_panels(panels, smus);
        const PanelRealizations shared{realizations, ranking};
        return transforms::localize_by_ranking(panels, smus, ranking,
                                               [&](std::uint64_t, std::span<const std::uint64_t> blocks) {
                                                   return localize_panel(shared, blocks);
                                               });
    } catch (const transforms::TransformError& e) {
        throw SimulationError::transform(e.what());
    }
}

}  // namespace orvanta::simulation
