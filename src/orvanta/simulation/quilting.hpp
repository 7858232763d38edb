#pragma once

// Image quilting: realizations pasted together from patches of a training image.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "orvanta/simulation/lattice.hpp"
#include "orvanta/simulation/seam.hpp"
#include "orvanta/simulation/summary_rows.hpp"
#include "orvanta/simulation/summary_runs.hpp"

namespace orvanta::simulation {

struct FftCache;
struct TrainingImage;

struct QuiltingOptions {
    Size3 patch_size{40, 40, 40};
    std::optional<Size3> overlap;
    std::uint64_t n_best = 10;
    double data_weight = 5.0;
    double soft_weight = 1.0;
    double secondary_weight = 1.0;
};

struct PatchGeometry {
    Size3 patch{1, 1, 1}, overlap{0, 0, 0}, count{1, 1, 1};
};

struct HardDatum {
    std::uint64_t cell = 0, node = 0;
    double value = 0;
};

struct QuiltingSecondary {
    std::vector<float> ti_values;      // per training-image cell, NaN for no data
    std::vector<float> target_values;  // per target grid cell, NaN where unknown
    double inv_range = 0;
};

// Built once per setup by its first user while the others wait.
struct FftCacheCell {
    std::once_flag once;
    std::unique_ptr<FftCache> cache;
    FftCacheCell();
    ~FftCacheCell();
};

enum class CostRoad { Direct, Screened };

struct QuiltingSetup {
    std::vector<float> ti_values;
    std::vector<std::uint8_t> valid_positions;
    std::vector<std::uint8_t> cell_status;  // 0 not simulated, 1 node, 2 hard datum
    std::vector<HardDatum> hard_data;
    TargetLattice lattice;
    Size3 ti_dims{1, 1, 1};
    std::uint64_t n_codes = 0;
    double inv_range = 0;
    PatchGeometry geometry;
    std::uint64_t n_best = 10;
    double data_weight = 5.0, soft_weight = 1.0, secondary_weight = 1.0;
    bool categorical = false;
    std::optional<std::vector<std::vector<float>>> soft;  // per code, per target grid cell
    std::optional<QuiltingSecondary> secondary;
    std::shared_ptr<FftCacheCell> fft_cache = std::make_shared<FftCacheCell>();
    // Both roads give the same realizations; fixing one serves to compare them.
    std::optional<CostRoad> road;

    Size3 position_counts() const noexcept {
        return {ti_dims[0] - geometry.patch[0] + 1, ti_dims[1] - geometry.patch[1] + 1,
                ti_dims[2] - geometry.patch[2] + 1};
    }
};

void check_quilting_options(const QuiltingOptions& options);
PatchGeometry resolve_patch_geometry(const Size3& patch_size, const std::optional<Size3>& overlap,
                                     const Size3& ti_dims, const Size3& grid_dims);

// The setup without soft probabilities or secondary variable; hard data are (x, y, z, value) in world
// coordinates.
QuiltingSetup build_patch_catalogue(const TrainingImage& ti, const TargetLattice& lattice,
                                    std::span<const std::array<double, 4>> hard_data,
                                    const QuiltingOptions& options);
// One row per target node, absent where nothing is known.
QuiltingSetup check_soft_probabilities(QuiltingSetup setup,
                                       std::span<const std::optional<std::vector<double>>> rows);
QuiltingSetup check_secondary_training_image(QuiltingSetup setup, const TrainingImage& secondary,
                                             std::span<const std::optional<double>> values);

// One realization: a value per target node, in node order. Hard data come back as given.
std::vector<double> simulate_image_quilting(const QuiltingSetup& setup, std::uint64_t seed);

// Summary runs of n realizations, realization k drawn with the k-th item seed of `seed`.
ContinuousSummaryData run_continuous_simulation_quilting(const QuiltingSetup& setup, std::uint64_t n,
                                                         std::uint64_t seed, SummaryOptions options,
                                                         const SummaryRowPlan& plan);
// Codes per node, or per block by majority when `blocks` is given.
CategoricalSummaryData run_categorical_simulation_quilting(const QuiltingSetup& setup, std::uint64_t n,
                                                           std::uint64_t seed, const KeepSelection& keep,
                                                           const std::optional<SummaryRows>& blocks);

}  // namespace orvanta::simulation
