#pragma once

// SNESIM realizations: hard data placed on the nodes, then every node along a random multigrid path
// draws its category from the counts of its data event in the search trees; continuous models then
// pick each node's value from training cells of its simulated class.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "orvanta/simulation/snesim_model.hpp"
#include "orvanta/simulation/summary.hpp"
#include "orvanta/simulation/summary_runs.hpp"
#include "orvanta/variogram/model.hpp"

namespace orvanta::simulation {

struct TargetLattice;

struct HardCategories {
    std::vector<std::pair<std::uint64_t, std::uint8_t>> nodes;  // (node, code), ascending node
    std::vector<double> values;                                 // continuous: per node, NaN without datum
};

// The soft rows divided by their sums, K per node; `present` 1 where a row was given.
struct SoftRows {
    std::vector<double> rows;
    std::vector<std::uint8_t> present;
};

struct SnesimInputs {
    std::span<const variogram::Point3> points;
    std::span<const std::uint64_t> codes;  // categorical hard data
    std::span<const double> values;        // continuous hard data
    std::optional<std::span<const std::optional<std::vector<double>>>> soft;
    std::optional<std::span<const SnesimAnisotropy>> anisotropy;
    std::optional<std::span<const std::uint32_t>> zones;
    std::uint64_t n = 1;
    std::uint64_t seed = 0;
    std::uint64_t budget = 0;  // bytes of search trees, 0 for no limit
};

CategoricalSummaryData simulate_snesim_categorical(const SnesimModel& model, const TargetLattice& lattice,
                                                   const SnesimInputs& in, const KeepSelection& keep);
ContinuousSummaryData simulate_snesim_continuous(const SnesimModel& model, const TargetLattice& lattice,
                                                 const SnesimInputs& in, SummaryOptions options);

// The servo system's corrections, (target - current share) · servo / (1 - servo) per category, into
// `corr`; false, writing nothing, while no node holds a category.
bool servo_corrections(const SnesimServo& servo, std::span<const std::uint64_t> counts,
                       std::span<double> corr);
// P + corr clipped at 0, unless the event allows one category only (some P(c) exactly 1).
void apply_servo_correction(std::span<double> p, std::span<const double> corr);

// Categorical hard data on nodes: the code most data of a node hold, ties to the datum nearest the cell
// centre, then to the smaller code. `values` are given for a continuous model (codes are their classes).
HardCategories place_hard_categories(const SnesimModel& model, const TargetLattice& lattice,
                                     std::span<const variogram::Point3> points,
                                     std::span<const std::uint64_t> codes,
                                     std::optional<std::span<const double>> values);

// The categorical summary run over SNESIM realizations k = 0 .. n - 1 of the run keyed by `seed`.
CategoricalSummaryData summarize_snesim_categories(const SnesimModel& model, const TargetLattice& lattice,
                                                   const HardCategories& hard, const SoftRows* soft,
                                                   const SnesimClasses& classes, std::uint64_t n,
                                                   std::uint64_t seed, const KeepSelection& keep);

std::vector<std::uint8_t> simulate_snesim_realization(const SnesimModel& model, const TargetLattice& lattice,
                                                      const HardCategories& hard, const SoftRows* soft,
                                                      const SnesimClasses& classes, std::uint64_t seed_k);
std::vector<double> simulate_snesim_values(const SnesimModel& model, const TargetLattice& lattice,
                                           const HardCategories& hard, const SnesimClasses& classes,
                                           std::uint64_t seed_k);

}  // namespace orvanta::simulation
