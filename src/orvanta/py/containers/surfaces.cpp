/*
 * Exposes surface geometry to Python: the convex hull, outlines and plan triangulations of
 * scattered points, and the Unfold class that maps points into a layer's frame and back. The
 * bodies share one path: arguments are read while the interpreter lock is held, the geometry is
 * computed from C++ data with the lock released, and the result becomes a Python object once the
 * lock is back. An Unfold is built from two meshes in unfold_new or read from JSON, and its
 * methods then only read it. The tables of definitions tie the bodies to their Python names and
 * signatures.
 */
#include "orvanta/py/containers/surfaces.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include "orvanta/blocks/hull.hpp"
#include "orvanta/blocks/outline.hpp"
#include "orvanta/blocks/plan_surface.hpp"
#include "orvanta/json/error.hpp"
#include "orvanta/py/args/arrays.hpp"
#include "orvanta/py/args/coordinates.hpp"
#include "orvanta/py/containers/mesh.hpp"
#include "orvanta/py/containers/shared.hpp"
#include "orvanta/py/frame/module.hpp"
#include "orvanta/py/frame/runner.hpp"
#include "orvanta/py/persist/model_json.hpp"
#include "orvanta/py/units.hpp"
#include "orvanta/py/args/numeric.hpp"
#include "orvanta/py/args/host_values.hpp"
#include "orvanta/py/frame/errors.hpp"

