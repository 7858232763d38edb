#pragma once

// Plurigaussian realizations: latent values drawn at the data inside their facies' boxes, latent
// fields simulated at the nodes by turning bands, and each node's latent vector truncated to a facies.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "orvanta/simulation/sis.hpp"
#include "orvanta/simulation/summary_rows.hpp"
#include "orvanta/simulation/summary_runs.hpp"
#include "orvanta/simulation/tb_conditional.hpp"
#include "orvanta/simulation/truncation.hpp"
#include "orvanta/simulation/turning_bands.hpp"

namespace orvanta::simulation {

struct PlurigaussianModel {
    std::vector<variogram::Variogram> variograms;  // field j driven by variogram j
    TruncationRule rule;  // explicit, or computed from the tree and global proportions
    std::optional<Hierarchy> hierarchy;
    std::uint64_t n_facies = 0;
};

struct PlurigaussianInputs {
    const PlurigaussianModel* model = nullptr;
    std::span<const variogram::Point3> data;
    std::span<const std::uint64_t> codes;
    std::span<const variogram::Point3> nodes;
    // One row of proportions per datum and per node, or none.
    std::optional<std::span<const std::vector<double>>> data_rows = std::nullopt;
    std::optional<std::span<const std::vector<double>>> node_rows = std::nullopt;
    const SummaryRows* rows = nullptr;  // majority per row when given
    std::uint64_t seed = 0;             // the run's seed
};

// What every realization of a run shares: the datum boxes and, per latent field, the precision of the
// data's correlations and the kriging weights of the targets, built once before any realization runs.
struct PreparedPlurigaussian {
    PlurigaussianInputs inputs;
    bool hierarchy_path = false;
    std::vector<std::vector<Interval>> boxes;  // per datum, one interval per variogram
    std::vector<std::shared_ptr<const GibbsPrecision>> precisions;
    // Empty when the run does not keep them: each realization then kriges its targets itself.
    std::vector<std::shared_ptr<const LatentWeights>> weights;
};

// Refuses a region bound that is NaN (no value lies on either side of it) and a latent variogram
// whose total sill is not finite and positive (its correlations would be undefined).
void check_plurigaussian_model(const PlurigaussianModel& model);

void check_plurigaussian_inputs(std::size_t n_coords, std::size_t n_codes, std::size_t n_variograms,
                                std::size_t n_fields);
std::vector<Interval> region_box_for_facies(std::span<const Region> regions, std::uint64_t code,
                                            std::size_t n);

// Runs every check of a realization, so that none fails inside a worker for the inputs' sake, and
// refuses precisions, or the bands of `realizations` realizations, that would not fit in memory.
PreparedPlurigaussian prepare_plurigaussian(const PlurigaussianInputs& inputs,
                                            std::uint64_t realizations = 1);

// Whether a run keeps its latent fields' kriging weights (`weight_bytes` for all of them): for several
// realizations only, and within a quarter of the memory budget and what the realizations' bands
// (`band_bytes` at their peak) leave of it.
bool keep_latent_weights(std::uint64_t realizations, double weight_bytes, double band_bytes, double budget);

TurningBandsParams latent_turning_bands_params();
std::vector<std::vector<double>> simulate_latent_fields(const PreparedPlurigaussian& run,
                                                        std::uint64_t seed_r);

std::vector<std::uint64_t> simulate_plurigaussian_realization(const PreparedPlurigaussian& run,
                                                              std::uint64_t r);

// n realizations folded into category probabilities over the model's facies.
CategoricalSummaryData run_categorical_simulation_pgs(const PlurigaussianInputs& inputs, std::uint64_t n,
                                                      const KeepSelection& keep);

}  // namespace orvanta::simulation
