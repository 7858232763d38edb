/*
 * Exposes a similarity transform between a local mine grid and projected coordinates as a Python
 * class. A grid comes from the constructor, from a fit to control points or from stored JSON, and
 * its parameters are read-only afterwards. Both directions of the transform go through one
 * function, which picks the container's own transform by class and treats what is left as an array
 * of coordinates. Moved objects are new ones; the argument is left as it was.
 */
#include "orvanta/py/containers/local_grid.hpp"

#include <cmath>

#include "orvanta/base/number_text.hpp"
#include "orvanta/core/coordinates.hpp"
#include "orvanta/core/error.hpp"
#include "orvanta/json/read.hpp"
#include "orvanta/py/args/coordinates.hpp"
#include "orvanta/py/containers/block_model.hpp"
#include "orvanta/py/containers/drillhole_stations.hpp"
#include "orvanta/py/containers/mesh.hpp"
#include "orvanta/py/containers/point_set.hpp"
#include "orvanta/py/containers/polylines.hpp"
#include "orvanta/py/containers/shared.hpp"
#include "orvanta/py/frame/runner.hpp"
#include "orvanta/py/persist/model_json.hpp"
#include "orvanta/py/units.hpp"
#include "orvanta/py/args/numeric.hpp"
#include "orvanta/py/args/host_values.hpp"

