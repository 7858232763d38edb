#pragma once

// Sequential Gaussian simulation of a batch of realizations along one shared multigrid path: each
// node's neighbours and kriging weights are solved once for the batch.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "orvanta/estimation/search.hpp"
#include "orvanta/simulation/conditioning.hpp"
#include "orvanta/simulation/lattice.hpp"

namespace orvanta::simulation {

// Path positions whose plans are held at once.
inline constexpr std::uint64_t kPlanChunk = 65536;

struct SharedPathInputs {
    std::span<const Point3> coords;
    std::span<const double> grades;
    OptSpan<double> weights;
    OptSpan<std::uint32_t> holes;
    OptSpan<std::uint32_t> domains;
    OptSpan<double> trend;
    std::uint64_t classes = 10;

    const TargetLattice* lattice = nullptr;
    OptSpan<std::uint32_t> node_domains;
    OptSpan<double> node_trend;
    // Normal scores of the secondary at the nodes, one row per node list; none without a secondary.
    std::span<const std::vector<double>> secondary_rows;
    double correlation = 0;

    std::span<const estimation::Search> passes;
    const variogram::Variogram* variogram = nullptr;
    std::optional<std::uint64_t> levels;
    std::uint64_t seed = 0;
    std::uint64_t start = 0, end = 0;
};

struct SharedPathBatch {
    std::vector<float> values;  // node-major: node n of realization start + j at n * batch + j
    ConditioningData conditioning;
    std::vector<std::uint32_t> node_domains;
    std::vector<double> node_trend;
    std::vector<std::pair<std::uint64_t, double>> fixed;  // (node, grade), increasing node
    std::uint64_t batch = 0;
};

std::optional<std::string> find_shared_path_blocker(std::span<const estimation::Search> passes,
                                                    bool local_anisotropy, bool simulated_domains);

std::uint64_t shared_path_batch_size(std::uint64_t nodes, std::uint64_t n, std::uint64_t cutoffs,
                                     bool quantiles_or_tolerances, std::uint64_t kept, std::uint64_t budget);

// The number of multigrid levels a template's reach suggests.
std::uint64_t default_multigrid_levels(const TargetLattice& lattice, const CellTemplate& first);

// The standard normal value of `node` in the realization keyed by `realization_seed`, from hashes alone.
double shared_path_normal(std::uint64_t realization_seed, std::uint64_t node) noexcept;

SharedPathBatch simulate_sgs_shared_path(const SharedPathInputs& in);

std::vector<double> shared_path_realization(const SharedPathBatch& batch, std::uint64_t j);

}  // namespace orvanta::simulation
