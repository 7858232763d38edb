#pragma once

// Sequential indicator simulation of one realization, and the Gibbs sampler of a bounded Gaussian
// field.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "orvanta/estimation/search.hpp"
#include "orvanta/simulation/conditioning.hpp"
#include "orvanta/simulation/draws.hpp"

namespace orvanta::simulation {

// The row divided by its sum; refuses a row of another length, a value that is not finite or is
// negative, or a sum that is not positive.
std::vector<double> normalize_probability_row(std::span<const double> row, std::size_t k,
                                              const std::string& name);

struct SisInputs {
    std::span<const variogram::Point3> coords;
    std::span<const std::uint64_t> categories;
    OptSpan<std::uint32_t> holes;
    std::span<const variogram::Point3> nodes;
    std::size_t k = 0;
    std::span<const variogram::Variogram> variograms;  // one per category
    const estimation::Search* search = nullptr;
    // One row of k proportions per datum and per node, or none.
    std::optional<std::span<const std::vector<double>>> data_proportions;
    std::optional<std::span<const std::vector<double>>> node_proportions;
    std::uint64_t seed = 0;  // the realization's own seed
    // Set by a run that checked the memory of all its realizations together before starting them: a
    // realization then checks nothing more, since the memory left while its siblings run is theirs.
    bool memory_checked = false;
};

// The refusals of a run's inputs that need no simulating, in the order simulate_sis makes them: a run
// of several realizations makes them before it checks its memory, as one realization does.
void validate_sis_inputs(const SisInputs& in);
std::vector<std::uint64_t> simulate_sis(const SisInputs& in);
// The bytes one realization holds while it simulates `nodes` nodes of k categories (saturating).
std::uint64_t sis_working_bytes(std::uint64_t nodes, std::uint64_t k, bool local);
// Refuses paths of 2^32 nodes or more, and `at_once` realizations running side by side that would not
// fit in the memory left now.
void check_sis_memory(std::uint64_t nodes, std::uint64_t k, bool local, std::uint64_t at_once);

struct GibbsOptions {
    std::uint64_t iterations = 200;
    std::uint64_t burn_in = 50;
    std::uint64_t seed = 0;
};

std::vector<double> gibbs_sample_bounded_gaussian(std::span<const variogram::Point3> sites,
                                                  std::span<const std::pair<double, double>> bounds,
                                                  const variogram::Variogram& variogram,
                                                  const GibbsOptions& options);
// The inverse of the sites' correlation matrix (sill 1, 1e-9 added on the diagonal). It depends on the
// sites and the variogram only, so one is shared read-only by every draw over the same sites.
struct GibbsPrecision {
    std::size_t n = 0;
    std::vector<double> q;  // row-major n x n
};
// Working bytes of building one precision of n sites; refuses a size past 64 bits.
std::uint64_t gibbs_precision_bytes(std::size_t n);
GibbsPrecision gibbs_precision(std::span<const variogram::Point3> sites,
                               const variogram::Variogram& variogram);
std::vector<double> gibbs_sample_with_precision(const GibbsPrecision& precision,
                                                std::span<const std::pair<double, double>> bounds,
                                                const GibbsOptions& options);
double draw_truncated_normal(Rng& rng, double mean, double sd, double lo, double hi);

}  // namespace orvanta::simulation
