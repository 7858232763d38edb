#pragma once

// `TurningBands.simulate_to_parquet`: the summary of turning-bands realizations over every block of a
// block-model file, written beside the input columns into a new block-model file.

#include "orvanta/py/frame/runner.hpp"

namespace orvanta::py::sim {

extern const EntryDef turning_bands_simulate_to_parquet_def;

}  // namespace orvanta::py::sim
