#pragma once

#include <Python.h>

#include <vector>

#include "orvanta/drillholes/holes.hpp"
#include "orvanta/py/frame/types.hpp"

namespace orvanta::py::dh {

struct DrillholesClass : NativeClass<DrillholesClass, drillholes::Drillholes, false> {
    static constexpr const char* name = "Drillholes";
    static const char* doc();
    static void add_slots(std::vector<PyType_Slot>& slots);
};

inline Ref new_drillholes_object(drillholes::Drillholes&& value) {
    return DrillholesClass::new_object(std::move(value));
}

// The drill-hole functions and the class, in their fixed order.
void add_drillhole_api(PyObject* module);

}  // namespace orvanta::py::dh