namespace orvanta::py {
namespace {

using core::LocalGrid;

// The constructor's checks; a stored grid is held to them too, so that no grid divides by zero.
void check_parameters(const LocalGrid& g) {
    // Written as !(scale > 0) so that NaN, which fails every comparison, is refused along with
    // zero and negative values; isfinite then catches infinity.
    if (!(g.scale > 0.0) || !std::isfinite(g.scale)) raise_invalid("scale must be positive");
    if (!std::isfinite(g.rotation) || !std::isfinite(g.shift[0]) || !std::isfinite(g.shift[1]) ||
        !std::isfinite(g.z_shift))
        raise_invalid("rotation, shift and z_shift must be finite");
}

PyObject* local_grid_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    // Python calls this through a C pointer and it is noexcept, so whatever can throw stays inside
    // run_entry.
    return run_entry([&] {
        // Parsed once, on the first call. The indexes below follow the order in that text: scale
        // 0, rotation 1, shift 2, z_shift 3, crs 4.
        static const Signature sig = Signature::parse(LocalGridClass::doc());
        const Args a = Args::parse_tuple(sig, args, kwargs);
        LocalGrid g;
        // An argument left out keeps the value a new LocalGrid starts with.
        if (a.given(0)) g.scale = to_f64(a[0], "scale", Reading::Converted);
        if (a.given(1)) g.rotation = to_f64(a[1], "rotation", Reading::Converted);
        if (a.given(2)) g.shift = to_tuple<2>(a[2], "shift", Reading::Converted);
        if (a.given(3)) g.z_shift = to_f64(a[3], "z_shift", Reading::Converted);
        g.crs = optional_text_arg(a.optional(4), "crs");
        check_parameters(g);
        return Ref::steal(LocalGridClass::alloc_with(type, std::move(g)));
    });
}

std::vector<core::Vec3> coords_arg(PyObject* obj) { return to_vec3(extract_finite_coordinates(obj)); }

// Makes no length check of its own: LocalGrid::fit gets both point lists as they were read.
Ref fit_body(PyObject*, const Args& a) {
    const bool z = a.given(2) ? to_bool(a[2], "z", Reading::Converted) : true;
    auto crs = optional_text_arg(a.optional(3), "crs");
    const auto local = coords_arg(a[0]);
    const auto projected = coords_arg(a[1]);
    return new_local_grid_object(LocalGrid::fit(local, projected, z, std::move(crs)));
}

Ref residuals_body(PyObject* self, const Args& a) {
    const auto local = coords_arg(a[0]);
    const auto projected = coords_arg(a[1]);
    // Points are paired by index, so the third local point is compared with the third projected
    // one and the counts must match.
    if (local.size() != projected.size()) raise_invalid("local and projected need the same number of points");
    return numpy_from_rows(LocalGridClass::value(self).residuals(local, projected));
}

// Tries the container classes one after another and returns a new object of the matching kind.
// `forward` true goes from local to projected coordinates, false the other way, so apply and
// inverse share every branch.
Ref move(PyObject* self, PyObject* obj, bool forward) {
    const LocalGrid& g = LocalGridClass::value(self);
    if (PointSetClass::is_instance(obj)) return new_point_set_object(g.apply_to_points(PointSetClass::value(obj), forward));
    if (PolylinesClass::is_instance(obj))
        return new_polylines_object(g.apply_to_polylines(PolylinesClass::value(obj), forward));
    if (BlockModelClass::is_instance(obj))
        return new_block_model_object(g.apply_to_block_model(BlockModelClass::value(obj), forward));
    // Only the mesh is handed over, not its payload: the source's solid and distance tree belong
    // to the old positions.
    if (MeshClass::is_instance(obj)) return new_mesh_object(g.apply_to_mesh(MeshClass::value(obj).mesh, forward));
    // Gives none for anything but a Drillholes, so the array route has to come after it as the
    // last resort.
    if (auto moved = move_drillholes_through_grid(obj, g, forward)) return std::move(*moved);
    std::vector<core::Vec3> pts = coords_arg(obj);
    for (auto& p : pts) p = g.transform_point(p, forward);
    // Refused as the containers refuse a move that leaves the float range.
    core::require_finite_coordinates(pts, &core::CoreError::crs);
    return numpy_from_rows(std::move(pts));
}

Ref apply_body(PyObject* self, const Args& a) { return move(self, a[0], true); }
Ref inverse_body(PyObject* self, const Args& a) { return move(self, a[0], false); }

Ref scale_get(PyObject* self) { return host_float(LocalGridClass::value(self).scale); }
Ref local_grid_rotation_get(PyObject* self) { return host_float(LocalGridClass::value(self).rotation); }
Ref shift_get(PyObject* self) { return host_tuple(LocalGridClass::value(self).shift); }
Ref z_shift_get(PyObject* self) { return host_float(LocalGridClass::value(self).z_shift); }
Ref local_grid_crs_get(PyObject* self) { return host_optional_text(LocalGridClass::value(self).crs); }

Ref local_grid_to_json_body(PyObject* self, const Args&) {
    const LocalGrid& g = LocalGridClass::value(self);
    // The tag "LocalGrid" must be the one local_grid_from_json_body asks for, or a saved grid
    // could not be read back.
    const std::string text = write_model_json("LocalGrid", [&](json::Writer& w) { g.write_members(w); });
    return host_text(text);
}

Ref local_grid_from_json_body(PyObject*, const Args& a) {
    const std::string text = text_arg(a[0], "text");
    const json::Value v = parse_model_json_envelope(text, "LocalGrid");
    // The envelope's members are taken off first, so that the reader sees just the grid's own.
    LocalGrid g = LocalGrid::read(without_envelope_members(v));
    check_parameters(g);
    return new_local_grid_object(std::move(g));
}

PyObject* local_grid_repr(PyObject* self) noexcept {
    return run_entry([&] {
        const LocalGrid& g = LocalGridClass::value(self);
        // A grid without a CRS ends in `crs=none)`.
        std::string text = "LocalGrid(scale=" + plain_number(g.scale) + ", rotation=" + plain_number(g.rotation) +
                           ", shift=(" + plain_number(g.shift[0]) + ", " + plain_number(g.shift[1]) +
                           "), z_shift=" + plain_number(g.z_shift) + ", crs=" + g.crs.value_or("none") + ")";
        return host_text(text);
    });
}

// The order of names here is the index order in fit_body: local 0, projected 1, z 2, crs 3.
constexpr EntryDef kFit{
    "fit(local, projected, *, z=True, crs=None)\n--\n\nLeast-squares similarity from control point pairs.\n\n"
    "Parameters\n----------\nlocal, projected : array_like\n    The same control points in local and projected "
    "coordinates; at least two distinct local positions.\nz : bool\n    Fit `z_shift` as the mean elevation "
    "difference; otherwise 0.\ncrs : str, optional\n    CRS of the projected coordinates.\n\nRaises\n------\n"
    "InvalidInput\n    With unequal lengths, fewer than two distinct points or non-finite coordinates.",
    &fit_body};
// `$self` takes no index, so `local` is a[0] and `projected` a[1] in the body.
constexpr EntryDef kResiduals{"residuals($self, local, projected)\n--\n\n``projected - apply(local)`` per control "
                              "point, shape (n, 3).",
                              &residuals_body};
constexpr EntryDef kApply{"apply($self, object)\n--\n\nLocal to projected coordinates.\n\nParameters\n----------\n"
                          "object\n    PointSet, Drillholes, Polylines, Mesh, BlockModel or array_like",
                          &apply_body};
constexpr EntryDef kInverse{"inverse($self, object)\n--\n\nProjected to local coordinates, the exact inverse of "
                            "`apply`; containers come back without a CRS.",
                            &inverse_body};
constexpr EntryDef kLocalGridToJson{"to_json($self)\n--\n\n", &local_grid_to_json_body};
constexpr EntryDef kLocalGridFromJson{"from_json(text)\n--\n\n", &local_grid_from_json_body};

// `fit` and `from_json` are static because they make a grid instead of reading one. The null row
// ends the table.
PyMethodDef local_grid_methods[] = {
    method_def<kFit>("fit", METH_STATIC),
    method_def<kResiduals>("residuals"),
    method_def<kApply>("apply"),
    method_def<kInverse>("inverse"),
    method_def<kLocalGridToJson>("to_json"),
    method_def<kLocalGridFromJson>("from_json", METH_STATIC),
    {nullptr, nullptr, 0, nullptr},
};

// There are no setters, so Python code can't change a grid once it exists.
PyGetSetDef local_grid_getset[] = {
    {"scale", &getter<scale_get>, nullptr, nullptr, nullptr},
    {"rotation", &getter<local_grid_rotation_get>, nullptr, nullptr, nullptr},
    {"shift", &getter<shift_get>, nullptr, nullptr, nullptr},
    {"z_shift", &getter<z_shift_get>, nullptr, nullptr, nullptr},
    {"crs", &getter<local_grid_crs_get>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

// Serves both as the class docstring and as the signature local_grid_new parses, so reordering the
// parameters here changes which argument each index reads. By the formula, scale 2, rotation 0,
// shift (100, 200) and z_shift 10 take the local point (1, 2, 3) to (100 + 2 * 1, 200 + 2 * 2, 3 +
// 10) = (102, 204, 13): elevations are shifted but not scaled. With rotation 90, local north
// points east.
const char* LocalGridClass::doc() {
    return "LocalGrid(*, scale=1.0, rotation=0.0, shift=..., z_shift=0.0, crs=None)\n--\n\n"
           "Similarity transform from a local mine grid to projected coordinates: "
           "``projected = shift + scale * R(rotation) @ local`` in xy and ``z + z_shift``.\n\n"
           "Parameters\n----------\n"
           "scale\n    Ratio of projected to local horizontal distances.\n"
           "rotation\n    Azimuth of local grid north in projected coordinates, degrees clockwise.\n"
           "shift\n    Projected xy of the local origin.\n"
           "z_shift\n    Added to local elevations.\n"
           "crs\n    CRS of the projected coordinates, set by `apply`.";
}

// The method and getset tables have static storage because the type goes on referring to them
// after this call.
void LocalGridClass::add_slots(std::vector<PyType_Slot>& slots) {
    slots.push_back({Py_tp_new, reinterpret_cast<void*>(&local_grid_new)});
    slots.push_back({Py_tp_methods, local_grid_methods});
    slots.push_back({Py_tp_getset, local_grid_getset});
    slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&local_grid_repr)});
}

}  // namespace orvanta::py
