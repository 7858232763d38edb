#pragma once

// The conditioning data a fitted continuous simulator keeps, its trial transform and its persisted
// columns, shared by the simulator classes.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvanta/py/args/state.hpp"

namespace orvanta::py::sim {

struct SimulationSamples {
    std::vector<std::array<double, 3>> points;
    std::vector<double> values;
    std::optional<std::vector<double>> weights;
    std::optional<std::vector<std::uint32_t>> holes;
    std::optional<std::vector<double>> trend;
    std::optional<std::vector<std::uint32_t>> domains;
    std::optional<std::vector<double>> secondary;
};

using SampleColumns = std::vector<std::pair<std::string, StateColumn>>;

// Runs the Gaussian transform a later simulation will run and discards it, so that data the
// simulation could not use is refused up front. Engine errors propagate as raised exceptions.
void check_simulation_samples(const SimulationSamples& s, std::uint64_t classes);

// "x", "y", "z", "value", "weight", "hole", then "trend", "domain", "secondary" when present.
SampleColumns conditioning_data_columns(const SimulationSamples& s);

// The persisted "hole" column as codes: none when missing or holding a null.
std::optional<std::vector<std::uint32_t>> read_state_hole_codes(const StateColumns& columns, std::size_t n);

// Rebuilds a record from its columns; `labels` is the number of restored domain labels, if any.
SimulationSamples conditioning_data_from_columns(const StateColumns& columns, std::uint64_t classes,
                                                 std::optional<std::size_t> labels);

}  // namespace orvanta::py::sim