namespace orvanta::py {
namespace {

using blocks::Unfold;

// ---- convex_hull ----

Ref convex_hull_body(PyObject*, const Args& a) {
    // An array is read where it lies, while the lock is held, and only the points that can be on the
    // hull are copied: the caller's array cannot change under the hull, and a large cloud is not copied
    // whole.
    blocks::HullCloud cloud;
    // Two sources lead to the same cloud: a point set or block model hands its points over as a
    // vector, and anything else is opened as a coordinate array.
    Points pts;
    if (container_points(a[0], pts)) {
        // One NaN coordinate makes the sum NaN, so a single test covers all three.
        if (std::any_of(pts.begin(), pts.end(), [](const Point3& p) { return std::isnan(p[0] + p[1] + p[2]); }))
            raise_invalid("coordinates must be finite");
        // The description is the first byte, the number of rows, the bytes from row to row, the
        // bytes from one coordinate to the next, and the number of columns. Here a row is one
        // Point3 and the coordinates are 8 bytes apart.
        cloud = blocks::hull_candidates({reinterpret_cast<const char*>(pts.data()), pts.size(), sizeof(Point3), sizeof(double), 3});
    } else {
        // `array` and `view` have to last until hull_candidates returns, because it reads through
        // the pointer taken from the view. The strides are the view's own, so the rows need not
        // lie next to each other.
        Ref array;
        ArrayView view;
        open_coordinate_array(a[0], array, view, true);
        cloud = blocks::hull_candidates({static_cast<const char*>(view.data()), static_cast<std::size_t>(view.shape(0)),
                                         view.byte_stride(0), view.byte_stride(1), static_cast<int>(view.shape(1))});
    }
    pts = {};
    // The optional lets the mesh be declared out here and built inside the unlocked block. The
    // block ends before new_mesh_object, since creating a Python object needs the lock.
    std::optional<core::Mesh> mesh;
    {
        ReleaseGil unlocked;
        mesh.emplace(blocks::build_convex_hull(std::move(cloud)));
    }
    return new_mesh_object(std::move(*mesh));
}

constexpr EntryDef kConvexHull{
    "convex_hull(points)\n--\n\nThe convex hull of the points as a closed Mesh wound outward.\n\nIts vertices are the "
    "points on the hull, in input order; a point inside it, or no farther than 1e-9 of the cloud's size from the hull "
    "of the others, is left out, and so is a point so nearly between two others that its face would be degenerate. "
    "Points all within 1e-9 of the cloud's size of one plane or line raise InvalidInput.",
    &convex_hull_body};

// Not a temporary, because Python keeps a pointer to the definition for as long as the function
// object exists.
PyMethodDef convex_hull_function = method_def<kConvexHull>("convex_hull");

// ---- _outline, _tin, _tin_residuals ----

Ref outline_body(PyObject*, const Args& a) {
    // The options are read before the coordinates, so a bad option raises without a large array
    // being converted first. The indices follow the signature in kOutline: 1 is max_edge, 2 buffer
    // and 3 plane.
    std::optional<double> max_edge;
    if (PyObject* m = a.optional(1)) max_edge = to_f64(m, "max_edge", Reading::Converted);
    const double buffer = a.given(2) ? to_f64(a[2], "buffer", Reading::Converted) : 0.0;
    std::optional<std::array<double, 2>> plane;
    // Only a tuple of exactly two numbers passes: (90, 45) is azimuth 90 and dip 45, while the
    // list [90, 45] raises. Both entries are reported under the name "plane".
    if (PyObject* p = a.optional(3)) {
        if (!PyTuple_Check(p))
            raise_wrong_kind("plane", p, "a tuple");
        if (PyTuple_Size(p) != 2)
            raise_argument_error("plane", "expected tuple of length 2, but got tuple of length " +
                                              std::to_string(PyTuple_Size(p)));
        plane = std::array<double, 2>{to_f64(PyTuple_GetItem(p, 0), "plane", Reading::Converted),
                                      to_f64(PyTuple_GetItem(p, 1), "plane", Reading::Converted)};
    }
    // `pts` owns its coordinates, so the caller's array may change while the lock is released
    // below without touching the outline.
    const Points pts = extract_finite_coordinates(a[0]);
    std::vector<std::vector<core::Vec3>> rings;
    {
        ReleaseGil unlocked;
        rings = blocks::build_outline(pts, max_edge, buffer, plane);
    }
    Ref list = check(PyList_New(0));
    // Each ring is moved into its own array, as rings differ in length and cannot share one.
    // PyList_Append adds a reference of its own, so `arr` can drop its reference at the end of
    // each turn. No rings give an empty list.
    for (auto& ring : rings) {
        Ref arr = points_to_numpy_array(std::move(ring));
        check_status(PyList_Append(list.get(), arr.get()));
    }
    return list;
}

Ref tin_body(PyObject*, const Args& a) {
    const Points pts = extract_finite_coordinates(a[0]);
    std::optional<core::Mesh> mesh;
    {
        ReleaseGil unlocked;
        mesh.emplace(blocks::build_plan_surface(pts));
    }
    return new_mesh_object(std::move(*mesh));
}

// Uses the same finite-coordinate reader as _outline and _tin, so a NaN in the result comes from a
// point without a value and not from a NaN in the input.
Ref tin_residuals_body(PyObject*, const Args& a) {
    const Points pts = extract_finite_coordinates(a[0]);
    std::vector<double> out;
    {
        ReleaseGil unlocked;
        out = blocks::plan_surface_residuals(pts);
    }
    // The length is taken before `out` is moved into the array; the single dimension {n} makes the
    // result one value per entry of `out`.
    const auto n = static_cast<Py_ssize_t>(out.size());
    return numpy_from_f64(std::move(out), {n});
}

constexpr EntryDef kOutline{
    "_outline(coords, *, max_edge=None, buffer=0.0, plane=None)\n--\n\nRings outlining one group of points, each "
    "an ``(m, 3)`` array in the outline plane through the points' mean.\n\nWithout `max_edge` the ring is the "
    "convex outline; with it, outer edges longer than `max_edge` are opened so the ring follows the points. A "
    "non-zero `buffer` grows (or, negative, shrinks) the ring with round corners. `plane` is (azimuth, dip) in "
    "degrees; by default the outline is drawn in plan.",
    &outline_body};
constexpr EntryDef kTin{"_tin(coords)\n--\n\nA surface Mesh through the points whose triangles are the Delaunay "
                        "triangulation of their plan positions; a repeated position stays an unused vertex.",
                        &tin_body};
constexpr EntryDef kTinResiduals{
    "_tin_residuals(coords)\n--\n\nEach point's z minus the elevation of the plan surface of its Delaunay "
    "neighbours with the point left out (a weighted plane fit or mean for points outside it); NaN where there is "
    "none.",
    &tin_residuals_body};

// There is no closing null entry: add_point_surface_functions walks the array by its size and
// would try to register such an entry as a function. unfold_methods below does need one.
PyMethodDef point_surface_functions[] = {
    method_def<kOutline>("_outline"),
    method_def<kTin>("_tin"),
    method_def<kTinResiduals>("_tin_residuals"),
};

// ---- Unfold ----

const core::Mesh& mesh_argument(PyObject* obj, const char* name) {
    // The reference returned points into the Python object, so it is good only while the caller's
    // arguments keep that object alive.
    if (!MeshClass::is_instance(obj)) raise_argument_type(name, obj, "Mesh");
    return downcast_mesh(obj, name);
}

// The function is noexcept because Python calls it directly: an exception leaving it would end the
// process. All work therefore happens inside run_entry.
PyObject* unfold_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    return run_entry([&] {
        // Parsed on the first call and kept for later ones. The signature comes from the first
        // line of the class's doc text, so the indices used below follow the parameter order
        // written there.
        static const Signature sig = Signature::parse(UnfoldClass::doc());
        const Args a = Args::parse_tuple(sig, args, kwargs);
        const core::Mesh& footwall = mesh_argument(a[0], "footwall");
        const core::Mesh& hangingwall = mesh_argument(a[1], "hangingwall");
        const std::string mode_text = a.given(2) ? text_arg(a[2], "mode") : "proportional";
        const std::optional<std::string> reference_text = optional_text_arg(a.optional(3), "reference");
        const bool extrapolate = a.given(4) ? to_bool(a[4], "extrapolate", Reading::Converted) : false;
        // Set by each accepted branch; the last branch raises, so build_unfold never sees it
        // unset. The comparison is exact: "Footwall" is refused.
        blocks::UnfoldMode mode;
        if (mode_text == "proportional")
            mode = blocks::UnfoldMode::Proportional;
        else if (mode_text == "footwall")
            mode = blocks::UnfoldMode::Footwall;
        else if (mode_text == "hangingwall")
            mode = blocks::UnfoldMode::Hangingwall;
        else
            raise_invalid("mode must be 'proportional', 'footwall' or 'hangingwall', got " + mode_text);
        // Stays empty when no reference was named, which is a choice of its own: u and v are then
        // plain x and y.
        std::optional<blocks::Reference> reference;
        if (reference_text) {
            if (*reference_text == "footwall")
                reference = blocks::Reference::Footwall;
            else if (*reference_text == "hangingwall")
                reference = blocks::Reference::Hangingwall;
            else
                raise_invalid("reference must be 'footwall' or 'hangingwall', got " + *reference_text);
        }
        // The walls are not copied here. They are references into the two Mesh arguments, which
        // the call keeps alive while the lock is released.
        std::optional<Unfold> built;
        {
            ReleaseGil unlocked;
            built.emplace(blocks::build_unfold(footwall, hangingwall, mode, reference, extrapolate));
        }
        return Ref::steal(UnfoldClass::alloc_with(type, std::move(*built)));
    });
}

// Reads with coordinates_from_object and not with the finite reader used above, because a NaN
// coordinate is allowed here and gives a NaN row. Dropping or refusing such rows would break the
// match between input and output rows.
Ref transform_body(PyObject* self, const Args& a) {
    const Unfold& u = UnfoldClass::value(self);
    const Points pts = coordinates_from_object(a[0]);
    std::vector<core::Vec3> out;
    {
        ReleaseGil unlocked;
        out = blocks::unfold_points(u, pts);
    }
    return points_to_numpy_array(std::move(out));
}

// The converted coordinates are thrown away; the call is made for the errors it raises. The result
// is `self` again, with a reference of its own for the caller.
Ref surfaces_fit_body(PyObject* self, const Args& a) {
    (void)coordinates_from_object(a[0]);
    return Ref::borrow(self);
}

// The mirror of transform_body: the rows are (u, v, w), and refold_points searches for the
// matching (x, y, z).
Ref surfaces_inverse_body(PyObject* self, const Args& a) {
    const Unfold& u = UnfoldClass::value(self);
    const Points rows = coordinates_from_object(a[0]);
    std::vector<core::Vec3> out;
    {
        ReleaseGil unlocked;
        out = blocks::refold_points(u, rows);
    }
    return points_to_numpy_array(std::move(out));
}

// write_members writes only the members, so the enclosing object is opened and closed here. The
// class name "Unfold" has to match the one surfaces_from_json_body passes, or saved text could not
// be read back.
Ref surfaces_to_json_body(PyObject* self, const Args&) {
    return host_text(serialize_model_json("Unfold", UnfoldClass::value(self), [](const Unfold& u, json::Writer& w) {
        w.begin_object();
        u.write_members(w);
        w.end_object();
    }));
}

Ref surfaces_from_json_body(PyObject*, const Args& a) {
    const std::string text = text_arg(a[0], "text");
    return new_unfold_object(parse_model_json(text, "Unfold", [](const json::Value& v) {
        // A JsonError from reading the members is turned into InvalidInput here, so callers meet
        // one kind of error for unusable text.
        try {
            return Unfold::read(v);
        } catch (const json::JsonError& e) {
            raise_invalid(e.what());
        }
    }));
}

constexpr EntryDef kTransform{
    "transform($self, coords)\n--\n\nUnfolded (u, v, w) of each point, an ``(n, 3)`` array in input order.\n\nA row "
    "is NaN where the walls do not both cover the point in plan, where the hanging wall lies below the footwall (or on "
    "it in the proportional mode), for a NaN coordinate, or, without `extrapolate`, outside the layer.",
    &transform_body};
// Shares transform_body, so the two methods cannot drift apart.
constexpr EntryDef kFitTransform{"fit_transform($self, coords)\n--\n\nThe same as `transform`: nothing is learned.",
                                 &transform_body};
constexpr EntryDef kSurfacesFit{
    "fit($self, coords)\n--\n\nChecks the coordinates and returns the object itself: nothing "
    "is learned.",
    &surfaces_fit_body};
constexpr EntryDef kSurfacesInverse{
    "inverse($self, coords)\n--\n\nThe (x, y, z) of each unfolded (u, v, w) row; NaN where "
    "`transform` would give NaN or the search for (x, y) does not converge.",
    &surfaces_inverse_body};
constexpr EntryDef kSurfacesToJson{"to_json($self)\n--\n\nJSON of the surfaces and options.",
                                   &surfaces_to_json_body};
constexpr EntryDef kSurfacesFromJson{
    "from_json(text)\n--\n\nReads `to_json` output; raises InvalidInput on another class's JSON\nor a newer format.",
    &surfaces_from_json_body};

// from_json is static and gets no instance, which is why its body ignores the first parameter.
// Python finds the end of this table by the null entry, so new methods go above it.
PyMethodDef unfold_methods[] = {
    method_def<kSurfacesFromJson>("from_json", METH_STATIC),
    method_def<kSurfacesFit>("fit"),
    method_def<kFitTransform>("fit_transform"),
    method_def<kTransform>("transform"),
    method_def<kSurfacesInverse>("inverse"),
    method_def<kSurfacesToJson>("to_json"),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// The first line is more than help text: unfold_new parses it to bind arguments. Adding or moving
// a parameter shifts the indices there, and the defaults shown have to agree with the fallbacks in
// that code, such as "proportional" for index 2.
const char* UnfoldClass::doc() {
    return "Unfold(footwall, hangingwall, *, mode=\"proportional\", reference=None, extrapolate=False)\n--\n\n"
           "Coordinates in the frame of a layer between two surfaces. The surfaces are meshes; w runs across the "
           "layer, u and v along it.\n\n"
           "`mode` sets w: ``proportional`` (0 on the footwall, 1 on the hanging wall), ``footwall`` (height above "
           "the footwall) or ``hangingwall`` (height relative to the hanging wall). With `reference` (``footwall`` "
           "or ``hangingwall``) u and v are arc lengths along that surface from its south-west corner, so a flat "
           "surface keeps x and y; without it u = x and v = y. With `extrapolate`, points above or below the layer "
           "are unfolded too.";
}

void UnfoldClass::add_slots(std::vector<PyType_Slot>& slots) {
    slots.push_back({Py_tp_new, reinterpret_cast<void*>(&unfold_new)});
    slots.push_back({Py_tp_methods, unfold_methods});
}

void add_point_surface_functions(PyObject* module) {
    for (PyMethodDef& def : point_surface_functions) add_module_function(module, &def);
}

void add_convex_hull_function(PyObject* module) { add_module_function(module, &convex_hull_function); }

}  // namespace orvanta::py
