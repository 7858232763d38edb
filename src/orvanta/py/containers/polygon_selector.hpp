/*
 * Declares the Python type that wraps blocks::PolygonSelector, with a docstring and slots of its
 * own, and three method definitions with external linkage, so that other sources can register them
 * as functions.
 */
#pragma once

#include <Python.h>

#include <vector>

#include "orvanta/blocks/polygon_selector.hpp"
#include "orvanta/py/frame/types.hpp"

namespace orvanta::py {

struct PolygonSelectorClass : NativeClass<PolygonSelectorClass, blocks::PolygonSelector, false> {
    static constexpr const char* name = "PolygonSelector";
    static const char* doc();
    static void add_slots(std::vector<PyType_Slot>& slots);
};

// point_in_polygon and polygon_distance, in the geometry step.
extern PyMethodDef point_in_polygon_function;
extern PyMethodDef polygon_distance_function;
extern PyMethodDef assign_domain_function;

}  // namespace orvanta::py
