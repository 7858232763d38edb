#pragma once

#include <Python.h>

#include <vector>

#include "orvanta/core/block_model.hpp"
#include "orvanta/py/frame/types.hpp"

namespace orvanta::py {

struct BlockModelClass : NativeClass<BlockModelClass, core::BlockModel, false> {
    static constexpr const char* name = "BlockModel";
    static const char* doc();
    static void add_slots(std::vector<PyType_Slot>& slots);
    // The table of `to_table` and the Arrow export: row centroids x, y, z, then the attributes.
    static columnar::RecordBatch table_of(const core::BlockModel& v);
};

inline Ref new_block_model_object(core::BlockModel&& value) { return BlockModelClass::new_object(std::move(value)); }
inline const core::BlockModel& downcast_block_model(PyObject* obj, std::string_view name) {
    return BlockModelClass::downcast(obj, name);
}

// Adds PointSet, Polylines and BlockModel.
void register_containers(PyObject* module);

}  // namespace orvanta::py
