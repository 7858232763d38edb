#pragma once

#include <Python.h>

#include <vector>

#include "orvanta/blocks/unfold.hpp"
#include "orvanta/py/frame/types.hpp"

namespace orvanta::py {

struct UnfoldClass : NativeClass<UnfoldClass, blocks::Unfold, false> {
    static constexpr const char* name = "Unfold";
    static const char* doc();
    static void add_slots(std::vector<PyType_Slot>& slots);
};

inline Ref new_unfold_object(blocks::Unfold&& u) { return UnfoldClass::new_object(std::move(u)); }

// The geometry step's functions on scattered points: `_outline`, `_tin`, `_tin_residuals` first, and
// `convex_hull` in its later place.
void add_point_surface_functions(PyObject* module);
void add_convex_hull_function(PyObject* module);

}  // namespace orvanta::py
