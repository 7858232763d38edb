#pragma once

// `ImageQuilting`: realizations pasted together from patches of a training image.

#include <Python.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvanta/py/frame/types.hpp"
#include "orvanta/py/simulation/snesim.hpp"
#include "orvanta/simulation/quilting.hpp"
#include "orvanta/simulation/training_image.hpp"

namespace orvanta::py::sim {

struct QuiltingValue {
    simulation::QuiltingOptions options;
    bool categorical = false;
    simulation::Size3 ti_dims{1, 1, 1};
    std::optional<std::string> secondary;
    std::optional<HardData> hard;
    // Absent only when restored from a state without columns.
    std::shared_ptr<const simulation::TrainingImage> image;
    std::shared_ptr<const simulation::TrainingImage> secondary_image;
};

struct ImageQuiltingClass : NativeClass<ImageQuiltingClass, QuiltingValue, true> {
    static constexpr const char* name = "ImageQuilting";
    static const char* doc();
    static void add_slots(std::vector<PyType_Slot>& slots);
};

}  // namespace orvanta::py::sim
