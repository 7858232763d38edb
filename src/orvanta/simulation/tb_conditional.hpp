#pragma once

// Conditional turning bands: a run prepared once (bands of every realization and their values at the
// data), the simple-kriging weights of the residuals per chunk of targets, and the realizations at
// targets.

#include <array>
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <vector>

#include "orvanta/estimation/search.hpp"
#include "orvanta/simulation/conditioning.hpp"
#include "orvanta/simulation/turning_bands.hpp"

namespace orvanta::simulation {

struct PreparedTurningBands {
    estimation::SearchIndex search;
    variogram::Variogram variogram;
    std::vector<ConditioningData> conditioning;
    estimation::SampleRecords samples;
    std::vector<BandSet> band_sets;
    std::vector<std::vector<double>> data_values;
    std::optional<std::vector<double>> data_trend;

    std::size_t realizations() const { return band_sets.size(); }
};

PreparedTurningBands prepare_turning_bands(std::span<const variogram::Point3> coords,
                                           std::span<const double> grades, OptSpan<double> weights,
                                           OptSpan<std::uint32_t> holes, OptSpan<std::uint32_t> domains,
                                           OptSpan<double> trend, std::uint64_t classes,
                                           const std::array<double, 6>& target_box,
                                           const variogram::Variogram& variogram,
                                           const TurningBandsParams& params, std::uint64_t realizations);
PreparedTurningBands prepare_turning_bands_multi_data(std::span<const variogram::Point3> coords,
                                                      std::span<const std::vector<double>> values,
                                                      OptSpan<double> weights, OptSpan<std::uint32_t> holes,
                                                      const std::array<double, 6>& target_box,
                                                      const variogram::Variogram& variogram,
                                                      const TurningBandsParams& params,
                                                      std::span<const std::uint64_t> seed_values);
const ConditioningData& conditioning_data_of_realization(const PreparedTurningBands& run, std::size_t k);

struct WeightedNeighbour {
    bool restricted = false;
    double threshold = 0;
    double weight = 0;
    std::uint32_t sample = 0;
};

struct ConditioningWeights {
    std::vector<std::uint64_t> offsets{0};
    std::vector<WeightedNeighbour> entries;
};

ConditioningWeights build_conditioning_weights(std::span<const variogram::Point3> targets,
                                               OptSpan<std::uint32_t> target_domains,
                                               const estimation::SearchIndex& search,
                                               std::span<const estimation::SampleRecord> samples,
                                               const variogram::Variogram& variogram);
std::span<const WeightedNeighbour> conditioning_weights_of(const ConditioningWeights& w, std::size_t i);

double sample_score_for_target(const PreparedTurningBands& run, std::size_t r, std::uint32_t s,
                               std::optional<std::uint32_t> target_domain, bool restricted, double threshold);

struct ResidualContext {
    const PreparedTurningBands* run = nullptr;
    std::optional<std::uint32_t> target_domain;
    std::span<const std::size_t> positions;  // batch positions of the realizations
    std::span<const double> residuals;       // sample-major
    std::size_t stride = 0;
    std::size_t first = 0;
};

bool kriged_residual_correction(const ConditioningWeights& w, std::size_t i, const ResidualContext& ctx,
                                std::span<double> scratch, std::span<double> out);

void check_realization_targets(const PreparedTurningBands& run, std::size_t r, std::size_t n,
                               OptSpan<std::uint32_t> target_domains, OptSpan<double> target_trend);

// Residuals of realizations first .. first + b - 1: score minus unconditional value, sample-major.
std::vector<double> residual_table(const PreparedTurningBands& run, std::size_t first, std::size_t b);

// Target domains of a batch: realization r uses list r mod (number of lists); none without lists.
std::vector<std::vector<double>> condition_target_chunk(
    const PreparedTurningBands& run, std::size_t offset, std::span<const variogram::Point3> points,
    std::size_t first, std::size_t b, std::span<const double> residuals,
    std::span<const std::vector<std::uint32_t>> domain_lists, OptSpan<double> target_trend);

// Realizations first .. first + b - 1 at every target, chunk by chunk in parallel, joined in target order.
std::vector<std::vector<double>> condition_targets(const PreparedTurningBands& run, std::size_t first,
                                                   std::size_t b, std::span<const variogram::Point3> targets,
                                                   std::span<const std::vector<std::uint32_t>> domain_lists,
                                                   OptSpan<double> target_trend);

std::vector<std::vector<double>> turning_bands_realization_batch(const PreparedTurningBands& run,
                                                                 std::size_t first, std::size_t end,
                                                                 std::span<const variogram::Point3> targets,
                                                                 OptSpan<double> target_trend);
std::vector<double> turning_bands_one_realization(const PreparedTurningBands& run, std::size_t k,
                                                  std::span<const variogram::Point3> targets,
                                                  OptSpan<std::uint32_t> target_domains,
                                                  OptSpan<double> target_trend);
std::vector<double> turning_bands_at_points(
    std::span<const variogram::Point3> coords, std::span<const double> grades, OptSpan<double> weights,
    OptSpan<std::uint32_t> holes, OptSpan<std::uint32_t> domains, OptSpan<double> trend,
    std::uint64_t classes, std::span<const variogram::Point3> targets, OptSpan<std::uint32_t> target_domains,
    OptSpan<double> target_trend, const variogram::Variogram& variogram, const TurningBandsParams& params);

// The simple-kriging weights of a latent field's targets, which depend on the data and target
// positions only: a run of many realizations computes them once. Target i holds counts[i] neighbours
// (none: it keeps its unconditional value) in its `slots` entries of `samples` and `weights`.
struct LatentWeights {
    std::size_t slots = 0;
    std::vector<std::uint32_t> counts;
    std::vector<std::uint32_t> samples;
    std::vector<double> weights;
    // The search's failure, or the kriging failure of the first target whose system fails.
    std::exception_ptr error;
};

// Nothing when the search has a high-grade rule, which reads the latent values.
std::optional<LatentWeights> latent_kriging_weights(std::span<const variogram::Point3> data,
                                                    std::span<const variogram::Point3> targets,
                                                    const variogram::Variogram& variogram,
                                                    const TurningBandsParams& params);
std::uint64_t latent_weights_bytes(std::size_t n_data, std::size_t n_targets,
                                   const TurningBandsParams& params);

// One latent Gaussian field at the targets, conditioned on its values at the data; draws its bands
// from the caller's generator. With `weights` (of these data, targets, variogram and parameters) the
// targets are kriged from them.
std::vector<double> simulate_turning_bands_latent(std::span<const variogram::Point3> data,
                                                  std::span<const double> values,
                                                  std::span<const variogram::Point3> targets,
                                                  const variogram::Variogram& variogram,
                                                  const TurningBandsParams& params, Rng& rng,
                                                  const LatentWeights* weights = nullptr);

// The most latent fields any threshold box of a truncation rule bounds.
std::size_t rule_field_count(std::span<const std::vector<std::pair<double, double>>> boxes);

}  // namespace orvanta::simulation
