/*
 * Declares the Python class that wraps a core LocalGrid, and a helper that moves a finished grid
 * into a new instance of it.
 */
#pragma once

#include <Python.h>

#include <vector>

#include "orvanta/core/local_grid.hpp"
#include "orvanta/py/frame/types.hpp"

namespace orvanta::py {

struct LocalGridClass : NativeClass<LocalGridClass, core::LocalGrid, false> {
    static constexpr const char* name = "LocalGrid";
    static const char* doc();
    static void add_slots(std::vector<PyType_Slot>& slots);
};

inline Ref new_local_grid_object(core::LocalGrid&& value) { return LocalGridClass::new_object(std::move(value)); }

}  // namespace orvanta::py
