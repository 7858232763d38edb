#pragma once

#include <Python.h>

#include <memory>
#include <vector>

#include "orvanta/core/mesh.hpp"
#include "orvanta/py/frame/types.hpp"

namespace orvanta::blocks {
class Solid;
}

namespace orvanta::py {

// Filled once, on the first distance request: the tree or the text of its build error.
struct MeshDistanceCache;

// What a Python Mesh holds: the core mesh, and the structures built from it once per object.
struct MeshPayload {
    core::Mesh mesh;
    std::shared_ptr<const blocks::Solid> solid;  // only for a closed mesh
    std::shared_ptr<MeshDistanceCache> distance;
};

// Every Python Mesh is made through this, so derived structures are built in one place.
MeshPayload mesh_payload_from_mesh(core::Mesh&& mesh);
// A mesh of unchanged geometry (new columns) keeps the source's solid and a copy of its distance cache.
MeshPayload wrap_mesh_result(const MeshPayload& source, core::Mesh&& mesh);

struct MeshClass : NativeClass<MeshClass, MeshPayload, false> {
    static constexpr const char* name = "Mesh";
    static const char* doc();
    static void add_slots(std::vector<PyType_Slot>& slots);
};

struct MeshReportClass : NativeClass<MeshReportClass, core::MeshReport, false> {
    static constexpr const char* name = "MeshReport";
    static const char* doc();
    static void add_slots(std::vector<PyType_Slot>& slots);
};

inline Ref new_mesh_object(core::Mesh&& mesh) { return MeshClass::new_object(mesh_payload_from_mesh(std::move(mesh))); }
inline Ref new_mesh_report_object(core::MeshReport&& r) { return MeshReportClass::new_object(std::move(r)); }
inline const core::Mesh& downcast_mesh(PyObject* obj, std::string_view name) {
    return MeshClass::downcast(obj, name).mesh;
}

// Mesh and MeshReport, in the module's geometry step.
void register_geometry_api(PyObject* module);

}  // namespace orvanta::py
