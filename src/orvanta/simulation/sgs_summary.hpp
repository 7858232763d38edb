#pragma once

// Runs of n sequential Gaussian realizations folded into one summary, on a random path drawn anew
// for every realization or on one multigrid path shared by a batch of realizations.

#include <cstdint>
#include <span>
#include <vector>

#include "orvanta/estimation/local_anisotropy.hpp"
#include "orvanta/estimation/search.hpp"
#include "orvanta/simulation/conditioning.hpp"
#include "orvanta/simulation/lattice.hpp"
#include "orvanta/simulation/summary.hpp"
#include "orvanta/simulation/summary_rows.hpp"

namespace orvanta::simulation {

struct SgsRunInputs {
    std::span<const Point3> coords;
    std::span<const double> grades;
    OptSpan<double> weights;
    OptSpan<std::uint32_t> holes;
    OptSpan<std::uint32_t> domains;
    OptSpan<double> trend;
    std::uint64_t classes = 10;

    const variogram::Variogram* variogram = nullptr;
    std::span<const estimation::Search> passes;

    // Random path: the target points; shared path: the lattice.
    std::span<const Point3> nodes;
    const TargetLattice* lattice = nullptr;
    // None, one row for every realization, or one row per realization.
    std::span<const std::vector<std::uint32_t>> node_domains;
    OptSpan<double> node_trend;
    // With a secondary: its rows (raw values on the random path, normal scores on the shared one),
    // realization k taking row k modulo their number, and the transform and correlation of the fit.
    std::span<const std::vector<double>> secondary_rows;
    const CollocatedSecondary* secondary = nullptr;
    // One anisotropy per target point (random path only).
    const estimation::LocalAnisotropy* field = nullptr;

    const SummaryRowPlan* rows = nullptr;
    std::uint64_t seed = 0;
};

// Realizations in chunks of the worker count, each on its own random path.
ContinuousSummaryData run_sgs_random_path(const SgsRunInputs& in, std::uint64_t n, SummaryOptions options);

// Batches of `batch` realizations (clamped to 1..n) along the shared multigrid path of the lattice.
ContinuousSummaryData run_sgs_shared_batches(const SgsRunInputs& in, std::uint64_t n, std::uint64_t batch,
                                             SummaryOptions options);

}  // namespace orvanta::simulation
