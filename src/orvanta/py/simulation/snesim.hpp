#pragma once

// `SNESIM`: multiple-point simulation from one training image, or one per domain.

#include <Python.h>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "orvanta/py/args/columns.hpp"
#include "orvanta/py/frame/types.hpp"
#include "orvanta/simulation/snesim_model.hpp"

namespace orvanta::py::sim {

// Locations and values given to `fit`.
struct HardData {
    std::vector<std::array<double, 3>> points;
    std::vector<double> values;
};

struct SnesimValue {
    simulation::SnesimModel model;
    std::optional<std::vector<Label>> zones;  // one label per image when `ti` was a dict
    std::optional<HardData> hard;
};

struct SnesimClass : NativeClass<SnesimClass, SnesimValue, true> {
    static constexpr const char* name = "SNESIM";
    static const char* doc();
    static void add_slots(std::vector<PyType_Slot>& slots);
};

// The `soft` argument of the training-image simulators: k column names of `targets` or an
// (n_targets, k) array; a row of NaN only is no information at that target.
std::vector<std::optional<std::vector<double>>> read_soft_probabilities(PyObject* targets, PyObject* soft,
                                                                        std::size_t n_targets, std::size_t k);

// Refuses a hard value that is not a code of a categorical model.
void check_snesim_hard_values(const simulation::SnesimModel& model, const std::vector<double>& values);

bool snesim_is_categorical(const simulation::SnesimModel& model);

}  // namespace orvanta::py::sim
