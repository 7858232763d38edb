#pragma once

// The conditioning samples of a fitted estimator as its fitted columns, and back.

#include <vector>

#include "orvanta/estimation/search.hpp"
#include "orvanta/py/persist/model_state.hpp"

namespace orvanta::py::estim {

// "x", "y", "z", "value", "hole", "error_variance", "domain", one row per sample; "hole" and
// "domain" are null where a sample has none.
FittedColumns build_sample_table(const std::vector<estimation::SampleRecord>& samples);
// The samples of those seven columns; every failure is InvalidInput.
std::vector<estimation::SampleRecord> read_sample_table(const StateColumns& columns);

}  // namespace orvanta::py::estim
