/*
 * Exposes the plan-view point selector to Python, plus two free functions that test or measure
 * points against one polygon. A selector is built from raw rings, a Polylines object or JSON text,
 * and its contains method turns the core flags into a NumPy bool array. The free functions hand a
 * Polylines over to that object's own Python method; for other input they read a ring of x, y
 * pairs and call the core routine.
 */
#include "orvanta/py/containers/polygon_selector.hpp"

#include <cmath>

#include "orvanta/blocks/ring.hpp"
#include "orvanta/json/error.hpp"
#include "orvanta/py/args/coordinates.hpp"
#include "orvanta/py/args/numeric.hpp"
#include "orvanta/py/containers/polylines.hpp"
#include "orvanta/py/containers/shared.hpp"
#include "orvanta/py/frame/runner.hpp"
#include "orvanta/py/persist/model_json.hpp"
#include "orvanta/py/units.hpp"
#include "orvanta/py/args/lists.hpp"
#include "orvanta/py/args/host_values.hpp"

namespace orvanta::py {
namespace {

using blocks::PolygonSelector;

// A null object means the argument was not given and yields an empty optional. That differs from
// 0.0, which is a real limit.
std::optional<double> optional_f64(PyObject* obj, std::string_view name) {
    if (!obj) return std::nullopt;
    return to_f64(obj, name, Reading::Converted);
}

// std::vector<bool> packs its flags into bits and has no plain buffer to hand to NumPy. The flags
// are therefore widened to integers 0 and 1, and astype turns those into False and True. The
// detour costs eight bytes per flag for a moment.
Ref polygon_selector_bool_array(const std::vector<bool>& flags) {
    Ref arr = numpy_from_u64(std::vector<std::uint64_t>(flags.begin(), flags.end()));
    return check(PyObject_CallMethod(arr.get(), "astype", "s", "bool"));
}

// Argument positions follow doc(): rings 0, closed 1, z_min 2, z_max 3.
PyObject* selector_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    return run_entry([&] {
        static const Signature sig = Signature::parse(PolygonSelectorClass::doc());
        const Args a = Args::parse_tuple(sig, args, kwargs);
        const bool closed = a.given(1) ? to_bool(a[1], "closed", Reading::Converted) : false;
        const auto z_min = optional_f64(a.optional(2), "z_min");
        const auto z_max = optional_f64(a.optional(3), "z_max");
        if (PolylinesClass::is_instance(a[0]))
            return Ref::steal(PolygonSelectorClass::alloc_with(
                type, PolygonSelector::from_polylines(PolylinesClass::value(a[0]), z_min, z_max)));
        // One inner vector per item of the sequence, so ring boundaries survive. The points are
        // copied because pts ends with each pass of the loop.
        std::vector<std::vector<core::Vec3>> strings;
        for (const Ref& item : arg_sequence(a[0], "rings")) {
            const Points pts = extract_finite_coordinates(item.get());
            strings.emplace_back(pts.begin(), pts.end());
        }
        return Ref::steal(
            PolygonSelectorClass::alloc_with(type, PolygonSelector::make(strings, closed, z_min, z_max)));
    });
}

// Returns one flag per input point, in input order.
Ref polygon_selector_contains_body(PyObject* self, const Args& a) {
    const PolygonSelector& s = PolygonSelectorClass::value(self);
    const Points pts = extract_finite_coordinates(a[0]);
    return polygon_selector_bool_array(blocks::collect_polygon_selector_flags(s, pts));
}

Ref polygon_selector_to_json_body(PyObject* self, const Args&) {
    return host_text(serialize_model_json("PolygonSelector", PolygonSelectorClass::value(self),
                                                  [](const PolygonSelector& s, json::Writer& w) {
                                                      // write_members emits the members without the
                                                      // enclosing braces, so the object is opened and
                                                      // closed around it.
                                                      w.begin_object();
                                                      s.write_members(w);
                                                      w.end_object();
                                                  }));
}

Ref polygon_selector_from_json_body(PyObject*, const Args& a) {
    const std::string text = text_arg(a[0], "text");
    return PolygonSelectorClass::new_object(parse_model_json(text, "PolygonSelector", [](const json::Value& v) {
        // A lambda called on the spot lets s be initialised straight from read(), while the try
        // covers nothing but the reading. A JSON error becomes an invalid-input error with the
        // same message.
        PolygonSelector s = [&] {
            try {
                return PolygonSelector::read(v);
            } catch (const json::JsonError& e) {
                raise_invalid(e.what());
            }
        }();
        // The constructor takes finite vertices only.
        for (const blocks::Feature& feature : s.features())
            for (const blocks::Ring& ring : feature)
                for (const auto& p : ring)
                    if (!std::isfinite(p[0]) || !std::isfinite(p[1]))
                        raise_invalid("coordinates must be finite");
        // Reached once the x and y of the ring vertices have been checked, so JSON text cannot
        // bring in an infinite or NaN vertex that the constructor would refuse.
        return s;
    }));
}

constexpr EntryDef kPolygonSelectorContains{"contains($self, points)\n--\n\nWhether each point is selected.",
                                            &polygon_selector_contains_body};
constexpr EntryDef kPolygonSelectorToJson{"to_json($self)\n--\n\nJSON of the rings and the elevation window.",
                                          &polygon_selector_to_json_body};
constexpr EntryDef kPolygonSelectorFromJson{
    "from_json(text)\n--\n\nReads `to_json` output; raises InvalidInput on another class's JSON\nor a newer format.",
    &polygon_selector_from_json_body};

PyMethodDef polygon_selector_methods[] = {
    method_def<kPolygonSelectorToJson>("to_json"),
    method_def<kPolygonSelectorFromJson>("from_json", METH_STATIC),
    method_def<kPolygonSelectorContains>("contains"),
    {nullptr, nullptr, 0, nullptr},
};

// ---- point_in_polygon, polygon_distance ----

blocks::Ring read_polygon_ring(PyObject* obj) {
    // Reads a matrix row by row into x, y vertices. Columns after the second are ignored, so a row
    // 1, 2, 9 becomes the vertex (1, 2). No closing vertex is added: a square given as four rows
    // stays four vertices.
    const RowMatrix rows = extract_f64_matrix(obj, "polygon");
    blocks::Ring ring;
    ring.reserve(rows.size());
    for (const auto& row : rows) {
        // Checked before row[1] is read, which would be out of range for a single-column row.
        if (row.size() < 2) raise_invalid("polygon must be (n, 2)");
        ring.push_back({row[0], row[1]});
    }
    return ring;
}

Ref point_in_polygon_body(PyObject*, const Args& a) {
    // The parentheses in "(O)" matter: they build a one-element argument tuple. With a plain "O",
    // points passed as a Python tuple would be spread out as separate arguments.
    if (PolylinesClass::is_instance(a[1])) return check(PyObject_CallMethod(a[1], "contains", "(O)", a[0]));
    const blocks::Ring ring = read_polygon_ring(a[1]);
    const Points pts = extract_finite_coordinates(a[0]);
    return polygon_selector_bool_array(blocks::collect_points_in_ring(pts, ring));
}

// The Polylines branch needs a keyword argument, which PyObject_CallMethod cannot pass, so the
// call is put together from a method, a tuple and a dict.
Ref polygon_distance_body(PyObject*, const Args& a) {
    const bool signed_ = a.given(2) ? to_bool(a[2], "signed", Reading::Converted) : false;
    if (PolylinesClass::is_instance(a[1])) {
        Ref method = check(PyObject_GetAttrString(a[1], "distance"));
        Ref positional = check(PyTuple_Pack(1, a[0]));
        Ref keywords = check(PyDict_New());
        // The dict takes its own reference, so the borrowed Py_True or Py_False can be passed
        // directly.
        check_status(PyDict_SetItemString(keywords.get(), "signed", signed_ ? Py_True : Py_False));
        return check(PyObject_Call(method.get(), positional.get(), keywords.get()));
    }
    const blocks::Ring ring = read_polygon_ring(a[1]);
    const Points pts = extract_finite_coordinates(a[0]);
    std::vector<double> out = blocks::collect_polygon_distances(pts, ring, signed_);
    // The length is read before the vector is moved from; within one call the order of evaluation
    // would not be guaranteed. Four points give an array of shape (4,).
    const auto n = static_cast<Py_ssize_t>(out.size());
    return numpy_from_f64(std::move(out), {n});
}

// points comes first and polygon second, which is why the bodies test a[1] for a Polylines.
constexpr EntryDef kPointInPolygon{
    "point_in_polygon(points, polygon)\n--\n\nWhether each point lies inside a plan polygon by the even-odd rule.\n\n"
    "`polygon` is an ``(n, 2)`` ring, closing implicitly, or a Polylines (its own `contains`).",
    &point_in_polygon_body};
constexpr EntryDef kPolygonDistance{
    "polygon_distance(points, polygon, *, signed=False)\n--\n\nPlan distance from each point to the polygon's "
    "boundary; with `signed`, negative inside.\n\n`polygon` is an ``(n, 2)`` ring, closing implicitly, or a "
    "Polylines (its own `distance`).",
    &polygon_distance_body};

}  // namespace

