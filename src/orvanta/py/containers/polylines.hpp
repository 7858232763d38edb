/*
 * Declares the Python type for core::Polylines, a helper that wraps a value in a new object, and a
 * function for the bounding corners of points.
 */
#pragma once

#include <Python.h>

#include <vector>

#include "orvanta/core/polylines.hpp"
#include "orvanta/py/frame/types.hpp"

namespace orvanta::py {

struct PolylinesClass : NativeClass<PolylinesClass, core::Polylines, false> {
    static constexpr const char* name = "Polylines";
    static const char* doc();
    static void add_slots(std::vector<PyType_Slot>& slots);
    static columnar::RecordBatch table_of(const core::Polylines& v) { return v.to_table(); }
};

// Takes an rvalue, so a caller with a named value has to give it up with std::move.
inline Ref new_polylines_object(core::Polylines&& value) { return PolylinesClass::new_object(std::move(value)); }

// ([min], [max]) over the points, NaN values ignored; None without points.
Ref points_bounds(const std::vector<core::Vec3>& points);

}  // namespace orvanta::py
