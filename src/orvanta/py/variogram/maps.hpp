#pragma once

// VariogramMap and VariogramVolume, and the functions that compute them.

#include <Python.h>

#include <array>
#include <vector>

#include "orvanta/py/frame/ref.hpp"
#include "orvanta/py/frame/types.hpp"

namespace orvanta::py {

// The arrays are kept as the Python objects handed out at every read.
struct VariogramMapValue {
    Ref lags, angles, gammas, counts, ranges;
};

struct VariogramVolumeValue {
    Ref lags, gammas, counts, directions, direction_ranges;
    std::array<double, 3> rotation{};
    std::array<double, 3> ranges{};
    std::array<double, 2> ratios{};
    std::array<std::array<double, 2>, 3> axes{};
};

struct VariogramMapClass : NativeClass<VariogramMapClass, VariogramMapValue> {
    static constexpr const char* name = "VariogramMap";
    static const char* doc();
    static void add_slots(std::vector<PyType_Slot>& slots);
};

struct VariogramVolumeClass : NativeClass<VariogramVolumeClass, VariogramVolumeValue> {
    static constexpr const char* name = "VariogramVolume";
    static const char* doc();
    static void add_slots(std::vector<PyType_Slot>& slots);
};

extern PyMethodDef variogram_map_function;
extern PyMethodDef variogram_volume_function;

}  // namespace orvanta::py
