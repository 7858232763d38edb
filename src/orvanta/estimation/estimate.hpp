#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "orvanta/estimation/block.hpp"
#include "orvanta/estimation/kriging_algebra.hpp"
#include "orvanta/estimation/neighborhood.hpp"
#include "orvanta/estimation/simple_interp.hpp"

namespace orvanta::estimation {

class KrigingSolver;

// The estimator's estimation method.
namespace methods {
struct Kriging {
    estimation::Kind kind;
};
struct Universal {
    std::uint64_t degree = 0;
};
struct ExternalDrift {
    std::uint64_t degree = 0;
    std::vector<std::string> drift;
};
struct Factorial {
    bool nugget = false;
    std::vector<std::uint64_t> structures;
};
struct Block {
    Point3 size{1, 1, 1};
    Discretization disc;
};
struct Bayesian {
    std::uint64_t degree = 0;
    std::vector<double> mean;
    std::vector<double> var;
};
struct InverseDistance {
    double power = 2;
};
struct Nearest {};
struct MovingAverage {};
struct MovingMedian {};
struct LocalLeastSquares {
    std::uint64_t degree = 1;
};
}  // namespace methods

using Method = std::variant<methods::Kriging, methods::Universal, methods::ExternalDrift, methods::Factorial,
                            methods::Block, methods::Bayesian, methods::InverseDistance, methods::Nearest,
                            methods::MovingAverage, methods::MovingMedian, methods::LocalLeastSquares>;

// Whether the search's calibration target was met; NotCalibrated when none applied.
enum class CalibrationOutcome { NotMet, Met, NotCalibrated };

// The result of one target.
struct TargetEstimate {
    KrigingResult result;
    std::vector<std::optional<std::uint32_t>> domains;
    NeighborhoodStats stats;
    CalibrationOutcome calibration = CalibrationOutcome::NotCalibrated;
};

// External-drift covariates of the neighbours (one row each) and of the target.
struct ExternalDriftValues {
    std::span<const std::vector<double>> samples;
    std::span<const double> target;
};

// Calibrates, solves the method on the kept neighbours and adds their statistics. A method that
// needs a variogram must be given one. With a solver (made for the same variogram) the kriging
// methods solve through it; with a tag as well, a solve it takes is queued under the tag, and the
// estimate's result is left empty until it arrives in the solver's finished list. Without
// `with_neighborhood` the statistics and domains of the neighbours are left empty (for callers that
// read only the result).
Expected<TargetEstimate> estimate_one_target(const Method& method, const Search& search, const Point3& target,
                                             std::span<const SampleRecord> neighbors, const Variogram* variogram,
                                             KrigingSolver* solver = nullptr,
                                             std::optional<std::size_t> tag = std::nullopt,
                                             bool with_neighborhood = true);
// Queues the solve of a kriging method on `solver` under `tag` when the solver takes it: the
// estimate's result is then left empty until it arrives in the solver's finished list. Nothing when
// the method or the system is not one the solver takes. No weights are asked for.
std::optional<TargetEstimate> queue_estimate(const Method& method, const Point3& target,
                                             std::span<const SampleRecord> neighbors, const Variogram& variogram,
                                             KrigingSolver& solver, std::size_t tag, bool weights = false);
std::pair<std::uint64_t, CalibrationOutcome> calibrated_neighbor_count(const Method& method, const Search& search,
                                                                       const Point3& target,
                                                                       std::span<const SampleRecord> neighbors,
                                                                       const Variogram* variogram,
                                                                       const ExternalDriftValues* external);
Expected<KrigingResult> solve_estimator(const Method& method, const Point3& target,
                                        std::span<const SampleRecord> neighbors, const Variogram* variogram,
                                        KrigingSolver* solver = nullptr);

// Options of the simple interpolators for an estimator: the variogram's anisotropy, no distance
// limit, at least one neighbour.
InterpolationOptions interpolation_options(const Variogram* variogram);

}  // namespace orvanta::estimation
