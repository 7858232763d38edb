#pragma once

// Training images rebuilt from stored cells, shared by the persisted states of SNESIM and
// ImageQuilting.

#include <array>
#include <cstdint>
#include <string>

#include "orvanta/py/args/state.hpp"
#include "orvanta/simulation/training_image.hpp"

namespace orvanta::py::sim {

// The cells (null a missing cell) become the one column `column` of a regular block model of `dims`
// unit cells at the origin, loaded as codes or as values; the block model's and the loader's checks
// apply.
simulation::TrainingImage load_stored_training_image(const std::array<std::uint64_t, 3>& dims,
                                                     const StateColumn& cells, bool categorical,
                                                     const std::string& column);

}  // namespace orvanta::py::sim
