#pragma once

// The conditioning data a fitted continuous simulator keeps, its trial transform and its persisted
// columns, shared by the simulator classes.

#include <Python.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvanta/py/args/columns.hpp"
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

// The Python arguments of a simulator's `fit`; null or None means not given.
struct SampleArguments {
    PyObject* coords = nullptr;
    PyObject* values = nullptr;
    PyObject* weights = nullptr;
    PyObject* holes = nullptr;
    PyObject* trend = nullptr;
    PyObject* domains = nullptr;
    PyObject* domain_column = nullptr;
    PyObject* secondary = nullptr;
};

struct ReadSamples {
    SimulationSamples samples;
    std::optional<std::vector<Label>> labels;  // the fitted domain labels by code, with domains only
};

// Checks the owner's search passes against the fitted labels (none without domains).
using PassCheck = std::function<void(const std::vector<Label>* labels)>;

// Reads a fit's conditioning data; the first failure raises and nothing is returned.
ReadSamples read_simulation_samples(const SampleArguments& args, std::uint64_t classes, const PassCheck& passes);

struct SampleLocations {
    std::vector<std::array<double, 3>> points;
    std::vector<std::size_t> kept;  // ascending row indices
    std::optional<std::vector<std::uint32_t>> holes;
};

// The locations of `n` samples, duplicates (per domain) dropped with a warning; `name` is the
// argument whose count the coordinates must match.
SampleLocations read_sample_locations(PyObject* coords, const char* name, std::size_t n, PyObject* holes,
                                      const std::vector<std::uint32_t>* domains);

// The fitted domain code of each of `targets` target labels (one label standing for all, or one per
// target); none when neither the fit nor the targets have domains. `method` names the caller.
std::optional<std::vector<std::uint32_t>> match_target_domains(const std::optional<std::vector<Label>>& labels,
                                                               PyObject* domains, std::size_t targets,
                                                               const char* method);

// Runs the Gaussian transform a later simulation will run and discards it, so that data the
// simulation could not use is refused up front. Engine errors propagate as raised exceptions.
void check_simulation_samples(const SimulationSamples& s, std::uint64_t classes);

// "x", "y", "z", "value", "weight", "hole", then "trend", "domain", "secondary" when present.
SampleColumns conditioning_data_columns(const SimulationSamples& s);

// The persisted "hole" column as codes: none when missing or holding a null.
std::optional<std::vector<std::uint32_t>> read_state_hole_codes(const StateColumns& columns, std::size_t n);

// The persisted "weight" column (required): none when null on every row, a partial null refused.
std::optional<std::vector<double>> read_state_weights(const StateColumns& columns, std::size_t n);

// Rebuilds a record from its columns; `labels` is the number of restored domain labels, if any.
SimulationSamples conditioning_data_from_columns(const StateColumns& columns, std::uint64_t classes,
                                                 std::optional<std::size_t> labels);

}  // namespace orvanta::py::sim
