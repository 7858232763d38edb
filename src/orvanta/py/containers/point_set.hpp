#pragma once

#include <Python.h>

#include <vector>

#include "orvanta/core/point_set.hpp"
#include "orvanta/py/frame/types.hpp"

namespace orvanta::py {

struct PointSetClass : NativeClass<PointSetClass, core::PointSet, false> {
    static constexpr const char* name = "PointSet";
    static const char* doc();
    static void add_slots(std::vector<PyType_Slot>& slots);
    // The table of `to_table` and the Arrow export: x, y, z, then the attributes.
    static columnar::RecordBatch table_of(const core::PointSet& v) { return v.to_table(); }
};

inline Ref new_point_set_object(core::PointSet&& value) { return PointSetClass::new_object(std::move(value)); }

}  // namespace orvanta::py
