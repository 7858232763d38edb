#pragma once

// Per-target kriging steps and summaries of the kriging variants: indicator and categorical kriging,
// multigaussian kriging of normal scores and disjunctive-kriging estimates.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "orvanta/estimation/krige.hpp"
#include "orvanta/transforms/hermite.hpp"
#include "orvanta/transforms/normal_score.hpp"

namespace orvanta::estimation {

class KrigingSolver;

using transforms::HermiteAnamorphosis;
using transforms::NormalScoreTable;
using transforms::standard_normal_cdf;
using transforms::standard_normal_quantile;

// One target's conditional distribution.
struct TargetDistribution {
    std::vector<double> cdf;  // corrected P(value <= threshold); empty without thresholds
    std::vector<double> probability_above;
    std::vector<double> mean_above;  // NaN where nothing is above the cutoff
    std::vector<double> quantile_values;
    double correction = 0;
    std::uint64_t n_order_violations = 0;
    double mean = 0;
    double variance = 0;
};

inline constexpr std::size_t kGaussianClasses = 200;

// Means of a standard normal variable within the slices first..last of width h over [0, p].
std::vector<double> gaussian_class_means(double p, double h, std::uint64_t first, std::uint64_t last);
// The 200 equal-probability slice means of the whole distribution, built once per process.
const std::array<double, kGaussianClasses>& gaussian_class_means_table();
// The 200 slice means over [0, u].
std::array<double, kGaussianClasses> gaussian_slice_means(double u);

// Value at each probability of the mixture of the Gaussian pairs (mean, standard deviation).
std::vector<double> multigaussian_quantiles(std::span<const double> probabilities, double lo, double hi,
                                            std::span<const std::pair<double, double>> pairs,
                                            const NormalScoreTable& table);
// The distribution in data units of the Gaussian pairs of a target (one per point of a block).
TargetDistribution summarize_multigaussian_target(const NormalScoreTable& table,
                                                  std::span<const std::pair<double, double>> pairs,
                                                  std::span<const double> cutoffs,
                                                  std::span<const double> quantiles);

double dot_over_shorter(std::span<const double> a, std::span<const double> b);
// Per target the sum of the anamorphosis's coefficient i times kriged factor i; NaN for a target
// without factors.
std::vector<double> collect_disjunctive_estimates(std::span<const std::optional<std::vector<double>>> factors,
                                                  const HermiteAnamorphosis& anamorphosis);

// Kriged category values clipped to [0, 1] and rescaled to sum 1 (the global proportions when they
// sum to nothing), with the sum of the changes.
std::pair<std::vector<double>, double> correct_category_probabilities(std::span<const double> kriged,
                                                                      std::span<const double> proportions);

enum class Interpolation { Global, Linear };

// The law of the class above the last threshold.
struct UpperTail {
    enum class Kind { Power, Hyperbolic };
    Kind kind = Kind::Power;
    double exponent = 1;
};

// The model of multiple-indicator kriging: one variogram per threshold, or one shared by all.
struct MultipleIndicator {
    std::vector<double> thresholds;
    std::vector<Variogram> variograms;
    bool simple = false;
    std::optional<std::pair<double, double>> tails{};
    Interpolation interpolation = Interpolation::Global;
    std::optional<UpperTail> upper_tail{};
};
using IndicatorModel = MultipleIndicator;

// The model of categorical indicator kriging: codes 0 .. categories - 1, one variogram per category
// or one shared by all.
struct CategoricalIndicator {
    std::uint64_t categories = 0;
    std::vector<Variogram> variograms;
    bool simple = false;
};
using CategoricalModel = CategoricalIndicator;

double indicator_estimate_at_cutoff(std::span<const double> weights, double threshold, double proportion,
                                    bool simple, std::span<const SampleRecord> records);
double category_estimate_at_code(std::span<const double> weights, std::uint64_t code, double proportion, bool simple,
                                 std::span<const SampleRecord> records);

// The raw probability of every threshold from the weights of each variogram (the last serving every
// threshold beyond the list) and the neighbours' values.
std::vector<double> estimate_indicator_thresholds(std::span<const KrigingResult> solved,
                                                  std::span<const SampleRecord> records,
                                                  std::span<const double> thresholds,
                                                  std::span<const double> proportions, bool simple);

// One raw kriged indicator per proportion; not clipped, not corrected. The `solver`, made for the
// model's variogram, serves a point target of a model with one variogram and no local anisotropy.
Expected<std::vector<double>> krige_indicators_at_target(const IndicatorModel& model, const Point3& target,
                                                         std::span<const SampleRecord> records,
                                                         std::span<const double> proportions,
                                                         const std::optional<Anisotropy>& local,
                                                         std::optional<std::span<const Point3>> offsets,
                                                         KrigingSolver* solver = nullptr);
Expected<std::vector<double>> krige_categories_at_target(const CategoricalModel& model, const Point3& target,
                                                         std::span<const SampleRecord> records,
                                                         const std::optional<Anisotropy>& local,
                                                         std::optional<std::span<const Point3>> offsets,
                                                         std::span<const double> proportions,
                                                         KrigingSolver* solver = nullptr);
// (mean, standard deviation) of the zero-mean simple kriging of the scores at the target, or at each
// point of the block. The `solver`, made for `variogram`, serves a point target without local anisotropy.
Expected<std::vector<std::pair<double, double>>> krige_gaussian_at_target(
    const Variogram& variogram, const Point3& target, std::span<const SampleRecord> records,
    std::optional<std::span<const Point3>> offsets, const std::optional<Anisotropy>& local = std::nullopt,
    KrigingSolver* solver = nullptr);
// The variogram a solver of the model would be made for: its one variogram, or none with several.
const Variogram* single_variogram(std::span<const Variogram> variograms);

}  // namespace orvanta::estimation
