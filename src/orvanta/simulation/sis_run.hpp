#pragma once

// A sequential indicator run: n realizations folded into category probabilities, each drawn on its
// own seed and, with summary rows, reduced to the category of each row's largest node volume.

#include <cstdint>

#include "orvanta/simulation/sis.hpp"
#include "orvanta/simulation/summary_rows.hpp"
#include "orvanta/simulation/summary_runs.hpp"

namespace orvanta::simulation {

// `inputs.seed` is the run's seed; realization r runs on realization_seed(seed, r).
CategoricalSummaryData run_categorical_simulation_sis(const SisInputs& inputs, const SummaryRows* rows,
                                                      std::uint64_t n, const KeepSelection& keep);

}  // namespace orvanta::simulation
