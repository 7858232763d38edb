#pragma once

// Sequential Gaussian simulation of one realization on a random path.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "orvanta/estimation/local_anisotropy.hpp"
#include "orvanta/estimation/search.hpp"
#include "orvanta/simulation/conditioning.hpp"

namespace orvanta::simulation {

struct RandomPathInputs {
    std::span<const variogram::Point3> coords;
    std::span<const double> grades;
    OptSpan<double> weights;
    OptSpan<std::uint32_t> holes;
    OptSpan<std::uint32_t> domains;
    OptSpan<double> trend;
    std::uint64_t classes = 10;

    std::span<const variogram::Point3> nodes;
    OptSpan<std::uint32_t> node_domains;
    OptSpan<double> node_trend;
    const estimation::LocalAnisotropy* field = nullptr;

    const variogram::Variogram* variogram = nullptr;
    std::span<const estimation::Search> searches;
    std::uint64_t seed = 0;  // the realization's own seed
    // Most path positions kriged together. Any value gives the same realization; 1 visits the nodes
    // strictly one at a time, which is how tests show that.
    std::uint64_t chunk_limit = 512;
    // Set by a run that checked the memory of all its paths together before starting them (see
    // check_random_path_memory).
    bool memory_checked = false;
};

// Refuses paths of 2^32 nodes or more, and `at_once` realizations of `nodes` nodes side by side, each
// holding `bytes_each`, that would not fit in the memory left now. A run of realizations side by side
// checks them together, once, before any starts: checked one by one, each would find the memory its
// siblings already hold, and refuse late.
void check_path_memory(std::uint64_t nodes, std::uint64_t bytes_each, std::uint64_t at_once);

// Bytes one Gaussian or direct realization on a random path of `nodes` nodes holds under `passes`
// search passes, with `extra` bytes a node besides (a secondary's scores at the nodes).
std::uint64_t random_path_bytes(std::uint64_t nodes, std::uint64_t passes, std::uint64_t extra);

// check_path_memory for such realizations.
inline void check_random_path_memory(std::uint64_t nodes, std::uint64_t passes, std::uint64_t extra,
                                     std::uint64_t at_once) {
    check_path_memory(nodes, random_path_bytes(nodes, passes, extra), at_once);
}

// Hole identifiers per datum, or the first failed check.
std::vector<std::optional<std::uint32_t>> validate_random_path_inputs(const RandomPathInputs& in);

std::vector<double> simulate_sgs_random_path(const RandomPathInputs& in);
std::vector<double> simulate_sgs_random_path_collocated(const RandomPathInputs& in,
                                                        const CollocatedSecondary& secondary,
                                                        std::span<const double> node_secondary);
std::vector<double> simulate_sgs_random_path_plain(std::span<const variogram::Point3> coords,
                                                   std::span<const double> grades,
                                                   std::span<const variogram::Point3> nodes,
                                                   const variogram::Variogram& variogram,
                                                   std::span<const estimation::Search> searches,
                                                   std::uint64_t seed);

}  // namespace orvanta::simulation
