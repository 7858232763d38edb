#pragma once

// The summary a continuous simulation returns: per-row moments, exceedances, quantiles and precision,
// per-realization means and grade-tonnage sums, and the realizations asked to be kept whole. Built
// one realization at a time.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace orvanta::simulation {

struct KeepSelection {
    enum class Kind { None, All, Indices };
    Kind kind = Kind::None;
    std::vector<std::uint64_t> indices;  // Indices only, in the user's order

    bool contains(std::uint64_t index) const;
};

void validate_keep_indices(const KeepSelection& keep, std::uint64_t n);
std::vector<std::uint64_t> select_kept_realization_indices(const KeepSelection& keep, std::uint64_t start,
                                                           std::uint64_t end);
std::vector<std::uint64_t> kept_realization_indices(const KeepSelection& keep, std::uint64_t n);

struct SummaryOptions {
    std::vector<double> cutoffs;
    std::vector<double> quantiles;
    std::vector<double> tolerances;
    std::optional<std::vector<double>> grade_tonnage_cutoffs;
    std::vector<double> tonnes;
    std::vector<std::string> category_names;
    std::optional<std::vector<std::optional<std::uint32_t>>> categories;
    KeepSelection keep;
};

struct TonnageMeta {
    std::vector<std::string> names;
    std::vector<double> cutoffs;
    std::vector<std::optional<std::uint32_t>> groups;  // codes ascending, then the all-rows curve
    // [curve][grade-tonnage cutoff][realization]
    std::vector<std::vector<std::vector<double>>> tonnage;
    std::vector<std::vector<std::vector<double>>> metal;
};

// A run's refusal of its grade-tonnage inputs: a NaN cutoff, or tonnes that are negative or NaN. A
// stored summary's tonnage sums are held to the same rule as the tonnes they add up.
void check_grade_tonnage_inputs(std::span<const double> cutoffs, std::span<const double> tonnes);

// The refusals of a run's summary settings, in order: the kept indices, a quantile outside [0, 1], a
// tolerance that is negative or not finite, a NaN cutoff, then the grade-tonnage inputs. Every producer
// of a summary runs them before its first realization.
void check_summary_options(const SummaryOptions& options, std::uint64_t n);

struct ContinuousSummaryData {
    std::vector<double> mean;
    std::vector<double> variance;
    std::vector<double> cutoffs;
    std::vector<std::vector<double>> probability_above;
    std::vector<std::vector<double>> mean_above;
    std::vector<double> quantiles;
    std::vector<std::vector<double>> quantile_values;
    std::vector<double> tolerances;
    std::vector<std::vector<double>> precision;
    std::vector<double> realization_mean;
    std::vector<std::vector<double>> realization_above;
    std::vector<std::uint64_t> kept;
    std::vector<std::vector<double>> realizations;
    std::optional<TonnageMeta> grade_tonnage;
    std::uint64_t n = 0;
};

// The value at level p of an ascending sample by linear interpolation between order statistics.
double sorted_sample_quantile(const std::vector<double>& sorted, double p);

class SummaryAccumulator {
  public:
    SummaryAccumulator(std::uint64_t n, SummaryOptions options);

    void add_realization(std::vector<double> x);
    // Every one of the n realizations must have been added.
    ContinuousSummaryData finish() &&;

  private:
    std::uint64_t n_;
    std::optional<std::uint64_t> targets_;
    std::uint64_t added_ = 0;
    double count_ = 0;
    std::vector<double> mean_, sq_;
    std::vector<std::vector<std::uint32_t>> count_above_;
    std::vector<std::vector<double>> sum_above_;
    std::vector<double> store_;
    ContinuousSummaryData out_;
    SummaryOptions options_;
};

}  // namespace orvanta::simulation
