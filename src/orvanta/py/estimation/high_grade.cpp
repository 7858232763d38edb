/*
 * Builds, checks, prints, compares and serialises the Python HighGrade object: a threshold, a
 * distance limit and a mode. A value takes one of two shapes. Without an anisotropy the radius is
 * a plain distance; with one the radius is the major range, and the other two ranges are kept as
 * ratios of it, from which the getters and the repr rebuild the triple. The constructor goes
 * through make_high_grade, while from_json decodes a record and then runs check_stored_high_grade,
 * so both routes apply the same basic rules and a change to one must be carried to the other.
 */
#include <cmath>

#include "orvanta/estimation/persist/search_form.hpp"
#include "orvanta/py/estimation/classes.hpp"
#include "orvanta/py/args/numeric.hpp"
#include "orvanta/py/args/texts.hpp"
#include "orvanta/py/args/host_values.hpp"
#include "orvanta/py/persist/model_json.hpp"
#include "orvanta/py/variogram/checks.hpp"
#include "orvanta/base/number_text.hpp"
#include "orvanta/variogram/error.hpp"

namespace orvanta::py::estim {

namespace {
const char* const kHighGradeRule = "high_grade needs a threshold, a radius >= 0 and ranges > 0";

// Puts the text in double quotes for an error message and places a backslash before each inner
// quote or backslash, so the end of the value stays visible.
std::string high_grade_quoted(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// Dereferences the optional, so callers must have checked that the anisotropy is set. A radius of
// 200 with factors 0.5 and 0.25 gives (200, 100, 50).
std::array<double, 3> ranges_of(const HighGrade& h) {
    const auto& a = *h.anisotropy;
    return {h.radius, h.radius * a.semi(), h.radius * a.minor()};
}

std::string decimal_triple(const std::array<double, 3>& v) {
    return "(" + decimal_number(v[0]) + ", " + decimal_number(v[1]) + ", " + decimal_number(v[2]) + ")";
}
}  // namespace

// Accepts a plain number or a triple of ranges, with or without a rotation. A number without a
// rotation returns early and leaves the anisotropy unset; the other accepted forms end with an
// ellipsoid, even when no rotation was passed with the triple.
HighGrade make_high_grade(double threshold, PyObject* radius, const std::optional<std::array<double, 3>>& rotation,
                          const std::string& mode) {
    HighGrade h;
    if (mode == "drop")
        h.mode = estimation::HighGradeMode::Drop;
    else if (mode == "clamp")
        h.mode = estimation::HighGradeMode::Clamp;
    else
        raise_invalid("mode must be 'drop' or 'clamp', not " + high_grade_quoted(mode));
    h.threshold = threshold;

    std::array<double, 3> ranges{};
    // A radius is whatever the host turns into a float; anything else must be the ranges triple.
    double r = -1.0;
    // A str never reaches the float conversion. It falls through to the tuple branch, which
    // refuses it.
    const bool number = !PyUnicode_Check(radius) && try_as_f64(radius, r);
    if (number) {
        if (!rotation) {
            // Writing the test as a negated comparison also refuses a NaN radius, for which r >= 0
            // is false. A radius of 0 passes here.
            if (std::isnan(threshold) || !(r >= 0)) raise_invalid(kHighGradeRule);
            h.radius = r;
            return h;
        }
        // A number with a rotation becomes an ellipsoid with three equal ranges. It then falls
        // under the stricter test below, so 0 is accepted without a rotation but refused with one.
        ranges = {r, r, r};
    } else {
        bool ok = PyTuple_Check(radius) && PyTuple_Size(radius) == 3;
        // The loop stops at the first item that is no number. The partly filled ranges are then
        // dropped, since the error follows at once.
        for (Py_ssize_t i = 0; ok && i < 3; ++i) {
            PyObject* item = PyTuple_GetItem(radius, i);
            double d = 0.0;
            if (!try_as_f64(item, d)) ok = false;
            ranges[static_cast<std::size_t>(i)] = d;
        }
        if (!ok) raise_invalid("radius must be a distance or (major, semi, minor)");
    }
    // The negated comparison refuses NaN ranges as well as zero and negative ones. It must come
    // before the ratios below, which divide by the major range.
    if (!(ranges[0] > 0 && ranges[1] > 0 && ranges[2] > 0) || std::isnan(threshold)) raise_invalid(kHighGradeRule);
    const std::array<double, 3> angles = rotation.value_or(std::array<double, 3>{0, 0, 0});
    // The major factor is fixed at 1 and the real size is kept in the radius. Ranges (200, 100,
    // 50) are stored as factors 1, 0.5 and 0.25 with radius 200.
    h.anisotropy = variogram::Anisotropy::make(angles[0], angles[1], angles[2], 1.0, ranges[1] / ranges[0],
                                               ranges[2] / ranges[0]);
    check_anisotropy_angles(h.anisotropy);
    h.radius = ranges[0];
    return h;
}

// Repeats the constructor's rules for a value decoded from JSON, which never passes through
// make_high_grade. A radius of 0 is valid here only when there is no anisotropy.
void check_stored_high_grade(const HighGrade& h) {
    if (std::isnan(h.threshold) || !(h.radius >= 0) || (h.anisotropy && !(h.radius > 0))) raise_invalid(kHighGradeRule);
    // The constructor's own ellipsoid has a finite major range and a major factor of 1: any other
    // factor would reach past the ranges the object reports.
    if (h.anisotropy && !(std::isfinite(h.radius) && h.anisotropy->major() == 1.0)) raise_invalid(kHighGradeRule);
    check_anisotropy_angles(h.anisotropy);
}

namespace {

PyObject* high_grade_new(PyTypeObject* t, PyObject* args, PyObject* kwargs) {
    return run_entry([&] {
        // The accepted arguments are parsed once from the first line of the class docstring. The
        // indices below follow its order, so threshold is 0 and mode is 3; reordering that line
        // means changing them too.
        static const Signature sig = Signature::parse(HighGradeClass::doc());
        const Args a = Args::parse_tuple(sig, args, kwargs);
        const double threshold = to_f64(a[0], "threshold");
        std::optional<std::array<double, 3>> rotation;
        if (a.optional(2)) rotation = to_tuple<3>(a[2], "rotation");
        const std::string mode = a.given(3) ? to_text(a[3], "mode") : std::string("drop");
        return Ref::steal(HighGradeClass::alloc_with(t, make_high_grade(threshold, a[1], rotation, mode)));
    });
}

Ref get_threshold(PyObject* self) { return host_float(HighGradeClass::value(self).threshold); }
Ref get_radius(PyObject* self) { return host_float(HighGradeClass::value(self).radius); }
Ref get_ranges(PyObject* self) {
    const HighGrade& h = HighGradeClass::value(self);
    // None tells the caller that the radius is a plain distance, in which case ranges_of must not
    // be called.
    if (!h.anisotropy) return host_none();
    return host_tuple<3>(ranges_of(h));
}
Ref get_rotation(PyObject* self) {
    const HighGrade& h = HighGradeClass::value(self);
    if (!h.anisotropy) return host_none();
    return host_tuple<3>({h.anisotropy->azimuth(), h.anisotropy->dip(), h.anisotropy->rake()});
}
Ref get_mode(PyObject* self) {
    return host_text(HighGradeClass::value(self).mode == estimation::HighGradeMode::Drop ? "drop" : "clamp");
}

// The setter column is null throughout, which makes these attributes read-only from Python. The
// row of nulls ends the table.
PyGetSetDef high_grade_getset[] = {
    {"threshold", &getter<get_threshold>, nullptr, nullptr, nullptr},
    {"radius", &getter<get_radius>, nullptr, "The distance, or the major range of the restriction's own ellipsoid.",
     nullptr},
    {"ranges", &getter<get_ranges>, nullptr,
     "Ranges `(major, semi, minor)` of the restriction's own ellipsoid;\nNone when it is measured in the search "
     "ellipsoid.",
     nullptr},
    {"rotation", &getter<get_rotation>, nullptr, nullptr, nullptr},
    {"mode", &getter<get_mode>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

Ref high_grade_to_json(PyObject* self, const Args&) {
    const HighGrade& h = HighGradeClass::value(self);
    return host_text(serialize_model_json("HighGrade", h, [](const HighGrade& record, json::Writer& w) {
        estimation::persist::serialize_high_grade(record, w);
    }));
}
constexpr EntryDef to_json_def{"to_json($self)\n--\n\n", &high_grade_to_json};

Ref high_grade_from_json(PyObject*, const Args& a) {
    const std::string text = to_text(a[0], "text");
    return HighGradeClass::new_object(parse_model_json(text, "HighGrade", [](const json::Value& object) {
        // The check runs inside the callback, before new_object, so a record that breaks the rules
        // raises and no Python object is made from it.
        HighGrade h = estimation::persist::deserialize_high_grade(object);
        check_stored_high_grade(h);
        return h;
    }));
}
constexpr EntryDef from_json_def{"from_json(text)\n--\n\n", &high_grade_from_json};

PyMethodDef high_grade_methods[] = {
    method_def<to_json_def>("to_json"),
    method_def<from_json_def>("from_json", METH_STATIC),
    {nullptr, nullptr, 0, nullptr},
};

// Mirrors the constructor call: the radius slot shows the triple, followed by a rotation, when the
// value has its own ellipsoid, and a single number otherwise.
PyObject* high_grade_repr(PyObject* self) {
    return run_entry([&] {
        const HighGrade& h = HighGradeClass::value(self);
        std::string out = "HighGrade(" + plain_number(h.threshold) + ", ";
        if (h.anisotropy)
            out += decimal_triple(ranges_of(h)) + ", rotation=" +
                   decimal_triple({h.anisotropy->azimuth(), h.anisotropy->dip(), h.anisotropy->rake()});
        else
            out += plain_number(h.radius);
        out += std::string(", mode=\"") + (h.mode == estimation::HighGradeMode::Drop ? "drop" : "clamp") + "\")";
        return host_text(out);
    });
}

// Compares exactly, with no tolerance. A plain radius of 50 differs from a radius of 50 built with
// rotation (0, 0, 0), because only the second has an anisotropy.
bool same_high_grade(const HighGrade& a, const HighGrade& b) {
    if (a.threshold != b.threshold || a.radius != b.radius || a.mode != b.mode) return false;
    if (a.anisotropy.has_value() != b.anisotropy.has_value()) return false;
    return !a.anisotropy || *a.anisotropy == *b.anisotropy;
}

PyObject* high_grade_richcompare(PyObject* self, PyObject* other, int op) {
    return run_entry([&] {
        // For ordering operators NotImplemented lets Python try the other operand and then raise
        // TypeError.
        if (op != Py_EQ && op != Py_NE) return Ref::borrow(Py_NotImplemented);
        // The type test must come first, because the value is read from other only once it is
        // known to be a HighGrade. Against another type, == gives False and != gives True.
        bool equal = HighGradeClass::is_instance(other) &&
                     same_high_grade(HighGradeClass::value(self), HighGradeClass::value(other));
        return host_bool(op == Py_EQ ? equal : !equal);
    });
}

}  // namespace

const char* HighGradeClass::doc() {
    return "HighGrade(threshold, radius, *, rotation=None, mode=\"drop\")\n--\n\n"
           "High-grade restriction of a Search: samples above `threshold` are left out\n"
           "(`mode=\"drop\"`) or capped at `threshold` (`mode=\"clamp\"`) beyond `radius` of the\n"
           "target. `radius` is a distance in the search ellipsoid, or ranges `(major, semi, minor)`\n"
           "of an ellipsoid of its own, rotated by `rotation` (azimuth, dip, rake).";
}

// The type keeps pointers to the attribute and method tables, so these must stay in static
// storage.
void HighGradeClass::add_slots(std::vector<PyType_Slot>& slots) {
    slots.push_back({Py_tp_new, reinterpret_cast<void*>(&high_grade_new)});
    slots.push_back({Py_tp_getset, high_grade_getset});
    slots.push_back({Py_tp_methods, high_grade_methods});
    slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&high_grade_repr)});
    slots.push_back({Py_tp_richcompare, reinterpret_cast<void*>(&high_grade_richcompare)});
}

}  // namespace orvanta::py::estim
