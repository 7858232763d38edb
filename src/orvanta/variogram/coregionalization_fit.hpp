#pragma once

// Fits of a linear model of coregionalization to direct and cross experimental variograms.

#include <optional>
#include <span>
#include <vector>

#include "orvanta/variogram/coregionalization.hpp"
#include "orvanta/variogram/directional.hpp"
#include "orvanta/variogram/fit.hpp"

namespace orvanta::variogram {

// Entry [i][j], j >= i: absent or one experimental variogram per direction. Entries below the
// diagonal are never read.
using ExperimentalMatrix = std::vector<std::vector<std::optional<std::vector<ExperimentalVariogram>>>>;

struct DirectionalSetting {
    // Absent: no directions (one implied direction for every lag); present but empty: zero directions.
    std::optional<std::vector<DirectionAngles>> directions;
    AnisotropyBounds bounds;
};

struct CoregFitResult {
    Coregionalization model;
    double objective = 0.0;
};

struct CoregPair {
    std::size_t i = 0, j = 0;
    std::vector<double> lags;
    std::vector<std::size_t> directions;
    std::vector<double> values;  // gammas divided by the pair's scale
    std::vector<std::uint64_t> counts;
};

struct CoregEvaluation {
    double objective = 0.0;
    std::vector<Rows> matrices;  // nugget, then one sill matrix per structure (scaled units)
};

CoregFitResult fit_coregionalization(const ExperimentalMatrix& experimental, std::size_t nvar,
                                     const DirectionalSetting& setting, const FitOptions& options,
                                     Weighting weighting);
CoregFitResult fit_intrinsic_coregionalization(const ExperimentalMatrix& experimental, std::size_t nvar,
                                               const DirectionalSetting& setting, const FitOptions& options,
                                               Weighting weighting);
PooledVariogram pool_directional_variograms(std::size_t n_dir, std::span<const ExperimentalVariogram> list);
CoregEvaluation coregionalization_objective(std::span<const double> theta, std::span<const CoregPair> pairs,
                                            std::span<const std::array<double, 3>> units,
                                            const FitOptions& options, bool nugget_free,
                                            const Variogram& start, Weighting weighting, std::size_t nvar);
// Negative (and NaN) eigenvalues set to zero, symmetrised.
Rows project_psd(const Rows& m);

// The weighted normal equations of every pair: G = Σ w x xᵀ, b = Σ w y x, and T = Σ w y² over all.
struct DescentSystem {
    std::vector<std::pair<std::size_t, std::size_t>> pairs;
    std::vector<Rows> G;
    std::vector<std::vector<double>> b;
    double T = 0.0;
};
// Projected block-coordinate descent over the matrices B (projected first); returns the sweeps run.
// Stops on a relative decrease of at most 1e-13, a tiny objective or a NaN objective.
int projected_descent(std::vector<Rows>& B, const DescentSystem& system, bool nugget_free);

inline constexpr int kMaxDescentSweeps = 5000;

}  // namespace orvanta::variogram