// These two stand outside the anonymous namespace so that other source files can refer to them.
// They are not const because CPython's function-creating calls take a non-const PyMethodDef
// pointer.
PyMethodDef point_in_polygon_function = method_def<kPointInPolygon>("point_in_polygon");
PyMethodDef polygon_distance_function = method_def<kPolygonDistance>("polygon_distance");

// selector_new parses the signature line of this text, so a changed parameter there changes what
// the constructor accepts.
const char* PolygonSelectorClass::doc() {
    return "PolygonSelector(rings, *, closed=False, z_min=None, z_max=None)\n--\n\n"
           "Selects points inside plan-view rings, optionally between `z_min` and `z_max`. `rings` are `(n, 3)` "
           "polylines, where `closed=True` means they close implicitly, or a Polylines, whose closed parts are used. "
           "Inside means an odd number of rings of a feature hold the point, so a ring inside another is a hole; raw "
           "rings are one feature.";
}

// Registers construction and methods but no getters, so rings and elevation limits reach Python
// through to_json.
void PolygonSelectorClass::add_slots(std::vector<PyType_Slot>& slots) {
    slots.push_back({Py_tp_new, reinterpret_cast<void*>(&selector_new)});
    slots.push_back({Py_tp_methods, polygon_selector_methods});
}

}  // namespace orvanta::py
